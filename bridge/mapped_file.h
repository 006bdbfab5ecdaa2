// A file mapped read-only, for inputs that are read in place rather than
// copied into the heap.
#ifndef PACKDIFF_BRIDGE_MAPPED_FILE_H
#define PACKDIFF_BRIDGE_MAPPED_FILE_H

#include <cstddef>
#include <cstdint>

#include "bridge/failure_mark.h"
#include "bridge/whole_file.h"

namespace packdiff {

// Owns a read-only private mapping of a whole regular file.  An empty file
// is not mapped: data() then points at no byte and size() is 0.
class mapped_file {
 public:
  mapped_file() noexcept = default;
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file();

  // Opens path read-only, checks that it is a regular file, measures it with
  // fstat, maps it and closes the descriptor (the mapping keeps the file).
  // A failure up to the mapping returns false with the step in mark: the
  // steps' open, not_regular, measure, map_old; a size that this platform's
  // address space cannot hold, or above max_size, is refused at too_large
  // with EFBIG.  A failed
  // close only sets the mark (close) and returns true.
  //
  // The file must not shrink while it is mapped: reading a page beyond its
  // new end raises SIGBUS, as for any mapping.
  bool map(const char* path, const input_steps& steps, std::int64_t max_size,
           failure_mark* mark) noexcept;

  const std::uint8_t* data() const noexcept { return data_; }
  std::int64_t size() const noexcept { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::int64_t size_ = 0;
};

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_MAPPED_FILE_H
