// The suffix array of the old image for the parallel engine, with 32-bit
// entries.
#ifndef PACKDIFF_PARALLEL_PARALLEL_SORT_H
#define PACKDIFF_PARALLEL_PARALLEL_SORT_H

#include <cstdint>

namespace packdiff {

// Writes the sorted suffixes of old_data[0 .. n-1] to suffix_array[0 .. n]
// (suffix_array[0] == n), the same array as induced_sort gives (the order is
// unique), using up to `threads` threads.  n <= kMaxOldSize32.  Takes its
// work space from malloc; false when the heap refuses it.
bool parallel_sort_suffixes(std::uint32_t* suffix_array, const std::uint8_t* old_data,
                            std::uint32_t n, unsigned threads) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_PARALLEL_SORT_H
