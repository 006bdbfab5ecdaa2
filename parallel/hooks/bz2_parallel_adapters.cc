// Callback adapters between the engines and the parallel bzip2 engine.
#include "parallel/hooks/bz2_parallel_adapters.h"

#include <cstdio>

namespace packdiff {

std::int32_t parallel_bz2_sink_write(bsdiff_sink* sink, const void* data,
                                     std::int32_t length) noexcept {
  if (length < 0) return -1;
  auto* writer = static_cast<bz2_parallel_writer*>(sink->context);
  return writer->write(data, static_cast<std::size_t>(length)) ? 0 : -1;
}

bool bz2_file_sink_write(void* context, const std::uint8_t* data, std::size_t size) noexcept {
  return std::fwrite(data, 1, size, static_cast<std::FILE*>(context)) == size;
}

}  // namespace packdiff
