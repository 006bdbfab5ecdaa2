// The bounded-memory apply road: header, mapped old file, the new file's
// descriptor, and the body's records into bspatch_stream, through the
// caller's decoder or libbz2's stream.
#include "bridge/streaming_apply.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/bz2_adapters.h"
#include "bridge/failure_mark.h"
#include "bridge/mapped_file.h"
#include "bridge/opened_body.h"
#include "bridge/patch_files.h"
#include "bridge/patch_input.h"
#include "bridge/replacing_output.h"
#include "bridge/whole_file.h"
#include "common/owners.h"
#include "format/patch_format.h"
#include "format/patch_header.h"
#include "packdiff.h"

namespace packdiff {
namespace {

constexpr auto kGather = static_cast<std::size_t>(kWriteBuffer);

// bspatch_stream's sink on a descriptor: the bytes are gathered in a buffer
// and written in large pieces; keeps the errno of a failed write.
struct descriptor_sink {
  bspatch_sink sink;
  int fd;
  std::uint8_t* buffer;
  std::size_t held = 0;
  std::int64_t written = 0;  // bytes handed on, the held ones included
  std::int64_t total = 0;
  const progress_observer* progress = nullptr;
  const output_observer* observer = nullptr;
  write_back* ahead = nullptr;  // where the output is flushed once complete
  bool failed = false;
  int error = 0;

