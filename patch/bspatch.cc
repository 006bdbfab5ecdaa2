// Patch application: rebuilds the new image from the old image and a record
// stream pulled through a bspatch_source.
//
// The stream is followed by the record walker (record_walker.h), which
// checks each length before its section is read.  Each record costs exactly
// five read requests (8, 8, 8, add_length, insert_length), made even when a
// length is 0.  Both sections are read
// straight into the new image; the old bytes are then added in place over the
// add section (add_old_bytes.h).  Nothing is allocated.
//
// The old position may leave the old image in either direction and wraps
// modulo 2^64, so it is kept unsigned; only each index is range-tested when it
// is used, and bytes paired with positions outside the old image stay as read.
#include <cstdint>
#include <cstring>

#include "format/patch_format.h"
#include "packdiff.h"
#include "patch/add_old_bytes.h"
#include "patch/record_walker.h"

namespace packdiff {
namespace {

bool read_exact(bspatch_source* source, void* buffer, std::int64_t length) {
  return source->read(source, buffer, static_cast<std::int32_t>(length)) == 0;
}

int apply_records(const std::uint8_t* old_data, std::int64_t old_size, std::uint8_t* new_data,
                  std::int64_t new_size, bspatch_source* source) {
  if (old_size < 0) old_size = 0;  // no old byte is ever in range
  return pull_records(
      new_size, [source](std::uint8_t* field) { return read_exact(source, field, kOffsetSize); },
      [&](record_part part, const record_walker& walker) {
        std::uint8_t* const section = new_data + walker.new_pos();
        const std::int64_t length = walker.length();
        if (!read_exact(source, section, length)) return false;
        if (part == record_part::add) {
          add_old_bytes(section, length, old_data, old_size, walker.old_pos());
        }
        return true;
      });
}

}  // namespace
}  // namespace packdiff

extern "C" PACKDIFF_API int bspatch(const uint8_t* old_data, int64_t old_size, uint8_t* new_data,
                                    int64_t new_size, bspatch_source* source) {
  return packdiff::apply_records(old_data, old_size, new_data, new_size, source);
}
