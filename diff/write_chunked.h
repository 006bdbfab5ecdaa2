// Hands a byte range of any length to a bsdiff_sink's write callback.
#ifndef PACKDIFF_DIFF_WRITE_CHUNKED_H
#define PACKDIFF_DIFF_WRITE_CHUNKED_H

#include <cstdint>

#include "packdiff.h"

namespace packdiff {

// Writes bytes[0 .. length-1] in pieces of at most 2^31 - 1 bytes.  Makes no
// call when length <= 0 and returns 0.  Returns -1 as soon as one call
// returns -1; otherwise the sum of the results of all calls, so 0 when every
// call succeeded.
std::int64_t write_chunked(bsdiff_sink* sink, const std::uint8_t* bytes,
                           std::int64_t length) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_WRITE_CHUNKED_H
