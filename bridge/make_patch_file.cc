// Making a patch file: read both inputs whole, write the header, then let
// bsdiff push the records through a bzip2 compressing stream (block size 9)
// on the same FILE stream.
//
// Failures that leave the next step without valid input stop the call; the
// others (closing an input, writing the header, bsdiff itself, finishing the
// bzip2 stream, closing the file) only set the failure mark, so that the
// remaining steps still run and, where possible, a complete file is written.
#include <bzlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bridge/bz2_adapters.h"
#include "bridge/mapped_file.h"
#include "bridge/patch_files.h"
#include "bridge/stream_progress.h"
#include "bridge/whole_file.h"
#include "common/huge_pages.h"
#include "format/patch_format.h"
#include "packdiff.h"

namespace packdiff {
namespace {

// With a progress observer the sink's context is this record: it passes
// each write on to the body's own sink and follows the record stream.
struct progress_sink {
  bsdiff_sink body;
  stream_progress progress;
};

std::int32_t progress_sink_write(bsdiff_sink* sink, const void* data,
                                 std::int32_t length) noexcept {
  auto* state = static_cast<progress_sink*>(sink->context);
  const std::int32_t result = state->body.write(&state->body, data, length);
  if (result == 0) state->progress.pass(data, length);
  return result;
}

// The engine's working memory: the heap's blocks, with huge pages advised
// for the large ones.
void* heap_alloc(std::size_t size) {
  void* block = std::malloc(size);
  advise_huge_pages(block, size);
  return block;
}
void heap_free(void* block) { std::free(block); }

// The patch stream: the path opened as the Java methods do, or the caller's
// descriptor.
unique_file open_patch_output(const char* patch_path, const make_options& options) noexcept {
  if (options.output == nullptr) return unique_file{std::fopen(patch_path, "w")};
  const int fd = options.output->open(options.output->context);
  if (fd < 0) return unique_file{};
  unique_file stream{::fdopen(fd, "w")};
  if (!stream) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

// An input as the engine sees it: mapped, or read into the heap.
struct input_file {
  mapped_file mapping;
  image heap;
  const std::uint8_t* data = nullptr;
  std::int64_t size = 0;
};

// The tool's inputs are mapped where they are regular files that can be, so
// that the images cost no heap; the Java methods' are read whole, since
// their patch path may name an input and is truncated in place.  Anything
// that is not mapped (an empty file, one that is not regular or cannot be
// mapped) is read as without mapping, which also reports its failure.
bool load_input(const char* path, const input_steps& steps, const make_options& options,
                std::int64_t max_size, input_file* in, failure_mark* mark) noexcept {
  if (options.access == file_access::looped) {
    failure_mark mapping;
    if (in->mapping.map(path, steps, max_size, &mapping) && in->mapping.size() > 0) {
      if (mapping.failed()) mark->set(mapping.status().step, mapping.status().error);
      in->data = in->mapping.data();
      in->size = in->mapping.size();
      return true;
    }
  }
  if (!read_whole_file(path, steps, options.access, max_size, &in->heap, mark, options.filler)) {
    return false;
  }
  in->data = in->heap.data.get();
  in->size = in->heap.size;
  return true;
}

bool inputs_pass(const make_options& options, image_role role, const input_file& input) noexcept {
  return options.inputs == nullptr ||
         options.inputs->check(options.inputs->context, role, input.data, input.size);
}

// The caller's body encoder in place of bsdiff and libbz2's stream: the same
// steps and the same failure rules.
// False when the body could not be started, which stops the call.
bool encode_body(const body_encoder& encoder, std::FILE* stream, const input_file& old_image,
                 const input_file& new_image, const progress_observer* progress,
                 failure_mark* mark) noexcept {
  errno = 0;
  void* handle = encoder.open(encoder.context, stream, old_image.size, new_image.size);
  if (handle == nullptr) {
    mark->set(bridge_step::open_compressor, errno != 0 ? errno : ENOMEM);
    return false;
  }
  progress_sink tracker{{handle, nullptr, nullptr, encoder.write}, {progress, new_image.size}};
  bsdiff_sink sink{handle, heap_alloc, heap_free, encoder.write};
  if (progress != nullptr) {
    sink.context = &tracker;
    sink.write = progress_sink_write;
  }
  errno = 0;
  if (encoder.make_records(encoder.context, old_image.data, old_image.size, new_image.data,
                           new_image.size, &sink) != 0) {
    mark->set(bridge_step::make_records, errno != 0 ? errno : EIO);
  }
  errno = 0;
  if (!encoder.finish(encoder.context, handle)) {
    mark->set(bridge_step::finish_compressor, errno != 0 ? errno : EIO);
  }
  return true;
}

}  // namespace

bridge_status make_patch_file(const char* old_path, const char* new_path, const char* patch_path,
                              const make_options& options) noexcept {
  failure_mark mark;
  if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
    mark.set(bridge_step::bad_argument, EINVAL);
    return mark.status();
  }

