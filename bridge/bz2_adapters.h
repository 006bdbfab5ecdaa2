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

// A bzip2 read handle and what went wrong on it: the read callback below
// keeps the status of the first BZ2_bzRead that fell short.
struct bz2_read_state {
  BZFILE* handle;
  int status = BZ_OK;
};

// bspatch_source::read over a bz2_read_state held in source->context: as
// bz2_source_read, and a shortfall's status stays in the state, so that the
// caller can tell no memory and a failed read from a damaged body.
int bz2_state_source_read(bspatch_source* source, void* buffer, std::int32_t length) noexcept;

// The errno that a shortfall's status stands for: ENOMEM for no memory,
// EIO for a failed read, EINVAL for a damaged, short or malformed body.
int bz2_read_errno(int status) noexcept;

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
