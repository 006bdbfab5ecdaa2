// The check of a patch file's 24-byte header: what every reader of a patch
// (the apply bridge, the command-line tool's info, the fuzz targets) agrees
// a header must be.
#ifndef PACKDIFF_FORMAT_PATCH_HEADER_H
#define PACKDIFF_FORMAT_PATCH_HEADER_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

enum class header_problem : std::uint8_t {
  none,           // a valid header
  too_short,      // fewer than 24 bytes
  wrong_magic,    // the first 16 bytes are not the magic
  negative_size,  // the new size decodes below 0
};

struct header_check {
  header_problem problem;
  std::int64_t new_size;  // the decoded size once the magic matched, else 0
  constexpr bool ok() const noexcept { return problem == header_problem::none; }
};

// Checks the first `available` bytes of a patch file; only the first 24 are
// looked at.  The magic is compared before the size is decoded.
header_check check_patch_header(const std::uint8_t* bytes, std::size_t available) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_FORMAT_PATCH_HEADER_H
