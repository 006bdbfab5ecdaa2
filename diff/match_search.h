// Match search over the old image's suffix array: a binary search whose
// comparisons skip what is known.
#ifndef PACKDIFF_DIFF_MATCH_SEARCH_H
#define PACKDIFF_DIFF_MATCH_SEARCH_H

#include <cstddef>
#include <cstdint>

#include "diff/diagonal_agreements.h"
#include "diff/repeat_index.h"

namespace packdiff {

// A match of the new rest in the old image: its length and old position.
struct match {
  std::int64_t length;
  std::int64_t position;
};

// The match for new_image.data()[new_pos ..] among the old suffixes in
// suffix_array[0 .. old size] (entries of index_t: std::uint32_t or
// std::uint64_t).  A binary search over slots 0 .. old size: slot mid = lo +
// (hi - lo) / 2, lo = mid when the old suffix compares below the new rest
// over the shorter of their lengths, hi = mid otherwise; then whichever of
// slots lo and hi shares the longer prefix with the new rest (hi on a tie).
// Not always the longest match the old image holds: an old suffix that is a
// proper prefix of the new rest moves hi down to it, giving up higher slots
// that may share more.  Patches depend on exactly this choice.  The bytes
// that both ends of the interval share with the new rest are shared by every
// slot between them and are not compared again.
//
// With pairs (see pair_slots), the probes outside the slots of the suffixes
// that begin with the rest's first two bytes are decided without reading
// them: the same decisions, so the same result.
template <typename index_t>
struct pair_slots;

//
// With agreements (the scan's, for the images of this search), comparisons
// start where an earlier one on the same diagonal left off, and what they
// learn is kept (diagonal_agreements.h): the same result again.
template <typename index_t>
match find_match(const index_t* suffix_array, repeat_index& old_image, repeat_index& new_image,
                 std::uint64_t new_pos, const pair_slots<index_t>* pairs = nullptr,
                 diagonal_agreements* agreements = nullptr) noexcept;

// Where the old suffixes that begin with each pair of bytes c0 c1 lie in the
// suffix array: slots first[c0 * 256 + c1] .. first[c0 * 256 + c1 + 1] - 1,
// but for the one-byte suffix (at slot single), which sorts before every
// pair that begins with its byte.  256 KiB with 32-bit slots, for engines
// that can spare it; from an old image of two bytes or more.
template <typename index_t>
struct pair_slots {
  index_t first[65537];
  index_t single;
};

template <typename index_t>
void find_pair_slots(const std::uint8_t* old_data, index_t old_size,
                     pair_slots<index_t>* pairs) noexcept;

// A two-stage pipeline down a binary search's tree of probes, whose steps
// depend on each other so that memory latency dominates: at the probe of
// slot mid in [lo, hi], the entries of its four grandchildren are fetched,
// and the bytes from `known` on of its two children, whose entries were
// fetched one level up.  Nothing where the interval is too small to have
// grandchildren.
template <typename index_t>
inline void prefetch_probe_tree(const index_t* suffix_array, const std::uint8_t* old_data,
                                std::uint64_t lo, std::uint64_t mid, std::uint64_t hi,
                                std::uint64_t known) noexcept {
  if (hi - lo < 4) return;
  const std::uint64_t left = lo + (mid - lo) / 2;
  const std::uint64_t right = mid + (hi - mid) / 2;
  __builtin_prefetch(suffix_array + lo + (left - lo) / 2);
  __builtin_prefetch(suffix_array + left + (mid - left) / 2);
  __builtin_prefetch(suffix_array + mid + (right - mid) / 2);
  __builtin_prefetch(suffix_array + right + (hi - right) / 2);
  __builtin_prefetch(old_data + suffix_array[left] + known);
  __builtin_prefetch(old_data + suffix_array[right] + known);
}

// find_pair_slots in two parts, so that the counting can be shared out: adds
// the pairs that start at positions from .. to-1 (to < old size) to
// counts[0 .. 65535]; then, with pairs->first[0 .. 65535] holding the counts
// of the whole image, turns them into the slots.
template <typename index_t>
void count_byte_pairs(const std::uint8_t* old_data, index_t from, index_t to,
                      index_t* counts) noexcept;
template <typename index_t>
void place_pair_slots(std::uint8_t last_byte, pair_slots<index_t>* pairs) noexcept;

extern template match find_match<std::uint32_t>(const std::uint32_t*, repeat_index&, repeat_index&,
                                                std::uint64_t, const pair_slots<std::uint32_t>*,
                                                diagonal_agreements*) noexcept;
extern template match find_match<std::uint64_t>(const std::uint64_t*, repeat_index&, repeat_index&,
                                                std::uint64_t, const pair_slots<std::uint64_t>*,
                                                diagonal_agreements*) noexcept;
extern template void find_pair_slots<std::uint32_t>(const std::uint8_t*, std::uint32_t,
                                                    pair_slots<std::uint32_t>*) noexcept;
extern template void count_byte_pairs<std::uint32_t>(const std::uint8_t*, std::uint32_t,
                                                     std::uint32_t, std::uint32_t*) noexcept;
extern template void place_pair_slots<std::uint32_t>(std::uint8_t,
                                                     pair_slots<std::uint32_t>*) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_MATCH_SEARCH_H
