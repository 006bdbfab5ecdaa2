// Mapping a whole input file read-only.
#include "bridge/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "common/owners.h"

namespace packdiff {

mapped_file::~mapped_file() {
  // A nonzero size_ is the only sign that a mapping exists, because map() sets it only after mmap
  // succeeded.
  if (size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
}

// Call this at most once per object: a second success would overwrite data_ and size_, and the
// first mapping would never be unmapped.
bool mapped_file::map(const char* path, const input_steps& steps, std::int64_t max_size,
                      failure_mark* mark) noexcept {
  // Without waiting: a FIFO or a device is refused as not regular, never
  // waited for in open.
  unique_fd fd{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd.valid()) {
    mark->set_errno(steps.open);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    mark->set_errno(steps.measure);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    mark->set(steps.not_regular, S_ISDIR(st.st_mode) ? EISDIR : 0);
    return false;
  }
  const auto size = static_cast<std::int64_t>(st.st_size);
  // Where size_t has 32 bits, the cast for mmap would turn a 5 GiB length into 1 GiB, so such a
  // size is refused first.
  if (size > max_size || static_cast<std::uint64_t>(size) > SIZE_MAX) {
    mark->set(steps.too_large, EFBIG);
    return false;
  }
  // mmap rejects a zero length with EINVAL, so an empty file skips it and still succeeds, with
  // data_ null.
  if (size > 0) {
    void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) {
      mark->set_errno(bridge_step::map_old);
      return false;
    }
    data_ = static_cast<const std::uint8_t*>(at);
    size_ = size;
  }
  // The mapping stays usable here, so callers must look at the mark even when the result is true.
  if (!fd.close()) mark->set_errno(steps.close);
  return true;
}

}  // namespace packdiff
