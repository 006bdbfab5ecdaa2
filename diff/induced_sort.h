// Suffix array of the old image by induced sorting, with 32-bit or 64-bit
// indices.
#ifndef PACKDIFF_DIFF_INDUCED_SORT_H
#define PACKDIFF_DIFF_INDUCED_SORT_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

// The largest old size the 32-bit engine takes: every position 0 .. n and
// the marker of an empty slot (2^32 - 1) must stay apart.
inline constexpr std::uint64_t kMaxOldSize32 = 0xFFFFFFFDu;

// Work space that always suffices for an old image of n bytes: one bit per
// position at the byte level; below it, one bit per position and one index
// per name, for one level at a time (at most n / 2 positions and names).
template <typename index_t>
constexpr std::uint64_t induced_sort_arena_bytes(std::uint64_t n) noexcept {
  return n / 2 * (sizeof(index_t) + 1) + n / 8 + 64;
}

// Writes the sorted suffix positions of old_data[0 .. n-1] to
// suffix_array[0 .. n] (suffix_array[0] == n, the empty suffix).  The order
// of distinct suffixes is unique, so every correct sort gives this array.
// index_t is std::uint32_t (n <= kMaxOldSize32) or std::uint64_t (n below
// 2^64 - 2).  Works in arena[0 .. arena_bytes-1] (any alignment) and returns
// false, with suffix_array unspecified, when that falls short;
// induced_sort_arena_bytes<index_t>(n) bytes always suffice, and so does the
// group-array block that bsdiff offers, 8 (n + 1) bytes.  Recursion depth is at most
// log2(n); each frame is a few words, the top one adds two 256-entry tables
// and, while its first sort runs, two more (four while it counts the bytes,
// one while it places the sorted LMS suffixes).
// Allocates nothing.
template <typename index_t>
bool induced_sort(index_t* suffix_array, const std::uint8_t* old_data, index_t n, void* arena,
                  std::size_t arena_bytes) noexcept;

extern template bool induced_sort<std::uint32_t>(std::uint32_t*, const std::uint8_t*, std::uint32_t,
                                                 void*, std::size_t) noexcept;
extern template bool induced_sort<std::uint64_t>(std::uint64_t*, const std::uint8_t*, std::uint64_t,
                                                 void*, std::size_t) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_INDUCED_SORT_H
