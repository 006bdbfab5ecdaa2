// Patch files on disk: the file and bzip2 work behind the two Java methods
// and the command-line tool.  Every function here takes plain C paths, holds
// everything it acquires in owners that release it on every path, and
// reports which step failed first.  Nothing throws, prints or logs.
#ifndef PACKDIFF_BRIDGE_PATCH_FILES_H
#define PACKDIFF_BRIDGE_PATCH_FILES_H

#include <cstdint>

#include "bridge/bridge_status.h"

namespace packdiff {

// How far a patch has come: called from inside make_patch_file with the
// number of new-image bytes covered by the records written so far.
struct progress_observer {
  void* context;
  void (*report)(void* context, std::int64_t done, std::int64_t total);
};

// Reads old_path and new_path whole, then creates or truncates patch_path
// and writes the patch that turns the first into the second.  The patch path
// is touched only after both inputs are read and closed, so it may name
// either of them.  A failure after it was created leaves the partial file.
bridge_status make_patch_file(const char* old_path, const char* new_path, const char* patch_path,
                              const progress_observer* progress = nullptr) noexcept;

// Applies patch_path to old_path and writes the result to new_path.  The new
// path is created or truncated only after the new image is complete, so it
// may name either input; before that no failure touches it.
bridge_status apply_patch_file(const char* old_path, const char* new_path,
                               const char* patch_path) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_PATCH_FILES_H
