// The symbol counts of the levels of names, kept while a level is sorted so
// that its buckets are not counted again each time.
#ifndef PACKDIFF_PARALLEL_DIFF_SORT_NAME_COUNTS_H
#define PACKDIFF_PARALLEL_DIFF_SORT_NAME_COUNTS_H

#include <cstdint>
#include <memory>

#include "common/owners.h"
#include "parallel/diff/sort_team.h"

namespace packdiff::team_sort {

class name_counts {
 public:
  // Within a budget of budget bytes (the old image's size).
  explicit name_counts(std::uint64_t budget) noexcept : kept_budget_(budget) {}

  // The symbol counts of a level of names, counted while the level above
  // was named (shared_steps::name_lms_substrings).  Null (count again)
  // where they were not.
  const index* keep(const name_level& v) noexcept;
  // Room for the k symbol counts of the level whose text is s, kept as the
  // innermost (until release of that level) within the budget; null where
  // the budget or the heap refuses it.
  index* reserve(const index* s, index k) noexcept;
  // Gives back the innermost counts if they are those of the level whose
  // text is s.
  void release(const void* s) noexcept;

 private:
  // The counts kept for the levels being sorted, innermost last.
  static constexpr unsigned kMaxKept = 40;
  std::unique_ptr<index[], heap_freer> kept_counts_[kMaxKept];
  const void* kept_levels_[kMaxKept] = {};
  std::uint64_t kept_sizes_[kMaxKept] = {};
  bool kept_taken_[kMaxKept] = {};  // its level has asked for them
  unsigned kept_ = 0;
  std::uint64_t kept_total_ = 0;
  std::uint64_t kept_budget_ = 0;
};

}  // namespace packdiff::team_sort

#endif  // PACKDIFF_PARALLEL_DIFF_SORT_NAME_COUNTS_H
