// Applying a patch file: check the header, read the old file whole, let
// bspatch pull the records through a bzip2 decompressing stream into the new
// image, and only then create or truncate the new file and write the image.
//
// Every failure before the new file is opened stops the call and leaves the
// new path untouched; a failed close of the old file and failures in writing
// the new file only set the failure mark.
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "bridge/bz2_adapters.h"
#include "bridge/patch_files.h"
#include "bridge/whole_file.h"
#include "format/patch_format.h"
#include "format/patch_header.h"
#include "packdiff.h"

namespace packdiff {
namespace {

// Decompresses the body into new_image.  The patch stream is released here,
// before the new file is opened, so that the new path may name the patch.
bool rebuild_image(unique_file patch, const image& old_image, image* new_image,
                   failure_mark* mark) noexcept {
  int status = BZ_OK;
  // The stream stands right behind the header: nothing was read ahead.
  bz2_reader decompressor{BZ2_bzReadOpen(&status, patch.get(), 0, 0, nullptr, 0)};
  if (decompressor.get() == nullptr) {
    mark->set(bridge_step::open_decompressor, status == BZ_MEM_ERROR ? ENOMEM : EIO);
    return false;
  }
  bspatch_source source{decompressor.get(), bz2_source_read};
  if (bspatch(old_image.data.get(), old_image.size, new_image->data.get(), new_image->size,
              &source) != 0) {
    mark->set(bridge_step::apply_records, EINVAL);
    return false;
  }
  return true;
}

void write_output(const char* new_path, const image& new_image, failure_mark* mark) noexcept {
  unique_fd out{::open(new_path, O_WRONLY | O_CREAT | O_TRUNC, 0666)};
  if (!out.valid()) {
    mark->set_errno(bridge_step::create_output);
    return;
  }
  errno = 0;
  const ssize_t wrote =
      ::write(out.get(), new_image.data.get(), static_cast<std::size_t>(new_image.size));
  if (static_cast<std::int64_t>(wrote) != new_image.size) {
    mark->set(bridge_step::write_output, wrote < 0 ? errno : EIO);
  }
  if (!out.close()) mark->set_errno(bridge_step::close_output);
}

}  // namespace

bridge_status apply_patch_file(const char* old_path, const char* new_path,
                               const char* patch_path) noexcept {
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
  image new_image;
  new_image.size = header_state.new_size;

  image old_image;
  if (!read_whole_file(old_path, kOldInput, &old_image, &mark)) return mark.status();

  new_image.data = alloc_image_block(new_image.size);
  if (!new_image.data) {
    mark.set(bridge_step::alloc_image, ENOMEM);
    return mark.status();
  }
  if (!rebuild_image(std::move(patch), old_image, &new_image, &mark)) return mark.status();

  write_output(new_path, new_image, &mark);
  return mark.status();
}

}  // namespace packdiff
