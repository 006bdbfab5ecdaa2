/*
 * Tests length, magic and the sign of the size in turn; the first failure decides the result.
 */
#include "format/patch_header.h"

#include <cstring>

#include "format/patch_format.h"

namespace packdiff {

header_check check_patch_header(const std::uint8_t* bytes, std::size_t available) noexcept {
  if (available < kHeaderSize) return {header_problem::too_short, 0};
  if (std::memcmp(bytes, kMagic, kMagicSize) != 0) return {header_problem::wrong_magic, 0};
  const std::int64_t new_size = decode_offset(bytes + kMagicSize);
  // Negative zero (00 .. 00 80) decodes to 0, so it passes as an empty new image.
  if (new_size < 0) return {header_problem::negative_size, new_size};
  return {header_problem::none, new_size};
}

}  // namespace packdiff
