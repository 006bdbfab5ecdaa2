// The bounded-memory apply road: header, mapped old file, replacing output,
// libbz2's stream into bspatch_stream.
#include "bridge/streaming_apply.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bridge/bz2_adapters.h"
#include "bridge/failure_mark.h"
#include "bridge/mapped_file.h"
#include "bridge/patch_files.h"
#include "bridge/replacing_output.h"
#include "bridge/whole_file.h"
#include "common/owners.h"
#include "format/patch_format.h"
#include "format/patch_header.h"
#include "packdiff.h"

namespace packdiff {
namespace {

// bspatch_stream's sink on a descriptor; keeps the errno of a failed write.
struct descriptor_sink {
  bspatch_sink sink;
  int fd;
  bool failed;
  int error;
};

int descriptor_sink_write(bspatch_sink* sink, const void* data, std::int32_t length) noexcept {
  auto* self = static_cast<descriptor_sink*>(sink->context);
  if (write_fully(self->fd, static_cast<const std::uint8_t*>(data), length, &self->error)) return 0;
  self->failed = true;
  return -1;
}

// The header of the patch stream, read with one fread as the in-memory road
// reads it: the new size, or -1 with the step in mark.
std::int64_t read_new_size(std::FILE* patch, failure_mark* mark) noexcept {
  std::uint8_t header[kHeaderSize];
  errno = 0;
  if (std::fread(header, 1, kHeaderSize, patch) != kHeaderSize) {
    mark->set(bridge_step::read_header, std::ferror(patch) ? errno : 0);
    return -1;
  }
  const header_check check = check_patch_header(header, kHeaderSize);
  if (check.problem == header_problem::wrong_magic) {
    mark->set(bridge_step::check_magic, 0);
    return -1;
  }
  if (check.problem == header_problem::negative_size) {
    mark->set(bridge_step::check_size, 0);
    return -1;
  }
  return check.new_size;
}

// Refuses a new file larger than the free space of its file system, so
// that a full disk fails before the body is decompressed.  Nothing is
// allocated ahead (a header may claim any size, and reserving it would fill
// the disk for everyone until the call fails); where the free space cannot
// be read, the writes find out instead.
bool room_for(int fd, std::int64_t size, failure_mark* mark) noexcept {
  struct statvfs fs {};
  if (size <= 0 || ::fstatvfs(fd, &fs) != 0) return true;
  const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  if (static_cast<std::uint64_t>(size) <= free_bytes) return true;
  mark->set(bridge_step::reserve_output, ENOSPC);
  return false;
}

}  // namespace

bridge_status apply_patch_streaming(const char* old_path, const char* new_path,
                                    const char* patch_path,
                                    const streaming_options& options) noexcept {
  failure_mark mark;
  if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
    mark.set(bridge_step::bad_argument, EINVAL);
    return mark.status();
  }
  unique_file patch{std::fopen(patch_path, "r")};
  if (!patch) {
    mark.set_errno(bridge_step::open_patch);
    return mark.status();
  }
  const std::int64_t new_size = read_new_size(patch.get(), &mark);
  if (new_size < 0) return mark.status();
  // A 32-bit host keeps the in-memory road's limits, for the new file and
  // the old: its file offsets and address space stop there.
  constexpr bool kNarrowHost = sizeof(void*) < 8;
  if (kNarrowHost && new_size > kMaxSingleTransfer) {
    mark.set(bridge_step::image_too_large, EFBIG);
    return mark.status();
  }

  mapped_file old_file;
  if (!old_file.map(old_path, kOldInput, kNarrowHost ? kMaxSingleTransfer : INT64_MAX, &mark) ||
      mark.failed()) {
    return mark.status();
  }
  heap_block window{static_cast<std::uint8_t*>(std::malloc(kStreamWindow))};
  if (!window) {
    mark.set(bridge_step::alloc_window, ENOMEM);
    return mark.status();
  }

  replacing_output out;
  const replace_mode mode =
      options.keep_existing ? replace_mode::no_replace : replace_mode::replace;
  if (!out.open(new_path, mode, &mark) || !room_for(out.fd(), new_size, &mark)) {
    return mark.status();
  }
  {
    int status = BZ_OK;
    bz2_reader decompressor{BZ2_bzReadOpen(&status, patch.get(), 0, 0, nullptr, 0)};
    if (decompressor.get() == nullptr) {
      mark.set(bridge_step::open_decompressor, status == BZ_MEM_ERROR ? ENOMEM : EIO);
      return mark.status();
    }
    bspatch_source source{decompressor.get(), bz2_source_read};
    descriptor_sink sink{{nullptr, descriptor_sink_write}, out.fd(), false, 0};
    sink.sink.context = &sink;
    if (bspatch_stream(old_file.data(), old_file.size(), new_size, &source, &sink.sink,
                       window.get(), kStreamWindow) != 0) {
      if (sink.failed) {
        mark.set(bridge_step::write_output, sink.error);
      } else {
        mark.set(bridge_step::apply_records, EINVAL);
      }
      return mark.status();
    }
  }
  patch.reset();
  out.commit(&mark);
  return mark.status();
}

}  // namespace packdiff
