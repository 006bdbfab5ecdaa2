// Longest-match search over a finished suffix array.
#ifndef PACKDIFF_DIFF_MATCH_SEARCH_H
#define PACKDIFF_DIFF_MATCH_SEARCH_H

#include <cstdint>

namespace packdiff {

struct match {
  std::int64_t length;
  std::int64_t position;
};

// Number of equal leading bytes of a[0 .. a_count-1] and b[0 .. b_count-1].
std::int64_t common_prefix_length(const std::uint8_t* a, std::int64_t a_count,
                                  const std::uint8_t* b, std::int64_t b_count) noexcept;

// Binary search of slots lo .. hi (inclusive) of suffix_array for the rest of
// the new image, rest[0 .. rest_count-1].  Not always the longest match the
// old image holds: see the comment at the definition.
match find_longest_match(const std::int64_t* suffix_array, const std::uint8_t* old_data,
                         std::int64_t old_size, const std::uint8_t* rest, std::int64_t rest_count,
                         std::int64_t lo, std::int64_t hi) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_MATCH_SEARCH_H
