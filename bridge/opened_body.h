// A patch body held open by a body decoder (patch_files.h), for the bridge's
// two apply roads.
#ifndef PACKDIFF_BRIDGE_OPENED_BODY_H
#define PACKDIFF_BRIDGE_OPENED_BODY_H

#include <bzlib.h>

#include <cerrno>
#include <cstdio>

#include "bridge/bz2_adapters.h"
#include "bridge/failure_mark.h"
#include "bridge/patch_files.h"
#include "packdiff.h"

namespace packdiff {

// One body opened by a decoder, released when it goes: both apply roads read,
// verify and fall back to the serial reading through it.
class opened_body {
 public:
  // Leaves errno as open() set it, ESPIPE included, when there is no handle.
  opened_body(const body_decoder& decoder, void* stream) noexcept : decoder_(decoder) {
    errno = 0;
    handle_ = decoder.open(decoder.context, stream);
  }
  ~opened_body() {
    if (handle_ != nullptr) decoder_.close(decoder_.context, handle_);
  }
  opened_body(const opened_body&) = delete;
  opened_body& operator=(const opened_body&) = delete;

  bool is_open() const noexcept { return handle_ != nullptr; }
  bspatch_source source() const noexcept { return bspatch_source{handle_, decoder_.read}; }
  bool verified() const noexcept { return decoder_.verified(decoder_.context, handle_); }
  // The body from its start for libbz2, owned by this body; null with errno set.
  std::FILE* serial_stream() const noexcept {
    errno = 0;
    return static_cast<std::FILE*>(decoder_.serial_stream(decoder_.context, handle_));
  }

 private:
  const body_decoder& decoder_;
  void* handle_ = nullptr;
};

// libbz2's reader over stream from where it stands, for the serial reading
// of a body; without one (null), the step and its errno in mark.
inline bz2_reader open_serial_reader(std::FILE* stream, failure_mark* mark) noexcept {
  int status = BZ_OK;
  BZFILE* handle = BZ2_bzReadOpen(&status, stream, 0, 0, nullptr, 0);
  if (handle == nullptr) {
    mark->set(bridge_step::open_decompressor, status == BZ_MEM_ERROR ? ENOMEM : EIO);
  }
  return bz2_reader{handle};
}

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_OPENED_BODY_H
