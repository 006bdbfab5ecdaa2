// Suffix array of the old image by Larsson-Sadakane prefix doubling.
#ifndef PACKDIFF_REFERENCE_DOUBLING_SORT_H
#define PACKDIFF_REFERENCE_DOUBLING_SORT_H

#include <cstdint>

namespace packdiff::reference {

// The points at which a sort_observer sees both arrays.
enum class sort_stage {
  bucketed,    // suffixes placed by their first byte, group numbers set
  grouped,     // lone first bytes and the empty suffix marked final
  after_pass,  // one doubling pass done; depth is the pass's h
  inverted,    // ranks turned into the finished suffix array
};

// Lets a caller look at the arrays between the stages of one sort.  The
// library itself never passes one; it costs one test per stage.
struct sort_observer {
  void* context;
  void (*observe)(void* context, sort_stage stage, std::int64_t depth,
                  const std::int64_t* suffix_array, const std::int64_t* group_array);
};

// Sorts the n + 1 suffixes of old_data[0 .. n-1] (suffix n is the empty one).
// suffix_array and group_array have n + 1 entries each; their contents on
// entry are ignored.  On return suffix_array[r] is the start of the suffix of
// rank r (suffix_array[0] == n) and group_array[p] is the rank of suffix p.
// Allocates nothing; stack use is bounded by a small constant.
void sort_suffixes(std::int64_t* suffix_array, std::int64_t* group_array,
                   const std::uint8_t* old_data, std::int64_t n) noexcept;

// The same sort, reporting each stage to observer (which may be null).
void sort_suffixes(std::int64_t* suffix_array, std::int64_t* group_array,
                   const std::uint8_t* old_data, std::int64_t n,
                   const sort_observer* observer) noexcept;

// One doubling step on an open group: slots start .. start+length-1 (length
// >= 1) whose members agree in their first h bytes are reordered by the key
// group_array[suffix_array[slot] + h], split into runs of equal keys, and
// each run gets its highest slot as group number; one-slot runs become final
// (-1).  Keys are read as the work proceeds, so group numbers written earlier
// in the same call are seen by later comparisons.  Uses constant stack.
void refine_group(std::int64_t* suffix_array, std::int64_t* group_array, std::int64_t start,
                  std::int64_t length, std::int64_t h) noexcept;

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_DOUBLING_SORT_H
