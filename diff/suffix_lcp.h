// The longest common prefixes of neighbouring suffixes in a suffix array,
// a range-minimum structure over them, and the inverse of the array: what a
// match search needs to know how far any two old suffixes agree, and in
// which slot an old position's suffix lies.
#ifndef PACKDIFF_DIFF_SUFFIX_LCP_H
#define PACKDIFF_DIFF_SUFFIX_LCP_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

// Over an old image of n bytes (fewer than 2^32 - 1) and its sorted suffix
// array of n + 1 slots.  Memory, from the caller, per old byte: 4 for the
// inverse, 4 for the prefix lengths, 4 / kBlock for the minima of blocks of
// kBlock slots and 4 / kRun a level for a sparse table over runs of kRun
// slots (about 0.5 in all at 16 MiB): about 8.5 bytes per old byte
// (bytes_needed).  The prefix lengths are kept whole: capped at one byte,
// with each capped one measured again from a sampled lower bound, they
// took 5.6 bytes, but on a long period with sparse edits the neighbours'
// prefix lengths swing from position to position, the bounds are poor, and
// measuring them again cost far more than the plain searches
// (bench/RESULTS.md).
class suffix_lcp {
 public:
  static constexpr std::uint64_t kBlock = 16;
  static constexpr std::uint64_t kRun = 256;  // kBlock blocks

  // The bytes of space an old image of n bytes needs, or 0 where that does
  // not fit size_t.
  static std::size_t bytes_needed(std::uint32_t n) noexcept;

  // Builds everything in space (bytes_needed(n) bytes, 4-byte aligned), in
  // time linear in n.
  suffix_lcp(const std::uint32_t* suffix_array, const std::uint8_t* text, std::uint32_t n,
             void* space) noexcept;

  // The common prefix length of the suffixes in slots a and b (a < b), or
  // limit where it is limit or more (a search asks only how it stands to a
  // length).
  std::uint64_t between(std::uint64_t a, std::uint64_t b,
                        std::uint64_t limit = UINT64_MAX) const noexcept;
  // The slot of the suffix that starts at position (0 .. n).
  std::uint64_t slot_of(std::uint64_t position) const noexcept { return inverse_[position]; }

 private:
  std::uint64_t slots_;
  std::uint64_t runs_;
  std::uint32_t* inverse_;     // slot of each position
  std::uint32_t* lcp_;         // lcp_[s]: slots s - 1 and s, for s >= 1
  std::uint32_t* blocks_min_;  // block b: min over its slots
  std::uint32_t* runs_min_;    // level k, run r: min over runs r .. r + 2^k - 1
};

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_SUFFIX_LCP_H
