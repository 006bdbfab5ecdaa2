// The bridge's hooks on the parallel engine: the diff on several threads
// with bsdiff's records, bzip2 compression with libbz2's exact bytes,
// verified decompression that lets the bridge fall back to the serial
// reading wherever it cannot vouch for the result, and whole inputs read on
// several threads.
#ifndef PACKDIFF_PARALLEL_HOOKS_PARALLEL_BODY_H
#define PACKDIFF_PARALLEL_HOOKS_PARALLEL_BODY_H

#include <cstddef>

#include "bridge/patch_files.h"

namespace packdiff {

struct parallel_settings {
  unsigned threads;  // at least 2
  // Bodies shorter than this hold too few bzip2 blocks to gain from threads
  // and are read serially at once.
  std::size_t parallel_body_from = std::size_t{1} << 20;
};

// Hooks whose context is settings, which must outlive them.
body_encoder parallel_body_encoder(const parallel_settings* settings) noexcept;
body_decoder parallel_body_decoder(const parallel_settings* settings) noexcept;
image_filler parallel_image_filler(const parallel_settings* settings) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_HOOKS_PARALLEL_BODY_H
