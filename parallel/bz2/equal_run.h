// The length of a run of equal bytes, eight bytes at a time.
#ifndef PACKDIFF_PARALLEL_EQUAL_RUN_H
#define PACKDIFF_PARALLEL_EQUAL_RUN_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace packdiff {

// How many of the first most bytes at p equal c, eight at a time where the
// byte order allows.
inline std::size_t leading_equal(const std::uint8_t* p, std::size_t most, std::uint8_t c) noexcept {
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t pattern = std::uint64_t{c} * 0x0101010101010101u;
    for (; k + 8 <= most; k += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + k, sizeof word);
      if (word != pattern)
        return k + static_cast<std::size_t>(std::countr_zero(word ^ pattern)) / 8;
    }
  }
  while (k < most && p[k] == c) ++k;
  return k;
}

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_EQUAL_RUN_H
