// Suffix sorting by induced sorting (G. Nong, S. Zhang and W. H. Chan, "Two
// efficient algorithms for linear time suffix array construction", 2011:
// SA-IS), one body for 32-bit and 64-bit indices.
//
// Algorithm.  Every suffix is S-type (smaller than the suffix one further
// on) or L-type; an S-type suffix right after an L-type one is an LMS suffix.
// Placing the LMS suffixes at the ends of their first-byte buckets and
// inducing the L-type suffixes left to right and the S-type suffixes right to
// left sorts the LMS substrings.  Naming them gives a string of at most half
// the length, sorted recursively unless all names differ; its order places
// the LMS suffixes exactly, and one more induction sorts everything.  The
// empty suffix is a virtual sentinel below every byte.  The steps, in order:
// classify, sort_lms_substrings, name_lms_substrings, sort_reduced_string,
// place_lms_suffixes, induce.
//
// The order of distinct suffixes is unique, so the result equals that of the
// prefix-doubling sort, entry for entry.
//
// Optimizations.  The induction scans tell the types apart from the bytes
// and the bucket pointers rather than the type bits, and fetch the text of
// the entry a few slots ahead; the first right-to-left scan also collects
// the sorted LMS suffixes; LMS positions come from the type bits a word at a
// time; LMS substrings are named by comparing their lengths, then bytes.
//
// Cost.  O(n) time.  The suffix array itself holds every level's suffix
// array and reduced string; the arena holds one level's type bits (one bit
// per position) and, below the top level, its bucket pointers (one index per
// name).  Where the arena could not otherwise hold the next level's space, a
// level gives its own back before it recurses and takes it again afterwards,
// recomputing its type bits; so the arena never needs more than the largest
// single level: n / 8 bytes at the top and n / 16 + (n / 2) indices below it
// (induced_sort_arena_bytes).  With the 8 (n + 1) bytes bsdiff offers, the
// 32-bit engine keeps every level's space and never recomputes.  The recursion is at most log2(n)
// levels deep, each frame a few words; the two 256-entry tables of the byte
// level live in the caller's frame.
#include "diff/induced_sort.h"

#include <cstddef>
#include <cstdint>

#include "diff/induced_sort_steps.h"

namespace packdiff {

using namespace induced_sort_detail;

template <typename index_t>
bool induced_sort(index_t* suffix_array, const std::uint8_t* old_data, index_t n, void* arena,
                  std::size_t arena_bytes) noexcept {
  arena_stack work(arena, arena_bytes);
  suffix_array[0] = n;
  index_t byte_tables[512];
  sequential_induce inducer;
  return sais<std::uint8_t, index_t>(old_data, suffix_array + 1, n, 256, work, byte_tables,
                                     inducer);
}

template bool induced_sort<std::uint32_t>(std::uint32_t*, const std::uint8_t*, std::uint32_t, void*,
                                          std::size_t) noexcept;
template bool induced_sort<std::uint64_t>(std::uint64_t*, const std::uint8_t*, std::uint64_t, void*,
                                          std::size_t) noexcept;

}  // namespace packdiff
