// Where libbz2's compressor (fed through BZ2_bzWrite) starts each block,
// found by following its first run-length coding, and each block's bytes as
// that coding leaves them.
#ifndef PACKDIFF_PARALLEL_BZ2_BLOCK_CUTTER_H
#define PACKDIFF_PARALLEL_BZ2_BLOCK_CUTTER_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

// The largest coded block libbz2 fills before compressing it, for block size
// level (1 .. 9, the header digit; the patch body uses 9).
constexpr std::uint32_t bz2_block_limit(unsigned level) noexcept { return 100000 * level - 19; }

// The room a coded block takes at most: it is written on while below the
// limit, a run of at most five coded bytes at a time.
constexpr std::uint32_t bz2_block_room(unsigned level) noexcept {
  return bz2_block_limit(level) + 5;
}

// Follows an input stream fed in pieces of any size, reports the input
// offsets at which libbz2 starts a new block, and writes each block's
// run-coded bytes (four equal bytes and a count byte for a run of 4 to 255,
// a shorter run as itself) as libbz2 holds them before its block sort.
// Every block of input between two reported offsets, compressed as a stream
// of its own by libbz2, gives exactly the block that libbz2 writes for it
// inside the whole stream, and its coded bytes are the ones written here.
class bz2_block_cutter {
 public:
  static constexpr std::uint32_t kBlockLimit = bz2_block_limit(9);

  // For block size level (1 .. 9).
  explicit bz2_block_cutter(unsigned level = 9) noexcept : limit_(bz2_block_limit(level)) {}

  // Takes the bytes of data in order until one starts a new block and
  // returns its index; returns size when none of them does.  The byte at the
  // returned index has been taken too (as the first byte of the new block):
  // continue with data + index + 1.  The runs that end meanwhile are written
  // into block, which has bz2_block_room(level) bytes, after the block's
  // bytes written by the calls before (the same block must be passed until
  // a cut; the next block starts empty).  After a cut, cut_size() is the
  // coded size of the block it ended.
  std::size_t find_cut(const std::uint8_t* data, std::size_t size, std::uint8_t* block) noexcept;
  std::uint32_t cut_size() const noexcept { return cut_size_; }

  // Writes the pending run into block and ends it, as libbz2 does when the
  // stream is closed: the block's coded size, 0 when no byte was taken since
  // the last cut.  The cutter then starts afresh.
  std::uint32_t finish(std::uint8_t* block) noexcept;

 private:
  std::uint32_t limit_;
  std::uint32_t coded_ = 0;       // bytes in the block so far
  std::uint32_t run_byte_ = 256;  // the pending run's byte; 256: none yet
  std::uint32_t run_length_ = 0;
  std::uint32_t cut_size_ = 0;
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BLOCK_CUTTER_H
