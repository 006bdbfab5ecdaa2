// The independent reference engine, written for clarity rather than speed:
// suffix sorting by prefix doubling with plain recursion, the binary match
// search and the scan, step by step over vectors.  It shares no code with
// the library; the library's bsdiff, at both index widths, and its sort are
// checked against it.
#ifndef PACKDIFF_REFERENCE_REFERENCE_DIFF_H
#define PACKDIFF_REFERENCE_REFERENCE_DIFF_H

#include <cstdint>
#include <vector>

namespace packdiff::reference {

// Both arrays at one point of the sort.
struct reference_sort_stage {
  std::int64_t depth = 0;  // the pass's h; 0 for the stages before and after
  std::vector<std::int64_t> suffix_array;
  std::vector<std::int64_t> group_array;
};

struct reference_sort_result {
  // After the bucketing, after the initial groups, after each pass, after
  // the inversion; only the last when stages were not asked for.
  std::vector<reference_sort_stage> stages;
  std::int64_t passes = 0;
  std::int64_t max_nesting = 0;  // deepest nesting of refine calls seen
};

// Prefix doubling with in-place group updates, refining each lesser part by
// a nested call.
reference_sort_result reference_sort(const std::vector<std::uint8_t>& old_data, bool keep_stages);

// Suffix array by comparing whole suffixes; for small inputs.
std::vector<std::int64_t> naive_suffix_array(const std::vector<std::uint8_t>& old_data);

struct reference_match {
  std::int64_t length = 0;
  std::int64_t position = 0;
};

// The binary search over a finished suffix array, for new_data[new_pos ..].
reference_match reference_search(const std::vector<std::int64_t>& suffix_array,
                                 const std::vector<std::uint8_t>& old_data,
                                 const std::vector<std::uint8_t>& new_data, std::int64_t new_pos);

// The record stream that bsdiff writes for this pair.
std::vector<std::uint8_t> reference_diff(const std::vector<std::uint8_t>& old_data,
                                         const std::vector<std::uint8_t>& new_data);

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_REFERENCE_DIFF_H
