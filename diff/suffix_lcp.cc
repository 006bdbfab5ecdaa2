// Prefix lengths of neighbouring suffixes by the method of Kasai et al.: in
// text order the common prefix with the suffix in the slot before shrinks
// by at most one from one position to the next, so the bytes compared add
// up to at most 2n.  Range minima: a sparse table over runs of blocks, the
// minima of at most 2 x 15 whole blocks beside it, and at most 2 x 15
// single lengths.
#include "diff/suffix_lcp.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace packdiff {
namespace {

struct layout {
  std::uint64_t slots, blocks, runs, levels;
  std::uint64_t words() const noexcept { return 2 * slots + blocks + levels * runs; }
};

layout layout_for(std::uint32_t n) noexcept {
  layout l{};
  l.slots = std::uint64_t{n} + 1;
  l.blocks = (l.slots + suffix_lcp::kBlock - 1) / suffix_lcp::kBlock;
  l.runs = (l.slots + suffix_lcp::kRun - 1) / suffix_lcp::kRun;
  l.levels = static_cast<std::uint64_t>(std::bit_width(l.runs));
  return l;
}

std::uint32_t least(std::uint32_t a, std::uint32_t b) noexcept { return b < a ? b : a; }

}  // namespace

std::size_t suffix_lcp::bytes_needed(std::uint32_t n) noexcept {
  const layout l = layout_for(n);
  const std::uint64_t bytes = 4 * l.words();
  if (bytes > SIZE_MAX) return 0;
  return static_cast<std::size_t>(bytes);
}

suffix_lcp::suffix_lcp(const std::uint32_t* suffix_array, const std::uint8_t* text, std::uint32_t n,
                       void* space) noexcept {
  const layout l = layout_for(n);
  slots_ = l.slots;
  runs_ = l.runs;
  inverse_ = static_cast<std::uint32_t*>(space);
  lcp_ = inverse_ + l.slots;
  blocks_min_ = lcp_ + l.slots;
  runs_min_ = blocks_min_ + l.blocks;

  for (std::uint64_t s = 0; s < slots_; ++s)
    inverse_[suffix_array[s]] = static_cast<std::uint32_t>(s);
  lcp_[0] = 0;
  // Slot 0 holds the empty suffix (position n), so every other position has
  // a slot before it.
  std::uint64_t h = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t s = inverse_[i];
    const std::uint64_t j = suffix_array[s - 1];
    while (i + h < n && j + h < n && text[i + h] == text[j + h]) ++h;
    lcp_[s] = static_cast<std::uint32_t>(h);
    if (h > 0) --h;
  }
  for (std::uint64_t b = 0; b < l.blocks; ++b) {
    std::uint32_t m = UINT32_MAX;
    for (std::uint64_t s = b * kBlock; s < slots_ && s < (b + 1) * kBlock; ++s)
      m = least(m, lcp_[s]);
    blocks_min_[b] = m;
  }
  const std::uint64_t blocks = l.blocks;
  constexpr std::uint64_t per_run = kRun / kBlock;
  for (std::uint64_t r = 0; r < runs_; ++r) {
    std::uint32_t m = UINT32_MAX;
    for (std::uint64_t b = r * per_run; b < blocks && b < (r + 1) * per_run; ++b)
      m = least(m, blocks_min_[b]);
    runs_min_[r] = m;
  }
  for (std::uint64_t k = 1; k < l.levels; ++k) {
    const std::uint32_t* below = runs_min_ + (k - 1) * runs_;
    std::uint32_t* level = runs_min_ + k * runs_;
    const std::uint64_t half = std::uint64_t{1} << (k - 1);
    for (std::uint64_t r = 0; r < runs_; ++r)
      level[r] = r + half < runs_ ? least(below[r], below[r + half]) : below[r];
  }
}

std::uint64_t suffix_lcp::between(std::uint64_t a, std::uint64_t b,
                                  std::uint64_t limit) const noexcept {
  // The minimum of the lengths of slots a + 1 .. b: whole blocks (and runs
  // of them) from their exact minima, the slots before the first and after
  // the last whole block one by one.
  const std::uint64_t x = a + 1;
  const std::uint64_t end = b + 1;
  std::uint64_t head_end = (x + kBlock - 1) / kBlock * kBlock;
  if (head_end > end) head_end = end;
  std::uint64_t tail_begin = end / kBlock * kBlock;
  if (tail_begin < head_end) tail_begin = head_end;
  std::uint64_t known = limit;  // exact where below limit, over the whole blocks
  std::uint64_t first_block = head_end / kBlock;
  const std::uint64_t last_block = tail_begin / kBlock;  // exclusive
  constexpr std::uint64_t per_run = kRun / kBlock;
  const std::uint64_t first_run = (first_block + per_run - 1) / per_run;
  const std::uint64_t last_run = last_block / per_run;  // exclusive
  const auto take = [&known](std::uint64_t v) noexcept {
    if (v < known) known = v;
  };
  if (first_run < last_run) {
    for (std::uint64_t k = first_block; k < first_run * per_run; ++k) take(blocks_min_[k]);
    const std::uint64_t count = last_run - first_run;
    const auto level = static_cast<std::uint64_t>(std::bit_width(count)) - 1;
    const std::uint32_t* table = runs_min_ + level * runs_;
    take(table[first_run]);
    take(table[last_run - (std::uint64_t{1} << level)]);
    first_block = last_run * per_run;
  }
  for (std::uint64_t k = first_block; k < last_block; ++k) take(blocks_min_[k]);
  for (std::uint64_t s = x; s < head_end; ++s) take(lcp_[s]);
  for (std::uint64_t s = tail_begin; s < end; ++s) take(lcp_[s]);
  return known;
}

}  // namespace packdiff
