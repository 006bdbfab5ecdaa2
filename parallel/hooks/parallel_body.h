// The bridge's hooks on the parallel engine: the diff on several threads
// with bsdiff's records, bzip2 compression with libbz2's exact bytes,
// verified decompression by the tool's own block decoder, reading the body
// as the records need it, that lets the bridge fall back to libbz2's serial
// reading wherever it cannot vouch for the result, and whole inputs read on
// several threads.
#ifndef PACKDIFF_PARALLEL_HOOKS_PARALLEL_BODY_H
#define PACKDIFF_PARALLEL_HOOKS_PARALLEL_BODY_H

#include <cstddef>

#include "bridge/patch_files.h"

namespace packdiff {

struct parallel_settings {
  unsigned threads;  // at least 1
  // The stream reader's bound for a block worth handing to a worker
  // (bz2_stream_reader's small_block); 0 keeps the reader's own.  Lower only
  // for tests and fuzzing, whose streams are small.
  std::size_t small_block = 0;
};

// Hooks whose context is settings, which must outlive them.
body_encoder parallel_body_encoder(const parallel_settings* settings) noexcept;
body_decoder parallel_body_decoder(const parallel_settings* settings) noexcept;
image_filler parallel_image_filler(const parallel_settings* settings) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_HOOKS_PARALLEL_BODY_H
