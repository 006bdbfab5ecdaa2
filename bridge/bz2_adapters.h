// The engines' callback records on top of bzip2 file streams, and owners for
// the bzip2 handles.
#ifndef PACKDIFF_JNI_BZ2_ADAPTERS_H
#define PACKDIFF_JNI_BZ2_ADAPTERS_H

#include <bzlib.h>

#include <cstdint>
#include <cstdio>

#include "packdiff.h"

namespace packdiff {

// bsdiff_sink::write over a bzip2 write handle held in sink->context: passes
// every request to BZ2_bzWrite and returns 0 when its status is BZ_OK or
// BZ_STREAM_END, -1 otherwise.  Reads nothing of the sink but context.
std::int32_t bz2_sink_write(bsdiff_sink* sink, const void* data, std::int32_t length) noexcept;

// bspatch_source::read over a bzip2 read handle held in source->context:
// 0 when BZ2_bzRead delivered exactly length bytes, -1 otherwise.
int bz2_source_read(bspatch_source* source, void* buffer, std::int32_t length) noexcept;

// Owns a bzip2 read handle; closing it cannot fail in a way that matters.
class bz2_reader {
 public:
  explicit bz2_reader(BZFILE* handle) noexcept : handle_(handle) {}
  bz2_reader(const bz2_reader&) = delete;
  bz2_reader& operator=(const bz2_reader&) = delete;
  ~bz2_reader();
  BZFILE* get() const noexcept { return handle_; }

 private:
  BZFILE* handle_;
};

// Owns a bzip2 write handle.  finish() completes the stream and reports
// whether that worked; a handle never finished is abandoned on destruction.
class bz2_writer {
 public:
  explicit bz2_writer(BZFILE* handle, std::FILE* stream) noexcept
      : handle_(handle), stream_(stream) {}
  bz2_writer(const bz2_writer&) = delete;
  bz2_writer& operator=(const bz2_writer&) = delete;
  ~bz2_writer();
  BZFILE* get() const noexcept { return handle_; }
  // Writes the end of the stream (not abandoned).  The handle is released
  // whatever the outcome.
  bool finish() noexcept;

 private:
  void abandon() noexcept;
  BZFILE* handle_;
  std::FILE* stream_;
};

}  // namespace packdiff

#endif  // PACKDIFF_JNI_BZ2_ADAPTERS_H
