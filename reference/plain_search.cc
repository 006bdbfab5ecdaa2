// Match search: a binary search with memcmp over the sorted suffixes of the
// old image narrows the slots down to two neighbours, and the one sharing the
// longer prefix with the new bytes wins.
//
// The result is not always the longest match the old image holds.  memcmp
// over the shorter of the two lengths returns 0 also when the old suffix is a
// proper prefix of the new bytes; the search then moves its upper bound down
// to that suffix although it sorts below the new bytes, and higher slots that
// share more bytes are given up.  Patches depend on exactly this choice.
//
// Cost: at most ceil(log2(old_size)) memcmp calls, then two prefix counts;
// no allocation, no state between calls.
#include "reference/plain_search.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace packdiff::reference {

std::int64_t common_prefix_length(const std::uint8_t* a, std::int64_t a_count,
                                  const std::uint8_t* b, std::int64_t b_count) noexcept {
  std::int64_t i = 0;
  while (i < a_count && i < b_count && a[i] == b[i]) ++i;
  return i;
}

plain_match find_longest_match(const std::int64_t* suffix_array, const std::uint8_t* old_data,
                               std::int64_t old_size, const std::uint8_t* rest,
                               std::int64_t rest_count, std::int64_t lo, std::int64_t hi) noexcept {
  // mid > lo, so slot 0 (the empty suffix) is never probed.
  while (hi - lo >= 2) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const std::int64_t p = suffix_array[mid];
    const std::int64_t count = old_size - p < rest_count ? old_size - p : rest_count;
    if (std::memcmp(old_data + p, rest, static_cast<std::size_t>(count)) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const std::int64_t lo_pos = suffix_array[lo];
  const std::int64_t hi_pos = suffix_array[hi];
  const std::int64_t x =
      common_prefix_length(old_data + lo_pos, old_size - lo_pos, rest, rest_count);
  const std::int64_t y =
      common_prefix_length(old_data + hi_pos, old_size - hi_pos, rest, rest_count);
  if (x > y) return {x, lo_pos};
  return {y, hi_pos};
}

}  // namespace packdiff::reference
