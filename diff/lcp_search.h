// The match search of match_search.h answered from what is known: the same
// probes, the same decisions and the same result, tie for tie, with each
// probe's agreement taken from the common prefixes of old suffixes where
// they tell it, and bytes compared only beyond what they tell.
#ifndef PACKDIFF_DIFF_LCP_SEARCH_H
#define PACKDIFF_DIFF_LCP_SEARCH_H

#include <cstdint>

#include "diff/match_search.h"
#include "diff/suffix_lcp.h"

namespace packdiff {

// What one search leaves for the next: the old suffix that agreed longest
// with the new image at new_pos, and over exactly how many bytes.  At a later
// position new_pos + d (d < length), the suffix d bytes further on agrees
// over exactly length - d bytes: the previous position's match, one shorter
// per byte moved on, so a scan that probes position after position inside a
// long match compares its bytes once, not once per position.
struct lcp_hint {
  std::uint64_t new_pos = 0;
  std::uint64_t old_pos = 0;
  std::uint64_t length = 0;  // 0: nothing known
};

struct lcp_search_stats {
  std::uint64_t bytes_compared = 0;
};

// The match for new_data[new_pos ..] among the old suffixes in
// suffix_array[0 .. old_size], as find_match finds it.  A probe's agreement
// with the new rest follows exactly from any suffix whose agreement is
// known (the two ends of the interval, and the hint's) and the common prefix
// of the two suffixes, unless both are equal; only then are bytes compared,
// from the longest such bound on.  hint is read and updated; stats, where
// given, counts the bytes compared.  With pairs (match_search.h), a probe
// outside the slots of the suffixes that begin with the rest's first two
// bytes is decided by its slot alone, as find_match decides it, and its
// agreement (0 or 1 byte) follows from its slot too.
match lcp_find_match(const std::uint32_t* suffix_array, const suffix_lcp& lcps,
                     const std::uint8_t* old_data, std::uint64_t old_size,
                     const std::uint8_t* new_data, std::uint64_t new_size, std::uint64_t new_pos,
                     lcp_hint* hint, lcp_search_stats* stats = nullptr,
                     const pair_slots<std::uint32_t>* pairs = nullptr) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_LCP_SEARCH_H
