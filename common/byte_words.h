// Eight bytes at a time: an unaligned load, and where two loads first differ.
#ifndef PACKDIFF_DIFF_BYTE_WORDS_H
#define PACKDIFF_DIFF_BYTE_WORDS_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace packdiff {

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the first differing byte of two different 8-byte words, in
// memory order.
inline unsigned first_difference(std::uint64_t a, std::uint64_t b) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(a ^ b)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(a ^ b)) / 8;
  }
}

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_BYTE_WORDS_H
