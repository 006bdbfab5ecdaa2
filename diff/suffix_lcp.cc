// Prefix lengths of neighbouring suffixes by the method of Kasai et al.: in
// text order the common prefix with the suffix in the slot before shrinks
// by at most one from one position to the next, so the bytes compared add
// up to at most 2n.  The same property bounds a capped length from below:
// the length at position i is at least the sampled one at i - d less d, so
// measuring it again costs what it grew since the sample (the lengths grow
// by at most n in all, and on a long repeat they shrink by one a position,
// where the bound is exact).  Range minima: a sparse table over runs of
// blocks, the exact minima of at most 2 x 15 whole blocks beside it, and at
// most 2 x 15 single capped lengths, measured only where every one of them
// is capped and the blocks say no less.
#include "diff/suffix_lcp.h"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/byte_words.h"

namespace packdiff {
namespace {

struct layout {
  std::uint64_t slots, blocks, runs, levels, samples;
  std::uint64_t words() const noexcept { return slots + blocks + levels * runs + samples; }
};

layout layout_for(std::uint32_t n) noexcept {
  layout l{};
  l.slots = std::uint64_t{n} + 1;
  l.blocks = (l.slots + suffix_lcp::kBlock - 1) / suffix_lcp::kBlock;
  l.runs = (l.slots + suffix_lcp::kRun - 1) / suffix_lcp::kRun;
  l.levels = static_cast<std::uint64_t>(std::bit_width(l.runs));
  l.samples = std::uint64_t{n} / suffix_lcp::kSample + 1;
  return l;
}

std::uint32_t least(std::uint32_t a, std::uint32_t b) noexcept { return b < a ? b : a; }

}  // namespace

std::size_t suffix_lcp::bytes_needed(std::uint32_t n) noexcept {
  const layout l = layout_for(n);
  const std::uint64_t bytes = 4 * l.words() + l.slots;
  if (bytes > SIZE_MAX) return 0;
  return static_cast<std::size_t>(bytes);
}

suffix_lcp::suffix_lcp(const std::uint32_t* suffix_array, const std::uint8_t* text, std::uint32_t n,
                       void* space) noexcept
    : suffix_array_(suffix_array), text_(text), n_(n) {
  const layout l = layout_for(n);
  slots_ = l.slots;
  blocks_ = l.blocks;
  runs_ = l.runs;
  inverse_ = static_cast<std::uint32_t*>(space);
  blocks_min_ = inverse_ + l.slots;
  runs_min_ = blocks_min_ + l.blocks;
  samples_ = runs_min_ + l.levels * l.runs;
  capped_ = reinterpret_cast<std::uint8_t*>(samples_ + l.samples);

  for (std::uint64_t s = 0; s < slots_; ++s)
    inverse_[suffix_array[s]] = static_cast<std::uint32_t>(s);
  for (std::uint64_t b = 0; b < blocks_; ++b) blocks_min_[b] = UINT32_MAX;
  capped_[0] = 0;
  blocks_min_[0] = 0;
  // Slot 0 holds the empty suffix (position n), so every other position has
  // a slot before it.
  std::uint64_t h = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t s = inverse_[i];
    const std::uint64_t j = suffix_array[s - 1];
    while (i + h < n && j + h < n && text[i + h] == text[j + h]) ++h;
    const auto length = static_cast<std::uint32_t>(h);
    capped_[s] = static_cast<std::uint8_t>(least(length, kCapped));
    blocks_min_[s / kBlock] = least(blocks_min_[s / kBlock], length);
    if (i % kSample == 0) samples_[i / kSample] = length;
    if (h > 0) --h;
  }
  // The sample past the last position is never read but is set.
  if (n % kSample == 0) samples_[n / kSample] = 0;
  constexpr std::uint64_t per_run = kRun / kBlock;
  for (std::uint64_t r = 0; r < runs_; ++r) {
    std::uint32_t m = UINT32_MAX;
    for (std::uint64_t b = r * per_run; b < blocks_ && b < (r + 1) * per_run; ++b)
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

std::uint32_t suffix_lcp::exact(std::uint64_t s) const noexcept {
  if (capped_[s] < kCapped) return capped_[s];
  const std::uint64_t i = suffix_array_[s];
  const std::uint64_t j = suffix_array_[s - 1];
  const std::uint64_t sampled = samples_[i / kSample];
  const std::uint64_t d = i % kSample;
  std::uint64_t h = sampled > d + kCapped ? sampled - d : kCapped;
  const std::uint64_t count = n_ - (i > j ? i : j);
  while (count - h >= 8) {
    const std::uint64_t a = load64(text_ + i + h);
    const std::uint64_t b = load64(text_ + j + h);
    if (a != b) return static_cast<std::uint32_t>(h + first_difference(a, b));
    h += 8;
  }
  while (h < count && text_[i + h] == text_[j + h]) ++h;
  return static_cast<std::uint32_t>(h);
}

std::uint32_t suffix_lcp::between(std::uint64_t a, std::uint64_t b) const noexcept {
  // The minimum of the lengths of slots a + 1 .. b: whole blocks (and runs
  // of them) from their exact minima, the slots before the first and after
  // the last whole block one by one.
  const std::uint64_t x = a + 1;
  const std::uint64_t end = b + 1;
  std::uint64_t head_end = (x + kBlock - 1) / kBlock * kBlock;
  if (head_end > end) head_end = end;
  std::uint64_t tail_begin = end / kBlock * kBlock;
  if (tail_begin < head_end) tail_begin = head_end;
  std::uint32_t known = UINT32_MAX;  // exact, over the whole blocks
  std::uint64_t first_block = head_end / kBlock;
  const std::uint64_t last_block = tail_begin / kBlock;  // exclusive
  constexpr std::uint64_t per_run = kRun / kBlock;
  const std::uint64_t first_run = (first_block + per_run - 1) / per_run;
  const std::uint64_t last_run = last_block / per_run;  // exclusive
  if (first_run < last_run) {
    for (std::uint64_t k = first_block; k < first_run * per_run; ++k)
      known = least(known, blocks_min_[k]);
    const std::uint64_t count = last_run - first_run;
    const auto level = static_cast<std::uint64_t>(std::bit_width(count)) - 1;
    const std::uint32_t* table = runs_min_ + level * runs_;
    known = least(known, least(table[first_run], table[last_run - (std::uint64_t{1} << level)]));
    first_block = last_run * per_run;
  }
  for (std::uint64_t k = first_block; k < last_block; ++k) known = least(known, blocks_min_[k]);
  std::uint32_t single = kCapped;
  for (std::uint64_t s = x; s < head_end; ++s) single = least(single, capped_[s]);
  for (std::uint64_t s = tail_begin; s < end; ++s) single = least(single, capped_[s]);
  if (single < kCapped) return least(single, known);
  // Every single length is kCapped or more.
  if (known <= kCapped) return known;
  for (std::uint64_t s = x; s < head_end; ++s) known = least(known, exact(s));
  for (std::uint64_t s = tail_begin; s < end; ++s) known = least(known, exact(s));
  return known;
}

}  // namespace packdiff
