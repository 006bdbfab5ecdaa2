// Where libbz2's compressor (fed through BZ2_bzWrite) starts each block,
// found by following its first run-length coding.
#ifndef PACKDIFF_PARALLEL_BZ2_BLOCK_CUTTER_H
#define PACKDIFF_PARALLEL_BZ2_BLOCK_CUTTER_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

// The largest coded block libbz2 fills before compressing it, for block size
// level (1 .. 9, the header digit; the patch body uses 9).
constexpr std::uint32_t bz2_block_limit(unsigned level) noexcept { return 100000 * level - 19; }

// Follows an input stream fed in pieces of any size and reports the input
// offsets at which libbz2 starts a new block.  Every block of input between
// two reported offsets, compressed as a stream of its own by libbz2, gives
// exactly the block that libbz2 writes for it inside the whole stream.
class bz2_block_cutter {
 public:
  static constexpr std::uint32_t kBlockLimit = bz2_block_limit(9);

  // For block size level (1 .. 9).
  explicit bz2_block_cutter(unsigned level = 9) noexcept : limit_(bz2_block_limit(level)) {}

  // Takes the bytes of data in order until one starts a new block and
  // returns its index; returns size when none of them does.  The byte at the
  // returned index has been taken too (as the first byte of the new block):
  // continue with data + index + 1.
  std::size_t find_cut(const std::uint8_t* data, std::size_t size) noexcept;

  // Bytes of the block that the data since the last cut makes, at most.
  std::uint32_t coded_bound() const noexcept {
    return coded_ + (run_length_ < 4 ? run_length_ : 5);
  }

 private:
  std::uint32_t limit_;
  std::uint32_t coded_ = 0;       // bytes in the block so far
  std::uint32_t run_byte_ = 256;  // the pending run's byte; 256: none yet
  std::uint32_t run_length_ = 0;
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BLOCK_CUTTER_H
