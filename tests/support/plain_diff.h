// The plain diff engine, kept beside the tests as the reference for the
// library's tuned bsdiff: same callback sequence, same bytes, much slower.
#ifndef PACKDIFF_TESTS_PLAIN_DIFF_H
#define PACKDIFF_TESTS_PLAIN_DIFF_H

#include <cstdint>

#include "packdiff.h"

namespace packdiff::plain {

// Behaves exactly as the exported bsdiff must: the same alloc sizes and
// order, the same write calls with the same bytes, the same result.
int plain_bsdiff(const std::uint8_t* old_data, std::int64_t old_size, const std::uint8_t* new_data,
                 std::int64_t new_size, bsdiff_sink* sink) noexcept;

// The plain suffix sort on two arrays of n + 1 entries each.
void plain_sort_suffixes(std::int64_t* suffix_array, std::int64_t* group_array,
                         const std::uint8_t* old_data, std::int64_t n) noexcept;

}  // namespace packdiff::plain

#endif  // PACKDIFF_TESTS_PLAIN_DIFF_H
