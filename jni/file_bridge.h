// Patch files on disk: the file and bzip2 work behind the two Java methods
// and the command-line tool.  Every function here takes plain C paths, holds
// everything it acquires in owners that release it on every path, and
// reports which step failed first.  Nothing throws, prints or logs.
#ifndef PACKDIFF_JNI_FILE_BRIDGE_H
#define PACKDIFF_JNI_FILE_BRIDGE_H

#include <cstdint>

namespace packdiff {

// The steps that can fail, in the order the two calls make them.
enum class bridge_step : std::uint8_t {
  none,          // no failure
  bad_argument,  // a path was missing
  // Reading an input whole (the old file for both calls, the new file for
  // making a patch).
  open_old,
  measure_old,
  alloc_old,
  rewind_old,
  read_old,
  close_old,
  open_new,
  measure_new,
  alloc_new,
  rewind_new,
  read_new,
  close_new,
  // Making a patch.
  create_patch,
  write_magic,
  write_size,
  open_compressor,
  make_records,
  finish_compressor,
  close_patch,
  // Applying a patch.
  open_patch,
  read_header,
  check_magic,
  check_size,
  alloc_image,
  open_decompressor,
  apply_records,
  create_output,
  write_output,
  close_output,
};

// The outcome of one call: the first step that failed and the errno value
// seen then (0 when that step sets none).  Later failures that only set the
// call's failure mark are not recorded separately.
struct bridge_status {
  bridge_step step = bridge_step::none;
  int error = 0;
  constexpr bool ok() const noexcept { return step == bridge_step::none; }
};

// How far a patch has come: called from inside make_patch_file with the
// number of new-image bytes covered by the records written so far.
struct progress_observer {
  void* context;
  void (*report)(void* context, std::int64_t done, std::int64_t total);
};

// Reads old_path and new_path whole, then creates or truncates patch_path
// and writes the patch that turns the first into the second.  The patch path
// is touched only after both inputs are read and closed, so it may name
// either of them.  A failure after it was created leaves the partial file.
bridge_status make_patch_file(const char* old_path, const char* new_path, const char* patch_path,
                              const progress_observer* progress = nullptr) noexcept;

// Applies patch_path to old_path and writes the result to new_path.  The new
// path is created or truncated only after the new image is complete, so it
// may name either input; before that no failure touches it.
bridge_status apply_patch_file(const char* old_path, const char* new_path,
                               const char* patch_path) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_JNI_FILE_BRIDGE_H
