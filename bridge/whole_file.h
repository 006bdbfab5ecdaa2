// Whole-file input and output: a file read into one heap block, and a block
// written out, with one call or with a loop over short transfers.
#ifndef PACKDIFF_BRIDGE_WHOLE_FILE_H
#define PACKDIFF_BRIDGE_WHOLE_FILE_H

#include <cstddef>
#include <cstdint>

#include "bridge/failure_mark.h"
#include "bridge/patch_files.h"
#include "common/owners.h"

namespace packdiff {

// A file held whole in memory: size bytes, in a block of size + 1.
struct image {
  heap_block data;
  std::int64_t size = 0;
};

// The steps of reading one input, so that the old and the new file report
// their own names.
struct input_steps {
  bridge_step open, not_regular, measure, too_large, alloc, rewind, read, close;
};
inline constexpr input_steps kOldInput{bridge_step::open_old,    bridge_step::not_regular_old,
                                       bridge_step::measure_old, bridge_step::old_too_large,
                                       bridge_step::alloc_old,   bridge_step::rewind_old,
                                       bridge_step::read_old,    bridge_step::close_old};
inline constexpr input_steps kNewInput{bridge_step::open_new,    bridge_step::not_regular_new,
                                       bridge_step::measure_new, bridge_step::new_too_large,
                                       bridge_step::alloc_new,   bridge_step::rewind_new,
                                       bridge_step::read_new,    bridge_step::close_new};

// Opens path read-only, measures it by seeking to its end, allocates size + 1
// bytes, rewinds and reads it, then closes it.  With single_call access the
// read is one read() call and a size above what one call moves is refused
// after the measuring; with looped access the file must be regular (checked
// before anything is read; it is opened without blocking, so that a FIFO is
// refused rather than waited on) and the read loops.  A size above max_size
// is refused before the buffer is allocated.  Any failure up to the read
// leaves out empty and returns false with the step in mark; a failed close
// only sets the mark and still returns true.  A filler, where given, does
// the looped read.
bool read_whole_file(const char* path, const input_steps& steps, file_access access,
                     std::int64_t max_size, image* out, failure_mark* mark,
                     const image_filler* filler = nullptr) noexcept;

// Reads or writes exactly size bytes, looping over short transfers and
// EINTR, in pieces no larger than one call moves.  On failure false with
// *error set: the errno of the failing call, which for a transfer cut short
// is the retry's (a full disk reports ENOSPC), or EIO for an end of file
// before size bytes.
bool read_fully(int fd, std::uint8_t* data, std::int64_t size, int* error) noexcept;
bool write_fully(int fd, const std::uint8_t* data, std::int64_t size, int* error) noexcept;
// The same for size bytes of the file from offset, by pread (the file
// position does not move), so that several threads can read one file.
bool pread_fully(int fd, std::uint8_t* data, std::int64_t size, std::int64_t offset,
                 int* error) noexcept;

// malloc(size + 1), or null when size is negative or size + 1 does not fit
// size_t.
heap_block alloc_image_block(std::int64_t size) noexcept;

// Opens a stream input (a patch) read-only: a FIFO with a blocking open,
// which waits for its writer as reading a pipe does; anything else without
// waiting (so that a device cannot hold the call in open), then in blocking
// mode.  The caller looks at what it got with fstat.
unique_fd open_stream_input(const char* path) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_WHOLE_FILE_H
