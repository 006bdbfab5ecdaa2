// A plain applier of record streams, written for clarity rather than speed:
// the yardstick that the library's bspatch is checked against.
#ifndef PACKDIFF_REFERENCE_REFERENCE_PATCH_H
#define PACKDIFF_REFERENCE_REFERENCE_PATCH_H

#include <cstdint>
#include <vector>

namespace packdiff::reference {

struct reference_result {
  int result = 0;                      // 0 or -1, as bspatch
  std::vector<std::uint8_t> image;     // the new image when result is 0
  std::vector<std::int64_t> requests;  // the length of every read, in order
};

// Rebuilds an image of new_size bytes from old_data and the record stream,
// one byte at a time.
reference_result reference_apply(const std::vector<std::uint8_t>& old_data, std::int64_t new_size,
                                 const std::vector<std::uint8_t>& stream);

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_REFERENCE_PATCH_H
