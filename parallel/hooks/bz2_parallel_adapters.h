// The diff's callback record on top of the parallel bzip2 compressor, for
// the command-line tool: the same contract as the serial adapter on
// libbz2's file streams.
#ifndef PACKDIFF_PARALLEL_HOOKS_BZ2_PARALLEL_ADAPTERS_H
#define PACKDIFF_PARALLEL_HOOKS_BZ2_PARALLEL_ADAPTERS_H

#include <cstdint>

#include "packdiff.h"
#include "parallel/bz2/parallel_writer.h"

namespace packdiff {

// bsdiff_sink::write over a bz2_parallel_writer held in sink->context: 0
// when the writer took the bytes, -1 otherwise (negative lengths included).
std::int32_t parallel_bz2_sink_write(bsdiff_sink* sink, const void* data,
                                     std::int32_t length) noexcept;

// A bz2_byte_sink appending to a FILE stream held in context.
bool bz2_file_sink_write(void* context, const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_HOOKS_BZ2_PARALLEL_ADAPTERS_H
