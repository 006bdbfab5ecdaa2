// Bit reading and writing for splicing bzip2 blocks (see bit_writer.h).
//
// put_bits() moves whole bytes of the source at a time, shifted into
// place, so splicing costs a few operations per byte whatever the source
// and destination bit offsets are.
#include "parallel/bz2/bit_writer.h"

namespace packdiff {

// Gathers eight bytes big-endian from the byte holding the first bit; up to 7 leading bits are
// then dropped, which is why count may not exceed 57.
std::uint64_t read_bz2_bits(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                            unsigned count) noexcept {
  // A count of 0 would shift by 64 below, which is undefined; find_single_block asks for that when
  // pad is 0.
  if (count == 0) return 0;
  const std::uint64_t first_byte = bit / 8;
  const unsigned skip = static_cast<unsigned>(bit % 8);
  std::uint64_t window = 0;  // 64 bits from first_byte on
  for (unsigned i = 0; i < 8; ++i) {
    const std::uint64_t at = first_byte + i;
    window = (window << 8) | (at < size ? data[at] : 0u);
  }
  // For bit 35 and count 8, first_byte is 4 and skip 3: the left shift drops three bits, the right
  // shift by 56 leaves the next eight.
  return (window << skip) >> (64 - count);
}

// On false, part of the bits may already have been appended.
bool bz2_bit_writer::put_bits(const std::uint8_t* data, std::uint64_t first_bit,
                              std::uint64_t count) noexcept {
  // Leading bits up to a source byte boundary, one at a time.
  while (count > 0 && first_bit % 8 != 0) {
    if (!put((data[first_bit / 8] >> (7 - first_bit % 8)) & 1u, 1)) return false;
    ++first_bit;
    --count;
  }
  const std::size_t whole = static_cast<std::size_t>(count / 8);
  // Reserved before to is taken, since the loop writes beyond size() and resize counts those bytes
  // in afterwards.
  if (!out_.reserve(out_.size() + whole + 8)) return false;
  const std::uint8_t* from = data + first_bit / 8;
  std::uint8_t* to = out_.data() + out_.size();
  const unsigned keep = pending_bits_;  // 0..7 after every put()
  std::uint64_t carry = pending_ & ((std::uint64_t{1} << keep) - 1);
  for (std::size_t i = 0; i < whole; ++i) {
    // With keep 3, carry 101 and byte 0xF0, joined is 0x5F0: 0xBE goes out and 000 is carried on.
    const std::uint64_t joined = (carry << 8) | from[i];
    to[i] = static_cast<std::uint8_t>(joined >> keep);
    carry = joined & ((std::uint64_t{1} << keep) - 1);
  }
  out_.resize(out_.size() + whole);
  // pending_bits_ stays as it was, as every byte taken in put one byte out.
  pending_ = carry;
  first_bit += std::uint64_t{whole} * 8;
  count -= std::uint64_t{whole} * 8;
  while (count > 0) {
    if (!put((data[first_bit / 8] >> (7 - first_bit % 8)) & 1u, 1)) return false;
    ++first_bit;
    --count;
  }
  return true;
}

bool bz2_bit_writer::pad_to_byte() noexcept {
  return pending_bits_ % 8 == 0 ? true : put(0, 8 - pending_bits_ % 8);
}

// n must not exceed byte_count(), or left wraps around; pending bits are untouched.
void bz2_bit_writer::take_bytes(std::size_t n) noexcept {
  const std::size_t left = out_.size() - n;
  if (left > 0) std::memmove(out_.data(), out_.data() + n, left);
  out_.resize(left);
}

bool find_single_block(const std::uint8_t* stream, std::size_t size,
                       bz2_single_block* block) noexcept {
  constexpr std::uint64_t kTrailerBits = kBz2MagicBits + kBz2CrcBits;
  const std::uint64_t total = std::uint64_t{size} * 8;
  if (total < kBz2HeaderBits + kTrailerBits) return false;
  for (unsigned pad = 0; pad < 8; ++pad) {
    // Keeps the subtraction below from wrapping and end from falling inside the header.
    if (total < kBz2HeaderBits + kTrailerBits + pad) break;
    const std::uint64_t end = total - pad - kTrailerBits;
    if (read_bz2_bits(stream, size, end, kBz2MagicBits) != kBz2EndMagic) continue;
    if (read_bz2_bits(stream, size, end + kTrailerBits, pad) != 0) continue;
    const auto combined =
        static_cast<std::uint32_t>(read_bz2_bits(stream, size, end + kBz2MagicBits, kBz2CrcBits));
    if (end == kBz2HeaderBits) {
      if (combined != 0) return false;
      *block = bz2_single_block{end, 0};
      return true;
    }
    // A block needs at least 80 bits, its magic and CRC, before the end magic.
    if (end < kBz2HeaderBits + kTrailerBits ||
        read_bz2_bits(stream, size, kBz2HeaderBits, kBz2MagicBits) != kBz2BlockMagic) {
      return false;
    }
    const auto crc = static_cast<std::uint32_t>(
        read_bz2_bits(stream, size, kBz2HeaderBits + kBz2MagicBits, kBz2CrcBits));
    // With one block the fold is rotl(0, 1) ^ crc, so both values must be equal.
    if (crc != combined) return false;
    *block = bz2_single_block{end, crc};
    return true;
  }
  return false;
}

}  // namespace packdiff
