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
// array of n + 1 slots, both kept by the caller and read while this lives.
// Memory, from the caller, per old byte: 4 for the inverse; 1 for the
// prefix lengths, each capped at 255 (a capped one is measured again when a
// minimum needs it, from a lower bound that the exact length at every
// kSample-th text position gives: 4 / kSample); the exact minima of blocks
// of kBlock slots, 4 / kBlock; and a sparse table over runs of kRun slots,
// 4 bytes per run and level (about 0.25 at 16 MiB).  About 5.6 bytes per
// old byte in all (bytes_needed).
class suffix_lcp {
 public:
  static constexpr std::uint64_t kBlock = 16;
  static constexpr std::uint64_t kRun = 256;  // kBlock blocks
  static constexpr std::uint64_t kSample = 64;
  static constexpr std::uint32_t kCapped = 255;

  // The bytes of space an old image of n bytes needs, or 0 where that does
  // not fit size_t.
  static std::size_t bytes_needed(std::uint32_t n) noexcept;

  // Builds everything in space (bytes_needed(n) bytes, 4-byte aligned), in
  // time linear in n.
  suffix_lcp(const std::uint32_t* suffix_array, const std::uint8_t* text, std::uint32_t n,
             void* space) noexcept;

  // The common prefix length of the suffixes in slots a and b (a < b).
  std::uint32_t between(std::uint64_t a, std::uint64_t b) const noexcept;
  // The slot of the suffix that starts at position (0 .. n).
  std::uint64_t slot_of(std::uint64_t position) const noexcept { return inverse_[position]; }

 private:
  // The exact prefix length of slots s - 1 and s (s >= 1).
  std::uint32_t exact(std::uint64_t s) const noexcept;

  const std::uint32_t* suffix_array_;
  const std::uint8_t* text_;
  std::uint64_t n_;
  std::uint64_t slots_;
  std::uint64_t blocks_;
  std::uint64_t runs_;
  std::uint32_t* inverse_;     // slot of each position
  std::uint32_t* blocks_min_;  // block b: exact min over its slots
  std::uint32_t* runs_min_;    // level k, run r: min over runs r .. r + 2^k - 1
  std::uint32_t* samples_;     // exact length of position k * kSample's slot
  std::uint8_t* capped_;       // capped_[s]: slots s - 1 and s, for s >= 1
};

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_SUFFIX_LCP_H
