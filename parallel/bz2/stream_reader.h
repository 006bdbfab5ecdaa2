// A bzip2 decompressor that reads its stream as the bytes are asked for,
// within a bounded window, and either proves that it delivered what libbz2's
// serial reader delivers or says it is in doubt.
#ifndef PACKDIFF_PARALLEL_BZ2_STREAM_READER_H
#define PACKDIFF_PARALLEL_BZ2_STREAM_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "parallel/bz2/block_decoder.h"
#include "parallel/threads/pod_buffer.h"

namespace packdiff {

// Reads the decompressed bytes of the bzip2 stream (block size 9, as the
// patch body holds it) that starts at the position of in, in order.  The
// compressed bytes pass through a window of kWindow bytes: at most that far
// past the start of the block being decoded is ever read from in, so a
// stream followed by any amount of other bytes, or by an endless pipe, costs
// no more than the window.
//
// Result: when every read() returned true and stop_is_clean() returns true,
// the bytes delivered are exactly those that BZ2_bzRead calls of the same
// sizes deliver on the same stream, and each of those calls succeeds.  Any
// false means doubt, not failure: the caller must then redo the whole job
// with the serial reader, which decides.  Doubt is sticky.  Nothing is
// decoded past the block the last read() ended in.
//
// Memory: the window and one block decoder's work space, whatever the size
// of the stream or of its blocks' expansion.  No thread, no lock.
class bz2_stream_reader {
 public:
  static constexpr std::size_t kWindow = std::size_t{3} << 20;
  // Refilled when fewer bytes than this lie ahead of a block's start: the
  // most that a block may take; a longer one is doubt.
  static constexpr std::size_t kAhead = std::size_t{2} << 20;

  explicit bz2_stream_reader(std::FILE* in) noexcept : in_(in) {}
  bz2_stream_reader(const bz2_stream_reader&) = delete;
  bz2_stream_reader& operator=(const bz2_stream_reader&) = delete;

  // The next size bytes into buffer (which may be null when size is 0).
  // False (doubt) when the stream does not hold them as verified blocks.
  bool read(void* buffer, std::size_t size) noexcept;

  // Whether libbz2's reader, having delivered the same bytes, would have
  // succeeded in every call: true inside a block (libbz2 checks a block's
  // CRC only once it has delivered all of it), or at a block's end where the
  // end magic follows with the combined CRC of the blocks; false (doubt)
  // elsewhere, since at a block's end libbz2 goes on parsing whatever its
  // input buffer holds.
  bool stop_is_clean() noexcept;

  bool in_doubt() const noexcept { return doubt_; }

 private:
  bool doubt() noexcept;
  bool fill(std::uint64_t bit) noexcept;
  bool start_block() noexcept;

  std::FILE* in_;
  byte_buffer window_;      // stream bytes from byte base_ on
  std::uint64_t base_ = 0;  // the stream offset of window_[0]
  bool at_end_ = false;     // in has no more bytes
  bool started_ = false;    // the header was read
  bool holding_ = false;    // a block is being delivered
  bool doubt_ = false;
  std::uint64_t next_bit_ = 0;  // where the block after the held one starts
  std::uint32_t combined_crc_ = 0;
  bz2_block_decoder decoder_;
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_STREAM_READER_H
