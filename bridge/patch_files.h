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

struct bsdiff_sink;
struct bspatch_source;

namespace packdiff {

// How far a call has come: called with the number of new-image bytes covered
// by the records written (making) or read (applying) so far.
struct progress_observer {
  void* context;
  void (*report)(void* context, std::int64_t done, std::int64_t total);
  // Applying with a body_decoder whose image cannot stand: called once
  // before the body is read again serially, whose reports then count from
  // the start again.  May be null.
  void (*rereading)(void* context) = nullptr;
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

// Fills a buffer with a whole regular file in place of the looped read: the
// command-line tool reads large inputs on several threads.  Exactly size
// bytes from offset 0 of fd into data; false with *error set as read_fully
// sets it (EIO for a file that ends early).
struct image_filler {
  void* context;
  bool (*fill)(void* context, int fd, std::uint8_t* data, std::int64_t size, int* error);
};

// The diff engine and the body's compressor in place of bsdiff and libbz2's
// file stream: the command-line tool's parallel engine, which must write the
// same bytes.  Streams are std::FILE pointers standing right behind the
// header.
struct body_encoder {
  void* context;
  // Starts the body on stream, for records of images of these sizes: a
  // handle, or null (errno set), which stops the call at open_compressor.
  void* (*open)(void* context, void* stream, std::int64_t old_size, std::int64_t new_size);
  // bsdiff_sink::write over the handle in sink->context.
  std::int32_t (*write)(bsdiff_sink* sink, const void* data, std::int32_t length);
  // bsdiff's contract: the records of the two images, to sink.
  int (*make_records)(void* context, const std::uint8_t* old_data, std::int64_t old_size,
                      const std::uint8_t* new_data, std::int64_t new_size, bsdiff_sink* sink);
  // Completes the body and releases the handle, whatever happened before;
  // false (errno set) when the body could not be completed.
  bool (*finish)(void* context, void* handle);
};

// The body's decompressor in place of libbz2's file stream, for the
// command-line tool's parallel engine.  An image it builds stands only when
// it says the whole body checked out; otherwise the body is read again
// serially, through libbz2's file stream as without a decoder, so that the
// result is always the serial one.
struct body_decoder {
  void* context;
  // Takes the body from stream: a handle, or null (errno set), which stops the
  // call at open_decompressor; null with ESPIPE instead says that the
  // decoder cannot take this stream, which libbz2's file stream then reads
  // as without a decoder.
  void* (*open)(void* context, void* stream);
  // bspatch_source::read over the handle in source->context.
  int (*read)(bspatch_source* source, void* buffer, std::int32_t length);
  // After bspatch succeeded: whether the whole body checked out.
  bool (*verified)(void* context, void* handle);
  // The same body from its start as a std::FILE pointer owned by the handle,
  // for the serial reading; null (errno set) when there is none.
  void* (*serial_stream)(void* context, void* handle);
  // Releases the handle.
  void (*close)(void* context, void* handle);
};

struct make_options {
  file_access access = file_access::single_call;
  const progress_observer* progress = nullptr;
  const image_check* inputs = nullptr;
  // The patch goes to this descriptor instead of patch_path (created or
  // truncated with fopen "w").  Opened only after both inputs are read.
  const descriptor_opener* output = nullptr;
  // The command-line tool's parallel engine, or null for bsdiff and libbz2.
  const body_encoder* encoder = nullptr;
  // With looped access, reads the inputs in place of the serial loop.
  const image_filler* filler = nullptr;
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
  // The command-line tool's parallel decompressor, or null for libbz2.
  const body_decoder* decoder = nullptr;
  // With looped access, reads the old file in place of the serial loop.
  const image_filler* filler = nullptr;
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
// cannot reserve, the call fails there too when the free space cannot hold
// the file's growth.  The file is then truncated to the new size.  A new
// file that the call created is removed again when writing it fails.
// apply_records carries ENOMEM when the decompressor ran out of memory, EIO
// when the patch could not be read, EINVAL for a damaged, short or malformed
// body.
bridge_status apply_patch_file(const char* old_path, const char* new_path, const char* patch_path,
                               const apply_options& options = apply_options{}) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_PATCH_FILES_H
