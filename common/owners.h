// Owners for descriptors, FILE streams and heap blocks: each releases what
// it holds on every path.
#ifndef PACKDIFF_COMMON_OWNERS_H
#define PACKDIFF_COMMON_OWNERS_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace packdiff {

// A move-only descriptor owner.  release_close() closes explicitly and
// reports the result; the destructor closes whatever is still open.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes the descriptor; false (with errno set) when close() failed.
  bool close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) != -1;
  }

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

}  // namespace packdiff

#endif  // PACKDIFF_COMMON_OWNERS_H
