// Whole-file input and image blocks.
#include "bridge/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/huge_pages.h"

namespace packdiff {

heap_block alloc_image_block(std::int64_t size) noexcept {
  if (size < 0) return heap_block{};
  // size + 1 must fit size_t: on 32-bit targets this caps an image below 4 GiB.
  if (static_cast<std::uint64_t>(size) >= std::numeric_limits<std::size_t>::max()) {
    return heap_block{};
  }
  const auto bytes = static_cast<std::size_t>(size) + 1;
  heap_block block{static_cast<std::uint8_t*>(std::malloc(bytes))};
  advise_huge_pages(block.get(), bytes);
  return block;
}

namespace {

// One call's share of a looped transfer: below what Linux moves at once, and
// within ssize_t on 32-bit hosts.
constexpr std::int64_t kPiece = std::int64_t{1} << 30;

std::size_t piece_of(std::int64_t left) noexcept {
  return static_cast<std::size_t>(left < kPiece ? left : kPiece);
}

// Moves size bytes in calls of move(done, piece) (the ssize_t of read(),
// write() or pread() for bytes done .. done + piece - 1), looping over
// short transfers and EINTR.  A call that moves nothing without an error
// ends it with EIO: an input ended early, or an output that takes nothing,
// is not retried forever.
template <typename Move>
bool move_fully(std::int64_t size, int* error, Move move) noexcept {
  std::int64_t done = 0;
  while (done < size) {
    const ssize_t moved = move(done, piece_of(size - done));
    if (moved < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    if (moved == 0) {
      *error = EIO;
      return false;
    }
    done += moved;
  }
  return true;
}

}  // namespace

bool read_fully(int fd, std::uint8_t* data, std::int64_t size, int* error) noexcept {
  return move_fully(size, error, [&](std::int64_t done, std::size_t piece) {
    return ::read(fd, data + static_cast<std::size_t>(done), piece);
  });
}

bool pread_fully(int fd, std::uint8_t* data, std::int64_t size, std::int64_t offset,
                 int* error) noexcept {
  return move_fully(size, error, [&](std::int64_t done, std::size_t piece) {
    return ::pread(fd, data + static_cast<std::size_t>(done), piece,
                   static_cast<off_t>(offset + done));
  });
}

bool write_fully(int fd, const std::uint8_t* data, std::int64_t size, int* error) noexcept {
  return move_fully(size, error, [&](std::int64_t done, std::size_t piece) {
    return ::write(fd, data + static_cast<std::size_t>(done), piece);
  });
}

unique_fd open_stream_input(const char* path) noexcept {
  // A FIFO opened without waiting and then opened again could miss a writer
  // that came and went between the two opens; it is opened once, blocking.
  struct stat st {};
  const bool fifo = ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
  unique_fd fd{::open(path, O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK))};
  if (fd.valid() && !fifo) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags != -1) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

bool read_whole_file(const char* path, const input_steps& steps, file_access access,
                     std::int64_t max_size, image* out, failure_mark* mark,
                     const image_filler* filler) noexcept {
  const bool looped = access == file_access::looped;
  unique_fd fd{looped ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0)
                      : ::open(path, O_RDONLY, 0)};
  if (!fd.valid()) {
    mark->set_errno(steps.open);
    return false;
  }
  if (looped) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      mark->set_errno(steps.measure);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      mark->set(steps.open, EISDIR);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      mark->set(steps.not_regular, 0);
      return false;
    }
  }
  // off_t is the platform's file offset: 32 bits on 32-bit Android, where a
  // file of 2 GiB or more cannot be measured and fails here.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end == -1) {
    mark->set_errno(steps.measure);
    return false;
  }
  const auto size = static_cast<std::int64_t>(end);
  if (size > max_size || (!looped && size > kMaxSingleTransfer)) {
    mark->set(steps.too_large, EFBIG);
    return false;
  }
  heap_block block = alloc_image_block(size);
  if (!block) {
    mark->set(steps.alloc, ENOMEM);
    return false;
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    mark->set_errno(steps.rewind);
    return false;
  }
  if (looped) {
    int error = 0;
    const bool filled = filler != nullptr
                            ? filler->fill(filler->context, fd.get(), block.get(), size, &error)
                            : read_fully(fd.get(), block.get(), size, &error);
    if (!filled) {
      mark->set(steps.read, error);
      return false;
    }
  } else {
    errno = 0;
    const ssize_t got = ::read(fd.get(), block.get(), static_cast<std::size_t>(size));
    if (static_cast<std::int64_t>(got) != size) {
      // A short read leaves errno at 0; report it as an I/O error.
      mark->set(steps.read, got < 0 ? errno : EIO);
      return false;
    }
  }
  if (!fd.close()) mark->set_errno(steps.close);
  out->data = std::move(block);
  out->size = size;
  return true;
}

}  // namespace packdiff
