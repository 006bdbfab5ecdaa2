// Applying a patch file: check the header, read the old file whole, let
// bspatch pull the records through a bzip2 decompressing stream into the new
// image, and only then open the new file and write the image.
//
// Every failure before the new file is opened stops the call and leaves the
// new path untouched; a failed close of the old file and failures in writing
// the new file only set the failure mark.
#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "bridge/bz2_adapters.h"
#include "bridge/opened_body.h"
#include "bridge/patch_files.h"
#include "bridge/patch_input.h"
#include "bridge/stream_progress.h"
#include "bridge/whole_file.h"
#include "format/patch_format.h"
#include "format/patch_header.h"
#include "packdiff.h"

namespace packdiff {
namespace {

// With a progress observer the source's context is this record: it reads
// through the body's own source and follows the records as bspatch reads
// them.
struct progress_source {
  bspatch_source body;
  stream_progress progress;
};

int progress_source_read(bspatch_source* source, void* buffer, std::int32_t length) noexcept {
  auto* state = static_cast<progress_source*>(source->context);
  const int result = state->body.read(&state->body, buffer, length);
  if (result == 0) state->progress.pass(buffer, length);
  return result;
}

// bspatch over a body source, with progress when asked for.
bool apply_from(bspatch_source body, const image& old_image, image* new_image,
                const progress_observer* progress) noexcept {
  progress_source tracker{body, {progress, new_image->size}};
  bspatch_source source = body;
  if (progress != nullptr) {
    source.context = &tracker;
    source.read = progress_source_read;
  }
  return bspatch(old_image.data.get(), old_image.size, new_image->data.get(), new_image->size,
                 &source) == 0;
}

// Decompresses the body of stream (right behind the header: nothing was read
// ahead) through libbz2's file stream into new_image.
bool rebuild_serially(std::FILE* stream, const image& old_image, image* new_image,
                      const progress_observer* progress, failure_mark* mark) noexcept {
  const bz2_reader decompressor = open_serial_reader(stream, mark);
  if (decompressor.get() == nullptr) return false;
  bz2_read_state reading{decompressor.get()};
  if (!apply_from(bspatch_source{&reading, bz2_state_source_read}, old_image, new_image,
                  progress)) {
    mark->set(bridge_step::apply_records, bz2_read_errno(reading.status));
    return false;
  }
  return true;
}

// Through the caller's decoder; where its image cannot stand, serially over
// the same body again.
bool rebuild_with(const body_decoder& decoder, std::FILE* stream, const image& old_image,
                  image* new_image, const progress_observer* progress,
                  failure_mark* mark) noexcept {
  const opened_body body(decoder, stream);
  if (!body.is_open() && errno == ESPIPE) {
    return rebuild_serially(stream, old_image, new_image, progress, mark);
  }
  if (!body.is_open()) {
    mark->set(bridge_step::open_decompressor, errno != 0 ? errno : ENOMEM);
    return false;
  }
  if (apply_from(body.source(), old_image, new_image, progress) && body.verified()) return true;
  std::FILE* const serial = body.serial_stream();
  if (serial == nullptr) {
    mark->set(bridge_step::open_decompressor, errno != 0 ? errno : ENOMEM);
    return false;
  }
  if (progress != nullptr && progress->rereading != nullptr) {
    progress->rereading(progress->context);
  }
  return rebuild_serially(serial, old_image, new_image, progress, mark);
}

// Decompresses the body into new_image.  The patch stream is released here,
// before the new file is opened, so that the new path may name the patch.
bool rebuild_image(unique_file patch, const image& old_image, image* new_image,
                   const apply_options& options, failure_mark* mark) noexcept {
  if (options.decoder != nullptr) {
    return rebuild_with(*options.decoder, patch.get(), old_image, new_image, options.progress,
                        mark);
  }
  return rebuild_serially(patch.get(), old_image, new_image, options.progress, mark);
}

// Whether the file system holds room for the file on fd to grow to size
// bytes, for file systems that cannot reserve it: the blocks it lacks
// against the blocks free to the process.  Files that are not regular, and
// file systems that cannot say, are given the benefit of the doubt.
bool room_to_grow(int fd, std::int64_t size, int* error) noexcept {
  struct stat st {};
  struct statvfs fs {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatvfs(fd, &fs) != 0) return true;
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  if (unit == 0) return true;
  const auto wanted = static_cast<std::uint64_t>(size);
  const std::uint64_t blocks = wanted / unit + (wanted % unit != 0 ? 1 : 0);
  const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512 / unit;
  if (blocks <= held || blocks - held <= fs.f_bavail) return true;
  *error = ENOSPC;
  return false;
}

// The Java methods' output: the new path opened in place.  The new size is
// reserved before a byte of an existing file changes, so that a full disk
// fails with the file as it was (where the file system cannot reserve, the
// free space is checked instead); then one write, then the truncation to
// the new size (an existing file may have been longer).  A file this call
// created is removed again when anything fails, so that a failure leaves
// no empty or partial file where there was none.
void write_in_place(const char* new_path, const image& new_image, failure_mark* mark) noexcept {
  // An existing file is opened as it is; a missing one is created
  // exclusively, so that the call knows the file is its own.
  struct stat st {};
  bool created = false;
  unique_fd out;
  if (::stat(new_path, &st) != 0 && errno == ENOENT) {
    out = unique_fd{::open(new_path, O_WRONLY | O_CREAT | O_EXCL, 0666)};
    created = out.valid();
    if (!created && errno == EEXIST) out = unique_fd{::open(new_path, O_WRONLY | O_CREAT, 0666)};
  } else {
    out = unique_fd{::open(new_path, O_WRONLY | O_CREAT, 0666)};
  }
  if (!out.valid()) {
    mark->set_errno(bridge_step::create_output);
    return;
  }
  bool failed = false;
  auto fail = [&](bridge_step step, int error) {
    mark->set(step, error);
    failed = true;
  };
  struct remove_on_failure {
    const char* path;
    bool own;
    const bool& failed;
    ~remove_on_failure() {
      if (own && failed) ::unlink(path);
    }
  } created_file{new_path, created, failed};

  // A length of 0 is invalid for fallocate, and nothing needs reserving.
  // EOPNOTSUPP: the file system cannot reserve; ESPIPE, ENODEV: a pipe or a
  // device, where there is nothing to reserve.
  if (new_image.size > 0 &&
      ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(new_image.size)) != 0) {
    int error = errno;
    if ((error != EOPNOTSUPP && error != ESPIPE && error != ENODEV) ||
        (error == EOPNOTSUPP && !room_to_grow(out.get(), new_image.size, &error))) {
      fail(bridge_step::reserve_output, error);
      return;
    }
  }
  errno = 0;
  const ssize_t wrote =
      ::write(out.get(), new_image.data.get(), static_cast<std::size_t>(new_image.size));
  if (static_cast<std::int64_t>(wrote) != new_image.size) {
    fail(bridge_step::write_output, wrote < 0 ? errno : EIO);
  } else if (::ftruncate(out.get(), static_cast<off_t>(new_image.size)) != 0 && errno != EINVAL) {
    // EINVAL on a descriptor open for writing: not a regular file, nothing
    // to truncate.
    fail(bridge_step::truncate_output, errno);
  }
  if (!out.close()) fail(bridge_step::close_output, errno);
}

// The caller's output descriptor: written in a loop, then closed.
void write_to_opener(const descriptor_opener& opener, const image& new_image,
                     failure_mark* mark) noexcept {
  unique_fd out{opener.open(opener.context)};
  if (!out.valid()) {
    mark->set_errno(bridge_step::create_output);
    return;
  }
  int error = 0;
  if (!write_fully(out.get(), new_image.data.get(), new_image.size, &error)) {
    mark->set(bridge_step::write_output, error);
  }
  if (!out.close()) mark->set_errno(bridge_step::close_output);
}

bool image_passes(const apply_options& options, image_role role, const image& whole) noexcept {
  return options.images == nullptr ||
         options.images->check(options.images->context, role, whole.data.get(), whole.size);
}

}  // namespace

