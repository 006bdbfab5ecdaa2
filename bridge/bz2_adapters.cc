// bzip2 adapters: the engines' byte sink and byte source on bzip2 file
// streams, and the owners that release the handles on every path.
#include "bridge/bz2_adapters.h"

#include <cerrno>
#include <cstdio>

namespace packdiff {

std::int32_t bz2_sink_write(bsdiff_sink* sink, const void* data, std::int32_t length) noexcept {
  int status = BZ_OK;
  // BZ2_bzWrite takes a non-const buffer but only reads it.
  BZ2_bzWrite(&status, static_cast<BZFILE*>(sink->context), const_cast<void*>(data), length);
  return status == BZ_OK || status == BZ_STREAM_END ? 0 : -1;
}

int bz2_source_read(bspatch_source* source, void* buffer, std::int32_t length) noexcept {
  int status = BZ_OK;
  // The status is not examined: the end of the stream reached with exactly
  // the last requested byte is a success, any shortfall a failure.
  const int got = BZ2_bzRead(&status, static_cast<BZFILE*>(source->context), buffer, length);
  return got == length ? 0 : -1;
}

int bz2_state_source_read(bspatch_source* source, void* buffer, std::int32_t length) noexcept {
  auto* state = static_cast<bz2_read_state*>(source->context);
  int status = BZ_OK;
  const int got = BZ2_bzRead(&status, state->handle, buffer, length);
  if (got == length) return 0;
  if (state->status == BZ_OK || state->status == BZ_STREAM_END) state->status = status;
  return -1;
}

int bz2_read_errno(int status) noexcept {
  switch (status) {
    case BZ_MEM_ERROR:
      return ENOMEM;
    case BZ_IO_ERROR:
      return EIO;
    default:
      return EINVAL;
  }
}

bz2_reader::~bz2_reader() {
  int status = BZ_OK;
  if (handle_ != nullptr) BZ2_bzReadClose(&status, handle_);
}

bz2_writer::~bz2_writer() {
  if (handle_ != nullptr) abandon();
}

bool bz2_writer::finish() noexcept {
  int status = BZ_OK;
  BZ2_bzWriteClose(&status, handle_, 0, nullptr, nullptr);
  if (status == BZ_OK) {
    handle_ = nullptr;
    return true;
  }
  // On an I/O error libbz2 returns before releasing the handle; release it
  // now without writing anything more.
  abandon();
  return false;
}

void bz2_writer::abandon() noexcept {
  // Abandoning returns early, leaking the handle, while the stream's error
  // flag is set; clear it first.  The caller has already recorded the error.
  std::clearerr(stream_);
  int status = BZ_OK;
  BZ2_bzWriteClose(&status, handle_, 1, nullptr, nullptr);
  handle_ = nullptr;
}

}  // namespace packdiff
