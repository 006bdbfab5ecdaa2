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
// array of n + 1 slots.  Memory: 4 bytes per slot for the prefix lengths, 4
// for the inverse, and for the minima 4 bytes per block of kBlock slots and
// level of a sparse table over the blocks (about 4.6 bytes per slot at 16
// MiB): about 12.6 bytes per old byte in all, from the caller.
class suffix_lcp {
 public:
  static constexpr std::uint64_t kBlock = 16;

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
  std::uint32_t* lcp_;      // lcp_[i]: slots i - 1 and i, for i >= 1
  std::uint32_t* inverse_;  // slot of each position
  std::uint32_t* minima_;   // level k, block b: min over blocks b .. b + 2^k - 1
  std::uint64_t slots_;
  std::uint64_t blocks_;
};

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_SUFFIX_LCP_H
