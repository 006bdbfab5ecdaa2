// Eight bytes at a time: an unaligned load, where two loads first differ,
// and how long a run of one byte lasts.
#ifndef PACKDIFF_COMMON_BYTE_WORDS_H
#define PACKDIFF_COMMON_BYTE_WORDS_H

#include <bit>
#include <cstddef>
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

// How many of the first most bytes at p equal c, eight at a time.
inline std::size_t leading_equal(const std::uint8_t* p, std::size_t most, std::uint8_t c) noexcept {
  const std::uint64_t pattern = std::uint64_t{c} * 0x0101010101010101u;
  std::size_t k = 0;
  for (; k + 8 <= most; k += 8) {
    const std::uint64_t word = load64(p + k);
    if (word != pattern) return k + first_difference(word, pattern);
  }
  while (k < most && p[k] == c) ++k;
  return k;
}

}  // namespace packdiff

#endif  // PACKDIFF_COMMON_BYTE_WORDS_H
