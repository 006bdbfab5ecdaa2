// The plain match search: a binary search with memcmp over a finished
// 64-bit suffix array, as simple as it can be written.
#ifndef PACKDIFF_REFERENCE_PLAIN_SEARCH_H
#define PACKDIFF_REFERENCE_PLAIN_SEARCH_H

#include <cstdint>

namespace packdiff::reference {

struct plain_match {
  std::int64_t length;
  std::int64_t position;
};

// Number of equal leading bytes of a[0 .. a_count-1] and b[0 .. b_count-1].
std::int64_t common_prefix_length(const std::uint8_t* a, std::int64_t a_count,
                                  const std::uint8_t* b, std::int64_t b_count) noexcept;

// Binary search of slots lo .. hi (inclusive) of suffix_array for the rest of
// the new image, rest[0 .. rest_count-1].  Despite its name, not always the
// longest match the old image holds: memcmp over the shorter length returns
// 0 when the old suffix is a proper prefix of the rest, the search then moves
// hi down to it, and higher slots that share more are given up.  Patches
// depend on exactly this choice.
plain_match find_longest_match(const std::int64_t* suffix_array, const std::uint8_t* old_data,
                               std::int64_t old_size, const std::uint8_t* rest,
                               std::int64_t rest_count, std::int64_t lo, std::int64_t hi) noexcept;

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_PLAIN_SEARCH_H
