// Whole-file input: a file read into one heap block with one read() call.
#ifndef PACKDIFF_BRIDGE_WHOLE_FILE_H
#define PACKDIFF_BRIDGE_WHOLE_FILE_H

#include <cstddef>
#include <cstdint>

#include "bridge/failure_mark.h"
#include "bridge/file_owners.h"

namespace packdiff {

// A file held whole in memory: size bytes, in a block of size + 1.
struct image {
  heap_block data;
  std::int64_t size = 0;
};

// The steps of reading one input, so that the old and the new file report
// their own names.
struct input_steps {
  bridge_step open, measure, alloc, rewind, read, close;
};
inline constexpr input_steps kOldInput{bridge_step::open_old,  bridge_step::measure_old,
                                       bridge_step::alloc_old, bridge_step::rewind_old,
                                       bridge_step::read_old,  bridge_step::close_old};
inline constexpr input_steps kNewInput{bridge_step::open_new,  bridge_step::measure_new,
                                       bridge_step::alloc_new, bridge_step::rewind_new,
                                       bridge_step::read_new,  bridge_step::close_new};

// Opens path read-only, measures it by seeking to its end, allocates size + 1
// bytes, rewinds and reads it with one read() call, then closes it.  Any
// failure up to the read leaves out empty and returns false with the step in
// mark; a failed close only sets the mark and still returns true.
bool read_whole_file(const char* path, const input_steps& steps, image* out,
                     failure_mark* mark) noexcept;

// Asks the kernel to back the 2 MiB-aligned interior of a large heap block
// with huge pages: the suffix sort and the match search touch their arrays at
// random, and whole-file buffers are filled at once, so far fewer page faults
// and TLB misses are taken.  Only advice: nothing changes if it is refused.
void advise_huge_pages(void* block, std::size_t size) noexcept;

// malloc(size + 1), or null when size is negative or size + 1 does not fit
// size_t.
heap_block alloc_image_block(std::int64_t size) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_WHOLE_FILE_H