  // The tool refuses a new file that a record section might not hold before
  // it reads anything of it; the Java methods are bounded by one read().
  const bool looped = options.access == file_access::looped;
  input_file old_image;
  if (!load_input(old_path, kOldInput, options, INT64_MAX, &old_image, &mark)) {
    return mark.status();
  }
  if (!inputs_pass(options, image_role::old_file, old_image)) {
    mark.set(bridge_step::check_old, 0);
    return mark.status();
  }
  input_file new_image;
  if (!load_input(new_path, kNewInput, options, looped ? kMaxNewFileForDiff : INT64_MAX, &new_image,
                  &mark)) {
    return mark.status();
  }
  if (!inputs_pass(options, image_role::new_file, new_image)) {
    mark.set(bridge_step::check_new, 0);
    return mark.status();
  }

  unique_file patch = open_patch_output(patch_path, options);
  if (!patch) {
    mark.set_errno(bridge_step::create_patch);
    return mark.status();
  }

  if (std::fwrite(kMagic, kMagicSize, 1, patch.get()) != 1) {
    mark.set_errno(bridge_step::write_magic);
  } else {
    std::uint8_t size_field[kOffsetSize];
    encode_offset(new_image.size, size_field);
    if (std::fwrite(size_field, kOffsetSize, 1, patch.get()) != 1) {
      mark.set_errno(bridge_step::write_size);
    }
  }

  if (options.encoder != nullptr) {
    if (!encode_body(*options.encoder, patch.get(), old_image, new_image, options.progress,
                     &mark)) {
      return mark.status();
    }
  } else {
    int status = BZ_OK;
    bz2_writer compressor{BZ2_bzWriteOpen(&status, patch.get(), 9, 0, 0), patch.get()};
    if (compressor.get() == nullptr) {
      mark.set(bridge_step::open_compressor, status == BZ_MEM_ERROR ? ENOMEM : EIO);
      return mark.status();
    }
    progress_sink tracker{{compressor.get(), nullptr, nullptr, bz2_sink_write},
                          {options.progress, new_image.size}};
    bsdiff_sink sink{compressor.get(), heap_alloc, heap_free, bz2_sink_write};
    if (options.progress != nullptr) {
      sink.context = &tracker;
      sink.write = progress_sink_write;
    }
    errno = 0;
    if (bsdiff(old_image.data, old_image.size, new_image.data, new_image.size, &sink) != 0) {
      mark.set(bridge_step::make_records, errno != 0 ? errno : EIO);
    }
    errno = 0;
    if (!compressor.finish()) mark.set(bridge_step::finish_compressor, errno != 0 ? errno : EIO);
  }
  if (std::fclose(patch.release()) != 0) mark.set_errno(bridge_step::close_patch);
  return mark.status();
}

}  // namespace packdiff
