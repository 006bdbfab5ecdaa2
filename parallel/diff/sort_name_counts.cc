// Keeping the symbol counts of the levels of names.
#include "parallel/diff/sort_name_counts.h"

#include <cstdlib>

#include "common/huge_pages.h"

namespace packdiff::team_sort {

// Keeps a stack of count arrays, innermost level last: reserve pushes one, keep hands out the top
// one to the level it matches, and release pops it, so levels are released in the reverse order of
// their reservation.
const index* name_counts::keep(const name_level& v) noexcept {
  if (kept_ == 0 || kept_taken_[kept_ - 1] || kept_levels_[kept_ - 1] != v.s ||
      kept_sizes_[kept_ - 1] != std::uint64_t{v.k} * sizeof(index)) {
    return nullptr;
  }
  // A second call for the same entry gets null.
  kept_taken_[kept_ - 1] = true;
  return kept_counts_[kept_ - 1].get();
}

index* name_counts::reserve(const index* s, index k) noexcept {
  if (kept_ == kMaxKept) return nullptr;
  const std::uint64_t bytes = std::uint64_t{k} * sizeof(index);
  if (kept_total_ + bytes > kept_budget_) return nullptr;
  // Within the budget, so within size_t.
  index* counts = static_cast<index*>(std::malloc(k > 0 ? static_cast<std::size_t>(bytes) : 1));
  if (counts == nullptr) return nullptr;
  advise_huge_pages(counts, static_cast<std::size_t>(bytes));
  kept_counts_[kept_].reset(counts);
  kept_levels_[kept_] = s;
  kept_sizes_[kept_] = bytes;
  kept_taken_[kept_] = false;
  kept_total_ += bytes;
  ++kept_;
  return counts;
}

void name_counts::release(const void* s) noexcept {
  // Another text on top leaves the stack alone, so a level whose reserve was refused can still
  // call this.
  if (kept_ > 0 && kept_levels_[kept_ - 1] == s) {
    // Lowered first, so that kept_ indexes the entry being popped.
    --kept_;
    kept_total_ -= kept_sizes_[kept_];
    kept_counts_[kept_].reset();
  }
}

}  // namespace packdiff::team_sort