  bool flush() noexcept {
    if (held == 0) return true;
    if (observer != nullptr)
      observer->bytes(observer->context, buffer, static_cast<std::int64_t>(held));
    const bool ok = write_fully(fd, buffer, static_cast<std::int64_t>(held), &error);
    if (ok && ahead != nullptr) ahead->wrote(fd, static_cast<std::int64_t>(held));
    held = 0;
    if (!ok) failed = true;
    return ok;
  }
};

int descriptor_sink_write(bspatch_sink* sink, const void* data, std::int32_t length) noexcept {
  auto* self = static_cast<descriptor_sink*>(sink->context);
  if (self->failed || length < 0) return -1;
  auto* from = static_cast<const std::uint8_t*>(data);
  auto left = static_cast<std::size_t>(length);
  while (left > 0) {
    // A piece of a buffer's size or more goes out as it is, without a copy,
    // once the bytes gathered before it are out.
    if (self->held == 0 && left >= kGather) {
      if (self->observer != nullptr)
        self->observer->bytes(self->observer->context, from, static_cast<std::int64_t>(left));
      if (!write_fully(self->fd, from, static_cast<std::int64_t>(left), &self->error)) {
        self->failed = true;
        return -1;
      }
      if (self->ahead != nullptr) self->ahead->wrote(self->fd, static_cast<std::int64_t>(left));
      break;
    }
    const std::size_t room = kGather - self->held;
    const std::size_t step = left < room ? left : room;
    std::memcpy(self->buffer + self->held, from, step);
    self->held += step;
    from += step;
    left -= step;
    if (self->held == kGather && !self->flush()) return -1;
  }
  self->written += length;
  if (self->progress != nullptr) {
    self->progress->report(self->progress->context, self->written, self->total);
  }
  return 0;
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
// be read, or the output is no regular file, the writes find out instead.
// regular: fd is known to be a regular file.
bool room_for(int fd, bool regular, std::int64_t size, failure_mark* mark) noexcept {
  struct stat st {};
  struct statvfs fs {};
  if (size <= 0 || (!regular && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) ||
      ::fstatvfs(fd, &fs) != 0) {
    return true;
  }
  const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  if (static_cast<std::uint64_t>(size) <= free_bytes) return true;
  mark->set(bridge_step::reserve_output, ENOSPC);
  return false;
}

// One reading of the body into the sink; the step of a failure in mark.
bool stream_body(const mapped_file& old_file, std::int64_t new_size, bspatch_source* source,
                 descriptor_sink* sink, std::uint8_t* window) noexcept {
  return bspatch_stream(old_file.data(), old_file.size(), new_size, source, &sink->sink, window,
                        kStreamWindow) == 0 &&
         sink->flush();
}

bool stream_serially(std::FILE* stream, const mapped_file& old_file, std::int64_t new_size,
                     descriptor_sink* sink, std::uint8_t* window, failure_mark* mark) noexcept {
  const bz2_reader decompressor = open_serial_reader(stream, mark);
  if (decompressor.get() == nullptr) return false;
  bz2_read_state reading{decompressor.get()};
  bspatch_source source{&reading, bz2_state_source_read};
  if (stream_body(old_file, new_size, &source, sink, window)) return true;
  if (sink->failed) {
    mark->set(bridge_step::write_output, sink->error);
  } else {
    mark->set(bridge_step::apply_records, bz2_read_errno(reading.status));
  }
  return false;
}

// The output emptied again for a second reading of the body.
bool restart_output(descriptor_sink* sink, off_t start, const streaming_options& options,
                    failure_mark* mark) noexcept {
  if (::ftruncate(sink->fd, start) != 0 || ::lseek(sink->fd, start, SEEK_SET) != start) {
    mark->set_errno(bridge_step::truncate_output);
    return false;
  }
  sink->held = 0;
  sink->written = 0;
  if (sink->ahead != nullptr) sink->ahead->restart(start);
  if (options.written != nullptr) options.written->restart(options.written->context);
  if (options.progress != nullptr && options.progress->rereading != nullptr) {
    options.progress->rereading(options.progress->context);
  }
  return true;
}

// Through the caller's decoder where the output can be emptied again; where
// its bytes cannot stand, serially over the same body again.
bool stream_with(const body_decoder& decoder, std::FILE* stream, const mapped_file& old_file,
                 std::int64_t new_size, descriptor_sink* sink, std::uint8_t* window,
                 const streaming_options& options, failure_mark* mark) noexcept {
  struct stat st {};
  const off_t start = ::lseek(sink->fd, 0, SEEK_CUR);
  if (start < 0 || ::fstat(sink->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return stream_serially(stream, old_file, new_size, sink, window, mark);
  }
  const opened_body body(decoder, stream);
  if (!body.is_open() && errno == ESPIPE) {
    return stream_serially(stream, old_file, new_size, sink, window, mark);
  }
  if (!body.is_open()) {
    mark->set(bridge_step::open_decompressor, errno != 0 ? errno : ENOMEM);
    return false;
  }
  bspatch_source source = body.source();
  if (stream_body(old_file, new_size, &source, sink, window) && body.verified()) return true;
  if (sink->failed) {
    mark->set(bridge_step::write_output, sink->error);
    return false;
  }
  std::FILE* const serial = body.serial_stream();
  if (serial == nullptr) {
    mark->set(bridge_step::open_decompressor, errno != 0 ? errno : ENOMEM);
    return false;
  }
  return restart_output(sink, start, options, mark) &&
         stream_serially(serial, old_file, new_size, sink, window, mark);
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
  unique_file patch = open_patch_input(
      patch_path, options.patch_input,
      options.patch_input != nullptr ? file_access::looped : file_access::single_call, &mark);
  if (!patch) return mark.status();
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
  if (options.images != nullptr &&
      !options.images->check(options.images->context, image_role::old_file, old_file.data(),
                             old_file.size())) {
    mark.set(bridge_step::check_old, 0);
    return mark.status();
  }
  heap_block window{static_cast<std::uint8_t*>(std::malloc(std::size_t{kStreamWindow} + kGather))};
  if (!window) {
    mark.set(bridge_step::alloc_window, ENOMEM);
    return mark.status();
  }

  replacing_output out;
  unique_fd given;
  int fd = -1;
  if (options.output != nullptr) {
    given = unique_fd{options.output->open(options.output->context)};
    if (!given.valid()) {
      mark.set_errno(bridge_step::create_output);
      return mark.status();
    }
    fd = given.get();
  } else {
    const replace_mode mode =
        options.keep_existing ? replace_mode::no_replace : replace_mode::replace;
    if (!out.open(new_path, mode, &mark)) return mark.status();
    fd = out.fd();
  }
  if (!room_for(fd, options.output == nullptr, new_size, &mark)) return mark.status();

  descriptor_sink sink{{nullptr, descriptor_sink_write}, fd, window.get() + kStreamWindow};
  sink.sink.context = &sink;
  sink.total = new_size;
  sink.progress = options.progress;
  sink.observer = options.written;
  write_back ahead;
  if (options.output == nullptr || options.output_flushed) sink.ahead = &ahead;
  const bool streamed =
      options.decoder != nullptr
          ? stream_with(*options.decoder, patch.get(), old_file, new_size, &sink, window.get(),
                        options, &mark)
          : stream_serially(patch.get(), old_file, new_size, &sink, window.get(), &mark);
  if (!streamed) return mark.status();
  patch.reset();
  if (options.written != nullptr && !options.written->complete(options.written->context)) {
    mark.set(bridge_step::check_image, 0);
    return mark.status();
  }
  if (options.output != nullptr) {
    if (!given.close()) mark.set_errno(bridge_step::close_output);
  } else {
    out.commit(&mark);
  }
  return mark.status();
}

}  // namespace packdiff
