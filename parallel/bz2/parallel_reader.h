// A bzip2 decompressor that decodes blocks on several threads and either
// proves that it delivered exactly what libbz2's serial reader delivers, or
// says it is in doubt.
#ifndef PACKDIFF_PARALLEL_BZ2_PARALLEL_READER_H
#define PACKDIFF_PARALLEL_BZ2_PARALLEL_READER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "parallel/bz2/block_decoder.h"
#include "parallel/bz2/block_scan.h"
#include "parallel/threads/pod_buffer.h"
#include "parallel/threads/thread_group.h"

namespace packdiff {

// Reads the decompressed bytes of stream[0 .. size-1], a bzip2 stream of
// block size level (9 as the patch body holds it; tests lower it), in order.
// A stream whose header names another block size is doubted.  The caller keeps the
// stream alive and unchanged for the reader's lifetime.
//
// Result: when every read() returned true and finish() returned true, the
// bytes delivered are exactly those that BZ2_bzRead calls of the same sizes
// deliver on the same stream, and each of those calls succeeds.  Any false
// means doubt, not failure: the caller must then redo the whole job with the
// serial reader, which decides.  Doubt is sticky.  Bytes after the end of the
// stream (trailing bytes, a second stream) are never looked at, as the serial
// reader never looks at them either.
//
// Threads: with threads >= 2 that many workers decode blocks ahead of the
// reads, at most threads + 2 blocks at once (so memory stays a few blocks'
// worth, never the whole output); with threads <= 1, or when no thread can
// be started, blocks are decoded on the caller's thread as reads need them.
// The blocks are decoded by bz2_block_decoder, never by libbz2.
// The destructor stops and joins every worker.
class bz2_parallel_reader {
 public:
  bz2_parallel_reader(const std::uint8_t* stream, std::size_t size, unsigned threads,
                      unsigned level = 9) noexcept;
  bz2_parallel_reader(const bz2_parallel_reader&) = delete;
  bz2_parallel_reader& operator=(const bz2_parallel_reader&) = delete;
  ~bz2_parallel_reader();

  // The next size bytes into buffer (which may be null when size is 0).
  // False (doubt) when the stream does not hold them or anything about it
  // is not verified.
  bool read(void* buffer, std::size_t size) noexcept;
  // Decodes and checks every block not yet read, the end magic and the
  // combined CRC.  True only when nothing was ever in doubt.
  bool finish() noexcept;

  bool in_doubt() const noexcept { return doubt_; }
  unsigned worker_threads() const noexcept { return workers_.size(); }

 private:
  struct piece_slot;

  static void work(void* self) noexcept;
  void work_loop() noexcept;
  bool decode_piece(std::size_t piece, piece_slot* slot, bz2_block_decoder* decoder) const noexcept;
  bool take_next(std::uint8_t* to, std::size_t room, std::size_t* placed) noexcept;
  void note_end(std::uint64_t bit, std::size_t blocks) noexcept;
  bool take_piece() noexcept;
  void release_piece() noexcept;
  bool doubt() noexcept;
  void stop_workers() noexcept;

  const std::uint8_t* stream_;
  std::size_t size_;
  unsigned level_;
  bz2_magic_hits hits_;
  std::size_t pieces_ = 0;     // blocks before the end magic (SIZE_MAX: not yet known)
  std::uint64_t end_bit_ = 0;  // where the end magic starts
  // With one thread: no scan, each block decoded where the last one ended.
  bool sequential_ = false;
  std::uint64_t next_bit_ = 0;
  bz2_block_decoder own_decoder_;  // the caller's thread's
  std::unique_ptr<piece_slot[]> slots_;
  std::size_t window_ = 0;
  bool doubt_ = false;
  bool finished_ = false;

  // The consumer's place: piece current_, offset_ bytes of it delivered.
  std::size_t current_ = 0;
  piece_slot* held_ = nullptr;
  std::size_t offset_ = 0;
  std::uint32_t combined_crc_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::size_t next_claim_ = 0;  // the next piece a worker takes
  std::size_t released_ = 0;    // pieces the consumer is done with
  bool stopping_ = false;
  thread_group workers_;
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_PARALLEL_READER_H
