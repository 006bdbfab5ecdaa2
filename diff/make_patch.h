// The diff engine behind the exported bsdiff, with the width of its
// suffix-array entries chosen by the caller, so that tests can run the wide
// engine on small inputs.
#ifndef PACKDIFF_DIFF_MAKE_PATCH_H
#define PACKDIFF_DIFF_MAKE_PATCH_H

#include <cstdint>

#include "packdiff.h"

namespace packdiff {

enum class index_width : std::uint8_t {
  automatic,  // 32-bit entries while the old image has fewer than 2^32 - 2 bytes
  narrow,     // 32-bit entries; -1 before any allocation when they cannot hold the positions
  wide,       // 64-bit entries
};

// bsdiff(old_data, old_size, new_data, new_size, sink) with entries of the
// given width: the same blocks, the same calls of the sink and the same
// record bytes whatever the width.
int make_patch(const std::uint8_t* old_data, std::int64_t old_size, const std::uint8_t* new_data,
               std::int64_t new_size, bsdiff_sink* sink, index_width width) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_MAKE_PATCH_H
