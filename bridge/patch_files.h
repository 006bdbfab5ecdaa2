// Patch files on disk: the file and bzip2 work behind the two Java methods
// and the command-line tool.  Every function here takes plain C paths, holds
// everything it acquires in owners that release it on every path, and
// reports which step failed first.  Nothing throws, prints or logs.
//
// The options default to what the Java methods do; the command-line tool
// sets them for its own conventions.  This header includes nothing but
// <cstdint>, so that the JNI translation unit builds against any platform's
// headers.
#ifndef PACKDIFF_BRIDGE_PATCH_FILES_H
#define PACKDIFF_BRIDGE_PATCH_FILES_H

#include <cstdint>

#include "bridge/bridge_status.h"

namespace packdiff {

// How far a call has come: called with the number of new-image bytes covered
// by the records written (making) or read (applying) so far.
struct progress_observer {
  void* context;
  void (*report)(void* context, std::int64_t done, std::int64_t total);
};

// Which whole image an image_check sees.
enum class image_role : std::uint8_t { old_file, new_file };

// Sees each whole image once it is in memory: making, each input after it was
// read; applying, the old file after it was read and the rebuilt new image
// before the output is opened.  Returning false stops the call there (step
// check_old, check_new or check_image) and leaves the output untouched.
struct image_check {
  void* context;
  bool (*check)(void* context, image_role role, const std::uint8_t* data, std::int64_t size);
};

// Opens a file for the call in place of its path: returns a descriptor, or
// -1 with errno set.  The call takes the descriptor over and closes it.
struct descriptor_opener {
  void* context;
  int (*open)(void* context);
};

// How files are read and written.
enum class file_access : std::uint8_t {
  // As the Java methods: each file moves in one read() or write() call, so a
  // file larger than one call can move is refused before any work; any input
  // that can be opened and measured is read.
  single_call,
  // As the command-line tool: reads and writes loop over short transfers and
  // EINTR, so sizes are limited by memory only; inputs read whole must be
  // regular files (refused before anything is read), the patch a regular
  // file or a pipe.
  looped,
};

struct make_options {
  file_access access = file_access::single_call;
  const progress_observer* progress = nullptr;
  const image_check* inputs = nullptr;
  // The patch goes to this descriptor instead of patch_path (created or
  // truncated with fopen "w").  Opened only after both inputs are read.
  const descriptor_opener* output = nullptr;
  // Threads for the diff engine.  The engine here runs on the calling thread
  // and ignores it; the command-line tool's parallel engine uses it.
  unsigned threads = 1;
};

struct apply_options {
  file_access access = file_access::single_call;
  const progress_observer* progress = nullptr;
  const image_check* images = nullptr;
  // The patch is read from this descriptor instead of patch_path.
  const descriptor_opener* patch_input = nullptr;
  // The new image goes to this descriptor instead of new_path, which is
  // otherwise opened in place and reserved first (see apply_patch_file).
  const descriptor_opener* output = nullptr;
  // As make_options::threads.
  unsigned threads = 1;
};

// The most bytes one read() or write() moves: Linux stops every transfer at
// 0x7ffff000 bytes, on 32-bit and 64-bit hosts alike.
#ifdef __linux__
inline constexpr std::int64_t kMaxSingleTransfer = 0x7ffff000;
#else
inline constexpr std::int64_t kMaxSingleTransfer = INT32_MAX;
#endif

// The largest new file a patch can describe when made here: one record's
// insert section holds fewer than 2^31 bytes, and the engine may need a
// single section for the whole new file.
inline constexpr std::int64_t kMaxNewFileForDiff = INT32_MAX;

// Reads old_path and new_path whole, then creates or truncates patch_path
// and writes the patch that turns the first into the second.  The patch path
// is touched only after both inputs are read and closed, so it may name
// either of them.  A failure after it was created leaves the partial file.
bridge_status make_patch_file(const char* old_path, const char* new_path, const char* patch_path,
                              const make_options& options = make_options{}) noexcept;

// Applies patch_path to old_path and writes the result to new_path.  The new
// path is touched only after the new image is complete, so it may name either
// input; before that no failure touches it.  Without an output opener the
// new path is opened without truncating it and the new size is reserved on
// disk (fallocate, keeping the size) before a byte of it changes: a full disk
// fails there and leaves an existing file as it was.  Where the file system
// cannot reserve, the write goes ahead unreserved.  The file is then
// truncated to the new size.
bridge_status apply_patch_file(const char* old_path, const char* new_path, const char* patch_path,
                               const apply_options& options = apply_options{}) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_PATCH_FILES_H
