// Prefix lengths of neighbouring suffixes by the method of Kasai et al.: in
// text order the common prefix with the suffix in the slot before shrinks
// by at most one from one position to the next, so the bytes compared add
// up to at most 2n.  Range minima: a whole-block sparse table and a scan of
// at most two partial blocks a query.
#include "diff/suffix_lcp.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace packdiff {
namespace {

unsigned levels_for(std::uint64_t blocks) noexcept {
  return static_cast<unsigned>(std::bit_width(blocks));
}

}  // namespace

std::size_t suffix_lcp::bytes_needed(std::uint32_t n) noexcept {
  const std::uint64_t slots = std::uint64_t{n} + 1;
  const std::uint64_t blocks = (slots + kBlock - 1) / kBlock;
  const std::uint64_t words = 2 * slots + levels_for(blocks) * blocks;
  if (words > SIZE_MAX / 4) return 0;
  return static_cast<std::size_t>(words * 4);
}

suffix_lcp::suffix_lcp(const std::uint32_t* suffix_array, const std::uint8_t* text, std::uint32_t n,
                       void* space) noexcept
    : lcp_(static_cast<std::uint32_t*>(space)),
      inverse_(lcp_ + std::uint64_t{n} + 1),
      minima_(inverse_ + std::uint64_t{n} + 1),
      slots_(std::uint64_t{n} + 1),
      blocks_((slots_ + kBlock - 1) / kBlock) {
  for (std::uint64_t s = 0; s < slots_; ++s)
    inverse_[suffix_array[s]] = static_cast<std::uint32_t>(s);
  lcp_[0] = 0;
  // Slot 0 holds the empty suffix (position n), so every other position has
  // a slot before it.
  std::uint64_t h = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t j = suffix_array[inverse_[i] - 1];
    while (i + h < n && j + h < n && text[i + h] == text[j + h]) ++h;
    lcp_[inverse_[i]] = static_cast<std::uint32_t>(h);
    if (h > 0) --h;
  }
  for (std::uint64_t b = 0; b < blocks_; ++b) {
    std::uint32_t m = UINT32_MAX;
    for (std::uint64_t s = b * kBlock; s < slots_ && s < (b + 1) * kBlock; ++s) {
      if (lcp_[s] < m) m = lcp_[s];
    }
    minima_[b] = m;
  }
  const unsigned levels = levels_for(blocks_);
  for (unsigned k = 1; k < levels; ++k) {
    const std::uint32_t* below = minima_ + (k - 1) * blocks_;
    std::uint32_t* level = minima_ + k * blocks_;
    const std::uint64_t half = std::uint64_t{1} << (k - 1);
    for (std::uint64_t b = 0; b < blocks_; ++b) {
      level[b] = b + half < blocks_ && below[b + half] < below[b] ? below[b + half] : below[b];
    }
  }
}

std::uint32_t suffix_lcp::between(std::uint64_t a, std::uint64_t b) const noexcept {
  // The minimum of lcp_[a + 1 .. b].
  const std::uint64_t x = a + 1;
  const std::uint64_t first_block = x / kBlock;
  const std::uint64_t last_block = b / kBlock;
  std::uint32_t m = UINT32_MAX;
  if (last_block - first_block < 2) {
    for (std::uint64_t s = x; s <= b; ++s) m = lcp_[s] < m ? lcp_[s] : m;
    return m;
  }
  for (std::uint64_t s = x; s < (first_block + 1) * kBlock; ++s) m = lcp_[s] < m ? lcp_[s] : m;
  for (std::uint64_t s = last_block * kBlock; s <= b; ++s) m = lcp_[s] < m ? lcp_[s] : m;
  const std::uint64_t from = first_block + 1;
  const std::uint64_t count = last_block - from;
  const unsigned k = static_cast<unsigned>(std::bit_width(count)) - 1;
  const std::uint32_t* level = minima_ + k * blocks_;
  const std::uint32_t left = level[from];
  const std::uint32_t right = level[last_block - (std::uint64_t{1} << k)];
  const std::uint32_t whole = left < right ? left : right;
  return whole < m ? whole : m;
}

}  // namespace packdiff
