// The patch file layout and its 8-byte integer.
//
// A patch file is a 24-byte header (16-byte magic, 8-byte new size) followed
// by one bzip2 stream.  Decompressed, that stream is a sequence of records,
// each a 24-byte control record (add_length, insert_length, old_move) followed
// by add_length difference bytes and insert_length literal bytes.
//
// Integers are sign-magnitude: bits 0..62 of the magnitude little-endian in
// bytes 0..7, the sign in bit 7 of byte 7.  -1 is 01 00 .. 00 80, not ff .. ff;
// the pattern 00 .. 00 80 (negative zero) is never written and reads as 0.
// Both directions work byte by byte, so no load is ever unaligned and the
// bytes are the same on every host.
#ifndef PACKDIFF_FORMAT_PATCH_FORMAT_H
#define PACKDIFF_FORMAT_PATCH_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace packdiff {

inline constexpr char kMagic[16] = {'Q', 'O', 'R', 'V', 'A', 'N', 'E', '/',
                                    'B', 'S', 'D', 'I', 'F', 'F', '4', '3'};
inline constexpr std::size_t kMagicSize = sizeof(kMagic);
inline constexpr std::size_t kOffsetSize = 8;
inline constexpr std::size_t kHeaderSize = kMagicSize + kOffsetSize;
inline constexpr std::size_t kControlSize = 3 * kOffsetSize;
static_assert(kHeaderSize == 24, "header is magic plus one integer");
static_assert(kControlSize == 24, "control record is three integers");

// Byte offsets of the three fields inside a control record.
inline constexpr std::size_t kAddLengthAt = 0;
inline constexpr std::size_t kInsertLengthAt = 8;
inline constexpr std::size_t kOldMoveAt = 16;

// The largest section length one read or write request carries.
inline constexpr std::int64_t kMaxSection = 2147483647;

// The codec of every integer in a patch, not only of offsets: the new size
// in the header and the three fields of each control record.
//
// Writes value (within -(2^63 - 1) .. 2^63 - 1) as 8 bytes at out.
constexpr void encode_offset(std::int64_t value, std::uint8_t* out) noexcept {
  // Negate in unsigned arithmetic: the magnitude of any in-range value fits.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  for (int k = 0; k < 8; ++k) {
    out[k] = static_cast<std::uint8_t>(magnitude & 0xff);
    magnitude >>= 8;
  }
  if (value < 0) out[7] = static_cast<std::uint8_t>(out[7] | 0x80);
}

// Reads 8 bytes at in; every pattern decodes to a value in range.  The
// bytes are taken as one little-endian word and the sign bit off it after:
// on a little-endian host one load, the commonest step of applying records.
constexpr std::int64_t decode_offset(const std::uint8_t* in) noexcept {
  std::uint64_t word = 0;
  if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
    std::memcpy(&word, in, 8);
  } else {
    for (int k = 7; k >= 0; --k) word = (word << 8) | in[k];
  }
  const auto value = static_cast<std::int64_t>(word & ~(std::uint64_t{1} << 63));
  return (word >> 63) != 0 ? -value : value;
}

}  // namespace packdiff

#endif  // PACKDIFF_FORMAT_PATCH_FORMAT_H
