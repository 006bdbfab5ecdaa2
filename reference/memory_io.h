// In-memory byte sources and sinks for the engines' callback records, with
// request logs and failure injection.
#ifndef PACKDIFF_REFERENCE_MEMORY_IO_H
#define PACKDIFF_REFERENCE_MEMORY_IO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packdiff.h"

namespace packdiff::reference {

// A bspatch_source over a byte vector.  Logs every request's length; fails
// request number fail_at (1-based; 0 never) and any request past the end.
struct memory_source {
  bspatch_source source{};
  std::vector<std::uint8_t> bytes;
  std::size_t offset = 0;
  std::size_t fail_at = 0;
  std::vector<std::int32_t> requests;

  explicit memory_source(std::vector<std::uint8_t> stream, std::size_t fail_on = 0);
  memory_source(const memory_source&) = delete;
  memory_source& operator=(const memory_source&) = delete;
};

// A bsdiff_sink that keeps everything written, logs alloc, dealloc and write
// calls, and can fail an alloc or a write on demand.
struct recording_sink {
  bsdiff_sink sink{};
  std::vector<std::uint8_t> bytes;
  std::vector<std::int32_t> writes;  // length of each write call
  std::size_t fail_alloc_at = 0;     // 1-based alloc call to fail; 0 never
  std::size_t fail_write_at = 0;     // 1-based write call to answer with write_failure
  std::int32_t write_failure = -1;

  recording_sink();
  recording_sink(const recording_sink&) = delete;
  recording_sink& operator=(const recording_sink&) = delete;
  ~recording_sink();

  // Every alloc request in order, and the index (into allocs) of each block
  // released, in order.  A failed alloc is logged with block_of = null.
  std::vector<std::size_t> allocs;
  std::vector<void*> blocks;
  std::vector<std::size_t> deallocs;
  bool all_released() const;
};

// bsdiff into a vector; returns bsdiff's result.
int make_records(const std::vector<std::uint8_t>& old_data,
                 const std::vector<std::uint8_t>& new_data, std::vector<std::uint8_t>* out);

// bspatch from a vector; returns bspatch's result.
int apply_records(const std::vector<std::uint8_t>& old_data, std::int64_t new_size,
                  const std::vector<std::uint8_t>& records, std::vector<std::uint8_t>* out);

std::vector<std::uint8_t> bytes_of(const char* text);

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_MEMORY_IO_H
