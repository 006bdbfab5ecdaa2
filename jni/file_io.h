// Owners for descriptors, FILE streams and heap blocks, and whole-file input.
#ifndef PACKDIFF_JNI_FILE_IO_H
#define PACKDIFF_JNI_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "file_bridge.h"

namespace packdiff {

// A move-only descriptor owner.  release_close() closes explicitly and
// reports the result; the destructor closes whatever is still open.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes the descriptor; false (with errno set) when close() failed.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

struct file_closer {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

struct heap_freer {
  void operator()(void* block) const noexcept { std::free(block); }
};
using heap_block = std::unique_ptr<std::uint8_t[], heap_freer>;

// A file held whole in memory: size bytes, in a block of size + 1.
struct image {
  heap_block data;
  std::int64_t size = 0;
};

// The steps of reading one input, so that the old and the new file report
// their own names.
struct input_steps {
  bridge_step open, measure, alloc, rewind, read, close;
};
inline constexpr input_steps kOldInput{bridge_step::open_old,  bridge_step::measure_old,
                                       bridge_step::alloc_old, bridge_step::rewind_old,
                                       bridge_step::read_old,  bridge_step::close_old};
inline constexpr input_steps kNewInput{bridge_step::open_new,  bridge_step::measure_new,
                                       bridge_step::alloc_new, bridge_step::rewind_new,
                                       bridge_step::read_new,  bridge_step::close_new};

// Remembers the first failure of a call.
class failure_mark {
 public:
  void set(bridge_step step, int error) noexcept {
    if (status_.ok()) status_ = bridge_status{step, error};
  }
  void set_errno(bridge_step step) noexcept;
  bool failed() const noexcept { return !status_.ok(); }
  bridge_status status() const noexcept { return status_; }

 private:
  bridge_status status_;
};

// Opens path read-only, measures it by seeking to its end, allocates size + 1
// bytes, rewinds and reads it with one read() call, then closes it.  Any
// failure up to the read leaves out empty and returns false with the step in
// mark; a failed close only sets the mark and still returns true.
bool read_whole_file(const char* path, const input_steps& steps, image* out,
                     failure_mark* mark) noexcept;

// Asks the kernel to back the 2 MiB-aligned interior of a large heap block
// with huge pages: the suffix sort and the match search touch their arrays at
// random, and whole-file buffers are filled at once, so far fewer page faults
// and TLB misses are taken.  Only advice: nothing changes if it is refused.
void advise_huge_pages(void* block, std::size_t size) noexcept;

// malloc(size + 1), or null when size is negative or size + 1 does not fit
// size_t.
heap_block alloc_image_block(std::int64_t size) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_JNI_FILE_IO_H
