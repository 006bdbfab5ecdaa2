// What a bridge call reports: the first step that failed and its errno.
#ifndef PACKDIFF_BRIDGE_BRIDGE_STATUS_H
#define PACKDIFF_BRIDGE_BRIDGE_STATUS_H

#include <cstdint>

namespace packdiff {

// The steps that can fail, in the order the two calls make them.
enum class bridge_step : std::uint8_t {
  none,          // no failure
  bad_argument,  // a path was missing
  // Reading an input whole (the old file for both calls, the new file for
  // making a patch).  not_regular_* and *_too_large refuse the input before
  // its buffer is allocated; check_* is the caller's image check saying no.
  open_old,
  not_regular_old,
  measure_old,
  old_too_large,
  alloc_old,
  rewind_old,
  read_old,
  close_old,
  check_old,
  open_new,
  not_regular_new,
  measure_new,
  new_too_large,
  alloc_new,
  rewind_new,
  read_new,
  close_new,
  check_new,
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
  not_regular_patch,
  read_header,
  check_magic,
  check_size,
  image_too_large,  // the new image cannot be written with one write()
  alloc_image,
  open_decompressor,
  apply_records,
  check_image,  // the caller's check of the rebuilt image said no
  create_output,
  reserve_output,
  write_output,
  truncate_output,
  close_output,
  // Applying a patch as the records arrive (apply_patch_streaming): the old
  // file mapped, the window the sections pass through, and the temporary
  // file flushed, named and put in place of the new path.
  map_old,
  alloc_window,
  flush_output,
  name_output,
  replace_output,
};

// The outcome of one call: the first step that failed and the errno value
// seen then (0 when that step sets none).  Later failures that only set the
// call's failure mark are not recorded separately.
struct bridge_status {
  bridge_step step = bridge_step::none;
  int error = 0;
  constexpr bool ok() const noexcept { return step == bridge_step::none; }
};

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_BRIDGE_STATUS_H
