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

struct descriptor_opener;
struct body_decoder;
struct progress_observer;
struct image_check;

// Sees the new file's bytes as they are written, in order.
struct output_observer {
  void* context;
  void (*bytes)(void* context, const std::uint8_t* data, std::int64_t size);
  // The body is read again serially: the bytes come again from the first.
  void (*restart)(void* context);
  // Once all bytes are written: false stops the call at check_image, and
  // the new file is not put in place.
  bool (*complete)(void* context);
};

struct streaming_options {
  // An existing file at the new path makes the call fail at replace_output
  // (EEXIST) instead of being replaced.
  bool keep_existing = false;
  // The command-line tool's conventions; null as the Java method.
  //
  // The patch is read from this descriptor instead of patch_path, which
  // must then be a regular file or a pipe.
  const descriptor_opener* patch_input = nullptr;
  // The new file goes to this descriptor (taken over and closed) instead of
  // a replacing output at new_path: the caller puts it in place.
  const descriptor_opener* output = nullptr;
  // The caller flushes that output once it is complete: its write-back is
  // started as it is written, as for the replacing output.
  bool output_flushed = false;
  // The command-line tool's decoder, tried before libbz2 (see below).
  const body_decoder* decoder = nullptr;
  // Counts the new bytes written; told when the body is read again.
  const progress_observer* progress = nullptr;
  // Sees the mapped old file (role old_file) before anything is written.
  const image_check* images = nullptr;
  const output_observer* written = nullptr;
};

// The window the sections pass through, and behind it in the same heap block
// the buffer that gathers the new bytes into larger writes: the only heap
// block of a call besides the body's decompressor.
inline constexpr std::int32_t kStreamWindow = std::int32_t{1} << 20;
inline constexpr std::int32_t kWriteBuffer = std::int32_t{256} << 10;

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
//
// With a decoder (body_decoder's contract) the body goes through it first;
// where its bytes cannot stand, the output is emptied again and the body is
// read a second time through libbz2, whose result is the call's.  The
// decoder is used only where the output can be emptied (a regular file).
bridge_status apply_patch_streaming(
    const char* old_path, const char* new_path, const char* patch_path,
    const streaming_options& options = streaming_options{}) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_STREAMING_APPLY_H
