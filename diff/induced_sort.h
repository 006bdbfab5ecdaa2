// Suffix array of the old image with 32-bit indices, by induced sorting.
#ifndef PACKDIFF_DIFF_INDUCED_SORT_H
#define PACKDIFF_DIFF_INDUCED_SORT_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

// The largest old size the 32-bit engine takes: every position 0 .. n and
// the marker of an empty slot (2^32 - 1) must stay apart.
inline constexpr std::uint64_t kMaxOldSize32 = 0xFFFFFFFDu;

// Writes the sorted suffix positions of old_data[0 .. n-1] to
// suffix_array[0 .. n] (suffix_array[0] == n, the empty suffix).  The same
// array as the doubling sort produces, since the order of distinct suffixes
// is unique.  Works in arena[0 .. arena_bytes-1] (any alignment) and returns
// false, with suffix_array unspecified, when that is too small; 4.25 n + 2048
// bytes always suffice, and bsdiff offers the group-array block, 8 (n + 1).
// Recursion depth is at most log2(n), since each level works on at most half
// the length of the one above; each frame is a few words, the top one adds
// two 256-entry tables.  Allocates nothing.
bool sort_suffixes_32(std::uint32_t* suffix_array, const std::uint8_t* old_data, std::uint32_t n,
                      void* arena, std::size_t arena_bytes) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_INDUCED_SORT_H
