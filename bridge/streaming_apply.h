// Applying a patch file in bounded memory: the old file mapped, the new file
// written as the records arrive to a temporary file beside it, which takes
// the new path's place only when complete and flushed.  Like patch_files.h,
// this header includes nothing but <cstdint>, so that the JNI translation
// unit builds against any platform's headers.
#ifndef PACKDIFF_BRIDGE_STREAMING_APPLY_H
#define PACKDIFF_BRIDGE_STREAMING_APPLY_H

#include <cstdint>

#include "bridge/bridge_status.h"

namespace packdiff {

struct streaming_options {
  // An existing file at the new path makes the call fail at replace_output
  // (EEXIST) instead of being replaced.
  bool keep_existing = false;
};

// The window the sections pass through, the only heap block of a call
// besides libbz2's decompressor.
inline constexpr std::int32_t kStreamWindow = std::int32_t{1} << 20;

// Checks the header of patch_path, maps old_path read-only, opens the patch
// body with libbz2 and hands the records to bspatch_stream, whose output goes
// to a temporary file in the new path's directory (bridge/replacing_output.h);
// that file replaces the new path once the records are complete, the file
// flushed and closed.  The new path may name either input: both are held
// open (the old file by its mapping) until the end, and the rename replaces
// a name, not the file they read.
//
// Result: the first failing step.  On any failure, including one that the
// in-memory road only marks (a failed close of the old file), nothing is put
// in place: the new path is exactly as it was and no temporary file remains.
// Sizes are limited by the file system only on 64-bit hosts; on 32-bit hosts
// a new size above what one write() moves is refused at image_too_large and
// an old file above it at old_too_large, as apply_patch_file refuses them.
bridge_status apply_patch_streaming(
    const char* old_path, const char* new_path, const char* patch_path,
    const streaming_options& options = streaming_options{}) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_STREAMING_APPLY_H