unique_file open_patch_input(const char* patch_path, const descriptor_opener* input,
                             file_access access, failure_mark* mark) noexcept {
  unique_fd fd;
  if (input != nullptr) {
    fd = unique_fd{input->open(input->context)};
  } else if (access == file_access::looped) {
    fd = open_stream_input(patch_path);
  } else {
    unique_file stream{std::fopen(patch_path, "r")};
    if (!stream) mark->set_errno(bridge_step::open_patch);
    return stream;
  }
  if (!fd.valid()) {
    mark->set_errno(bridge_step::open_patch);
    return unique_file{};
  }
  if (access == file_access::looped) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      mark->set_errno(bridge_step::open_patch);
      return unique_file{};
    }
    if (S_ISDIR(st.st_mode)) {
      mark->set(bridge_step::open_patch, EISDIR);
      return unique_file{};
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
      mark->set(bridge_step::not_regular_patch, 0);
      return unique_file{};
    }
  }
  unique_file stream{::fdopen(fd.get(), "r")};
  if (!stream) {
    mark->set_errno(bridge_step::open_patch);
    return stream;
  }
  (void)fd.release();
  return stream;
}

bridge_status apply_patch_file(const char* old_path, const char* new_path, const char* patch_path,
                               const apply_options& options) noexcept {
  failure_mark mark;
  if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
    mark.set(bridge_step::bad_argument, EINVAL);
    return mark.status();
  }

  unique_file patch = open_patch_input(patch_path, options.patch_input, options.access, &mark);
  if (!patch) return mark.status();
  std::uint8_t header[kHeaderSize];
  errno = 0;
  if (std::fread(header, 1, kHeaderSize, patch.get()) != kHeaderSize) {
    mark.set(bridge_step::read_header, std::ferror(patch.get()) ? errno : 0);
    return mark.status();
  }
  const header_check header_state = check_patch_header(header, kHeaderSize);
  if (header_state.problem == header_problem::wrong_magic) {
    mark.set(bridge_step::check_magic, 0);
    return mark.status();
  }
  if (header_state.problem == header_problem::negative_size) {
    mark.set(bridge_step::check_size, 0);
    return mark.status();
  }
  // Refused before the work: an image that one write() cannot move.
  if (options.access == file_access::single_call && header_state.new_size > kMaxSingleTransfer) {
    mark.set(bridge_step::image_too_large, EFBIG);
    return mark.status();
  }
  image new_image;
  new_image.size = header_state.new_size;

  image old_image;
  if (!read_whole_file(old_path, kOldInput, options.access, INT64_MAX, &old_image, &mark,
                       options.filler)) {
    return mark.status();
  }
  if (!image_passes(options, image_role::old_file, old_image)) {
    mark.set(bridge_step::check_old, 0);
    return mark.status();
  }

  new_image.data = alloc_image_block(new_image.size);
  if (!new_image.data) {
    mark.set(bridge_step::alloc_image, ENOMEM);
    return mark.status();
  }
  if (!rebuild_image(std::move(patch), old_image, &new_image, options, &mark)) {
    return mark.status();
  }
  if (!image_passes(options, image_role::new_file, new_image)) {
    mark.set(bridge_step::check_image, 0);
    return mark.status();
  }

  if (options.output != nullptr) {
    write_to_opener(*options.output, new_image, &mark);
  } else {
    write_in_place(new_path, new_image, &mark);
  }
  return mark.status();
}

}  // namespace packdiff
