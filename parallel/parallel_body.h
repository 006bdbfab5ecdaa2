// The bridge's hooks on the parallel engine: the diff on several threads
// with bsdiff's records, bzip2 compression with libbz2's exact bytes,
// verified decompression that lets the bridge fall back to the serial
// reading wherever it cannot vouch for the result, and whole inputs read on
// several threads.
#ifndef PACKDIFF_PARALLEL_PARALLEL_BODY_H
#define PACKDIFF_PARALLEL_PARALLEL_BODY_H

#include <cstddef>
#include <cstdint>

#include "bridge/patch_files.h"

namespace packdiff {

struct parallel_settings {
  unsigned threads;  // at least 2
  // Bodies shorter than this hold too few bzip2 blocks to gain from threads
  // and are read serially at once.
  std::size_t parallel_body_from = std::size_t{1} << 20;
};

// The threads that code the body's bzip2 blocks, of at most `threads`: each
// holds about 10 MiB while it codes a block (the block written twice, its
// suffix array and the sort's work space), and the diff's memory bound, 10 x
// old + 2 x new + 64 MiB, leaves them about the old image's size and 56 MiB
// beside the engine's own (the images, the suffix array and the stretch
// lists, about 9 x old + 2 x new).  At least 2 where threads >= 2.
unsigned body_coders(unsigned threads, std::uint64_t old_size) noexcept;

// Hooks whose context is settings, which must outlive them.
body_encoder parallel_body_encoder(const parallel_settings* settings) noexcept;
body_decoder parallel_body_decoder(const parallel_settings* settings) noexcept;
image_filler parallel_image_filler(const parallel_settings* settings) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_PARALLEL_BODY_H
