// The bridge's body hooks on the parallel engine: the diff on several
// threads with bsdiff's records, bzip2 compression with libbz2's exact
// bytes, and verified decompression that lets the bridge fall back to the
// serial reading wherever it cannot vouch for the result.
#ifndef PACKDIFF_PARALLEL_PARALLEL_BODY_H
#define PACKDIFF_PARALLEL_PARALLEL_BODY_H

#include "bridge/patch_files.h"

namespace packdiff {

// Hooks whose context is threads (at least 2), which must outlive them.
body_encoder parallel_body_encoder(const unsigned* threads) noexcept;
body_decoder parallel_body_decoder(const unsigned* threads) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_PARALLEL_BODY_H
