// Chunked output for bsdiff: one write request carries at most 2^31 - 1
// bytes, the largest length the sink's 32-bit length parameter holds.
#include "diff/write_chunked.h"

#include <cstdint>

#include "format/patch_format.h"

namespace packdiff {

std::int64_t write_chunked(bsdiff_sink* sink, const std::uint8_t* bytes,
                           std::int64_t length) noexcept {
  std::int64_t sum = 0;
  while (length > 0) {
    const std::int64_t piece = length < kMaxSection ? length : kMaxSection;
    const std::int32_t result = sink->write(sink, bytes, static_cast<std::int32_t>(piece));
    if (result == -1) return -1;
    sum += result;
    length -= piece;
    bytes += piece;
  }
  return sum;
}

}  // namespace packdiff
