// A bzip2 compressor that uses several threads and writes exactly the bytes
// of libbz2's own single-threaded stream.
#ifndef PACKDIFF_PARALLEL_BZ2_PARALLEL_WRITER_H
#define PACKDIFF_PARALLEL_BZ2_PARALLEL_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "parallel/bz2/bit_writer.h"
#include "parallel/bz2/block_cutter.h"
#include "parallel/threads/pod_buffer.h"
#include "parallel/threads/thread_group.h"

namespace packdiff {

// Where the compressed bytes go, in order: write returns true when it took
// all size bytes.
struct bz2_byte_sink {
  void* context;
  bool (*write)(void* context, const std::uint8_t* data, std::size_t size) noexcept;
};

// Compresses a byte stream fed in pieces into the stream that
// BZ2_bzWriteOpen(block size level, verbosity 0, work factor 0), BZ2_bzWrite
// of the same bytes and BZ2_bzWriteClose (not abandoned) would write, byte
// for byte, whatever the thread count and however the input is split into
// write() calls.  level is 1 .. 9 (out of range: every call fails); the
// patch body uses 9, tests lower it to reach several blocks with less.
//
// Threads: with threads >= 2 that many workers compress blocks while the
// caller's thread cuts the input and writes the output; at most 2 blocks
// per worker are held at once.  With threads <= 1, or when no thread can be
// started, everything runs on the caller's thread.  finish() starts more
// workers, up to closing_threads in all and one per block that can be
// held, for the blocks still to code: a caller whose own memory is freed
// by then (the diff's, once its records are written) lets more coders
// work on the last blocks than beside it.  The sink is called only from
// the thread that calls write() and finish().
//
// Errors: the first failure (the sink refusing bytes, the heap refusing
// memory, libbz2 failing) is kept; every later write() and finish() returns
// false and nothing more reaches the sink.  The destructor stops and joins
// every worker whatever state the object is in.
class bz2_parallel_writer {
 public:
  bz2_parallel_writer(unsigned threads, bz2_byte_sink sink, unsigned level = 9,
                      unsigned closing_threads = 0) noexcept;
  bz2_parallel_writer(const bz2_parallel_writer&) = delete;
  bz2_parallel_writer& operator=(const bz2_parallel_writer&) = delete;
  ~bz2_parallel_writer();

  // Takes size bytes of input (data may be null when size is 0).
  bool write(const void* data, std::size_t size) noexcept;
  // Compresses what is left and writes the end of the stream; true when
  // the whole stream reached the sink.  Call once; afterwards write() fails.
  bool finish() noexcept;

  bool failed() const noexcept { return failed_; }
  // Worker threads running (0 when everything runs on the caller's thread).
  unsigned worker_threads() const noexcept { return workers_.size() + closing_workers_.size(); }

 private:
  struct segment;

  static void work(void* self) noexcept;
  void work_loop() noexcept;
  bool start_segment() noexcept;
  bool submit_segment() noexcept;
  bool emit_oldest(bool wait) noexcept;
  bool flush_to_sink() noexcept;
  bool fail() noexcept;
  void stop_workers() noexcept;

  bz2_byte_sink sink_;
  unsigned level_;
  unsigned closing_threads_;
  std::unique_ptr<segment[]> slots_;
  std::size_t window_ = 0;
  segment* filling_ = nullptr;
  bz2_block_cutter cutter_;
  bz2_bit_writer bits_;
  std::uint32_t combined_crc_ = 0;
  bool failed_ = false;
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::uint64_t submitted_ = 0;  // segments handed to the workers
  std::uint64_t taken_ = 0;      // segments a worker has started on
  std::uint64_t emitted_ = 0;    // segments spliced into the output
  bool stopping_ = false;
  thread_group workers_;
  thread_group closing_workers_;  // those finish() adds
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_PARALLEL_WRITER_H
