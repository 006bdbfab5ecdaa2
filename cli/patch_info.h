// Reads a patch file through without applying it: header, body, records.
#ifndef PACKDIFF_CLI_PATCH_INFO_H
#define PACKDIFF_CLI_PATCH_INFO_H

#include <cstdint>
#include <string>

namespace packdiff::cli {

struct patch_summary {
  bool valid = false;
  std::string problem;  // why the file is not a valid patch
  std::int64_t new_size = 0;
  std::int64_t body_size = 0;  // compressed bytes behind the header
  std::int64_t records = 0;
  std::int64_t add_bytes = 0;
  std::int64_t insert_bytes = 0;
};

// Walks the records exactly as applying would, up to the one that completes
// the new image, without needing the old file.  The patch is read as a
// stream, so it may be a pipe; "-" is standard input.
patch_summary inspect_patch(const char* path);

}  // namespace packdiff::cli

#endif  // PACKDIFF_CLI_PATCH_INFO_H
