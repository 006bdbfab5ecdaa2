// The bit layout of a bzip2 stream, as far as splitting and splicing
// streams needs it.
//
// A stream is the four bytes "BZh" and a block-size digit, then every block
// as a bit string (the 48-bit block magic, the block's 32-bit CRC, its
// coded data), then the 48-bit end magic, the 32-bit combined CRC and zero
// bits up to a byte boundary.  Blocks are not byte aligned: the bits of one
// start right where the previous ones end, most significant bit of each byte
// first.  The combined CRC folds the block CRCs in order:
// combined = rotl(combined, 1) ^ block CRC, starting from 0.
//
// The two magics overlap in only a few ways (checked by the tests): no
// suffix of either magic longer than 3 bits is a prefix of the end magic, and
// no suffix of the end magic longer than 40 bits is a prefix of either magic.
// The engines' exactness arguments rest on these facts.
#ifndef PACKDIFF_PARALLEL_BZ2_BIT_WRITER_H
#define PACKDIFF_PARALLEL_BZ2_BIT_WRITER_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "parallel/threads/pod_buffer.h"

namespace packdiff {

inline constexpr std::uint64_t kBz2BlockMagic = 0x314159265359;
inline constexpr std::uint64_t kBz2EndMagic = 0x177245385090;
inline constexpr unsigned kBz2MagicBits = 48;
inline constexpr unsigned kBz2CrcBits = 32;
inline constexpr std::uint64_t kBz2HeaderBits = 32;
// The block size the patch body uses, as its header digit.
inline constexpr std::uint8_t kBz2BlockDigit = '9';

inline std::uint32_t combine_bz2_crc(std::uint32_t combined, std::uint32_t block_crc) noexcept {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// The count bits (at most 57) of data starting at bit offset bit, as an
// unsigned number (first bit most significant).  Bits past size bytes read
// as zero.
std::uint64_t read_bz2_bits(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                            unsigned count) noexcept;

// Collects a bit string and hands it out in whole bytes.
class bz2_bit_writer {
 public:
  bz2_bit_writer() noexcept = default;
  // Collects into storage's memory (its contents are dropped).
  explicit bz2_bit_writer(byte_buffer storage) noexcept : out_(std::move(storage)) { out_.clear(); }
  // Appends the low count bits (at most 32) of value.
  bool put(std::uint64_t value, unsigned count) noexcept {
    pending_ = (pending_ << count) | (value & ((std::uint64_t{1} << count) - 1));
    pending_bits_ += count;
    return flush_whole_bytes();
  }
  // Appends count bits of data starting at bit offset first_bit.
  bool put_bits(const std::uint8_t* data, std::uint64_t first_bit, std::uint64_t count) noexcept;
  // Appends zero bits up to the next byte boundary.
  bool pad_to_byte() noexcept;
  // The whole bytes collected so far; take_bytes(n) drops the first n.
  const std::uint8_t* bytes() const noexcept { return out_.data(); }
  std::size_t byte_count() const noexcept { return out_.size(); }
  void take_bytes(std::size_t n) noexcept;
  // Bits collected so far, whole bytes and pending ones.
  std::uint64_t bit_count() const noexcept {
    return std::uint64_t{out_.size()} * 8 + pending_bits_;
  }
  // Room for bytes more whole bytes without growing; false when the heap
  // refuses it.
  bool reserve(std::size_t bytes) noexcept {
    return bytes <= SIZE_MAX - out_.size() && out_.reserve(out_.size() + bytes);
  }
  // Hands over the whole bytes collected (every bit, after pad_to_byte)
  // and starts afresh.
  byte_buffer release() noexcept {
    byte_buffer whole = std::move(out_);
    clear();
    return whole;
  }
  // Drops everything, keeping the memory.
  void clear() noexcept {
    out_.clear();
    pending_ = 0;
    pending_bits_ = 0;
  }

 private:
  bool flush_whole_bytes() noexcept {
    while (pending_bits_ >= 8) {
      pending_bits_ -= 8;
      if (!out_.push_back(static_cast<std::uint8_t>(pending_ >> pending_bits_))) return false;
    }
    pending_ &= (std::uint64_t{1} << pending_bits_) - 1;
    return true;
  }
  byte_buffer out_;
  std::uint64_t pending_ = 0;  // the last pending_bits_ bits, not yet a whole byte
  unsigned pending_bits_ = 0;
};

// Where the one block of a one-block stream lies: bits [kBz2HeaderBits, end)
// and its CRC.  An empty stream (no block) gives end == kBz2HeaderBits.
struct bz2_single_block {
  std::uint64_t end = 0;
  std::uint32_t crc = 0;
};

// Finds the block of stream[0 .. size-1], a stream of at most one block as
// libbz2 writes it: the end magic is looked for at each of the eight bit
// offsets that leave 0 to 7 padding bits, and must be followed by a
// combined CRC equal to the block CRC.  The end magic does not overlap
// itself within 7 bits, so at most one offset matches.  False when the
// stream is not of that shape.
bool find_single_block(const std::uint8_t* stream, std::size_t size,
                       bz2_single_block* block) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BIT_WRITER_H
