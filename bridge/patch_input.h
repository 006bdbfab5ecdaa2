// The patch stream of an apply, for both roads.
#ifndef PACKDIFF_BRIDGE_PATCH_INPUT_H
#define PACKDIFF_BRIDGE_PATCH_INPUT_H

#include "bridge/failure_mark.h"
#include "bridge/patch_files.h"
#include "common/owners.h"

namespace packdiff {

// The patch path opened as the Java methods do, or the caller's descriptor
// (input, when not null), which with looped access must be a regular file
// or a pipe.  On failure an empty stream and the step (open_patch,
// not_regular_patch) in mark.
unique_file open_patch_input(const char* patch_path, const descriptor_opener* input,
                             file_access access, failure_mark* mark) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_PATCH_INPUT_H
