// Streaming patch application: the records of bspatch, followed by the same
// record walker (record_walker.h) and so refused at the same record and field,
// but each section passes through the caller's window and goes to a sink as
// soon as its old bytes are added.  Memory is the window and a few locals,
// whatever the sizes of the images; the old image is read where it lies
// (typically a mapping of the old file), in the records' order.
//
// A section that fits in the window is one read request, as in bspatch; a
// longer one is read in window-sized pieces, the old position of each piece
// advancing with it.  Empty sections still make their 0-byte request.
#include <cstdint>

#include "format/patch_format.h"
#include "packdiff.h"
#include "patch/add_old_bytes.h"
#include "patch/record_walker.h"

namespace packdiff {
namespace {

// One section, read piece by piece into the window, added to the old image
// (for an add section) and written out.
bool stream_section(record_part part, const record_walker& walker, const std::uint8_t* old_data,
                    std::int64_t old_size, bspatch_source* source, bspatch_sink* sink,
                    std::uint8_t* window, std::int32_t window_size) noexcept {
  const std::int64_t length = walker.length();
  std::int64_t done = 0;
  do {
    const std::int64_t left = length - done;
    const auto piece = static_cast<std::int32_t>(left < window_size ? left : window_size);
    if (source->read(source, window, piece) != 0) return false;
    if (part == record_part::add) {
      add_old_bytes(window, piece, old_data, old_size,
                    walker.old_pos() + static_cast<std::uint64_t>(done));
    }
    if (piece > 0 && sink->write(sink, window, piece) != 0) return false;
    done += piece;
  } while (done < length);
  return true;
}

int stream_records(const std::uint8_t* old_data, std::int64_t old_size, std::int64_t new_size,
                   bspatch_source* source, bspatch_sink* sink, std::uint8_t* window,
                   std::int32_t window_size) noexcept {
  if (new_size <= 0) return 0;
  if (window == nullptr || window_size < 1) return -1;
  if (old_size < 0) old_size = 0;  // no old byte is ever in range
  return pull_records(
      new_size,
      [source](std::uint8_t* field) {
        return source->read(source, field, static_cast<std::int32_t>(kOffsetSize)) == 0;
      },
      [&](record_part part, const record_walker& walker) {
        return stream_section(part, walker, old_data, old_size, source, sink, window, window_size);
      });
}

}  // namespace
}  // namespace packdiff

extern "C" PACKDIFF_API int bspatch_stream(const uint8_t* old_data, int64_t old_size,
                                           int64_t new_size, bspatch_source* source,
                                           bspatch_sink* sink, uint8_t* buffer,
                                           int32_t buffer_size) {
  return packdiff::stream_records(old_data, old_size, new_size, source, sink, buffer, buffer_size);
}
