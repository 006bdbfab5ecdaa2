/*
 * packdiff: binary patches between two versions of a file.
 *
 * Two engines work on memory images and reach the outside world only
 * through the small callback records below:
 *   - bsdiff  makes the record stream of a patch from an old and a new image;
 *   - bspatch rebuilds the new image from the old image and that stream;
 *   - bspatch_stream does the same but hands the new file out as it is
 *     rebuilt, so that neither image needs to be held whole.
 *
 * A patch file is the 16-byte magic "QORVANE/BSDIFF43", the new size as an
 * 8-byte sign-magnitude little-endian integer, then one bzip2 stream (block
 * size 9) holding the record stream.  Reading and writing such files is the
 * job of the Java entry points (com.dranek.net.PackJNI) and of the packdiff
 * command-line tool, not of these functions.
 *
 * Every function here may run on several threads at once, provided each call
 * has its own buffers and its own callback record.  The library keeps no
 * global state, starts no thread and never throws; callbacks must not throw
 * or longjmp either.
 *
 * Valid C99 and C++.
 */
#ifndef PACKDIFF_H
#define PACKDIFF_H

#include <stddef.h>
#include <stdint.h>

#define PACKDIFF_VERSION_MAJOR 1
#define PACKDIFF_VERSION_MINOR 0
#define PACKDIFF_VERSION_PATCH 0
#define PACKDIFF_VERSION_STRING "1.0.0"

#if defined(PACKDIFF_BUILDING_LIBRARY) && defined(__GNUC__)
#define PACKDIFF_API __attribute__((visibility("default")))
#else
#define PACKDIFF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Where bsdiff takes its memory and sends its output.
 *
 * context  the caller's; bsdiff never reads it.  write() reaches it through
 *          the sink pointer it receives.
 * alloc    returns a block of at least size bytes, aligned for int64_t as
 *          malloc's blocks are, or NULL.  Called at most
 *          three times per bsdiff call, in this order: (old_size + 1) * 8,
 *          new_size + 1, (old_size + 1) * 8.
 * dealloc  releases a block that alloc returned.  bsdiff returns every block
 *          it obtained before it returns, on every path.
 * write    consumes length bytes (1 .. 2147483647) in call order and returns
 *          0 on success.  -1 stops bsdiff at once.  Any other value lets the
 *          rest of the current section be written, in pieces of at most
 *          2147483647 bytes, and then makes bsdiff fail unless the results of
 *          that section's pieces add up to 0 (so returning the byte count
 *          always fails).  The bytes are only valid during the call.
 */
struct bsdiff_sink {
  void *context;
  void *(*alloc)(size_t size);
  void (*dealloc)(void *block);
  int32_t (*write)(struct bsdiff_sink *sink, const void *data, int32_t length);
};

/*
 * Writes the record stream that turns old_data[0 .. old_size-1] into
 * new_data[0 .. new_size-1] through sink->write.  Both images are read only.
 *
 * Returns 0 when the whole stream has been written, -1 when an alloc or a
 * write failed, or when a size is negative or too large for this platform's
 * size_t ((old_size + 1) * 8 and new_size + 1 must fit).  Size errors are
 * reported before any alloc.  Bytes written before a failure stay written.
 */
PACKDIFF_API int bsdiff(const uint8_t *old_data, int64_t old_size, const uint8_t *new_data,
                        int64_t new_size, struct bsdiff_sink *sink);

/*
 * Where bspatch pulls the record stream from.
 *
 * context  the caller's; bspatch never reads it.
 * read     places exactly length bytes (0 .. 2147483647) of the stream at
 *          buffer and returns 0, or returns non-zero.  There is no partial
 *          success.  A request of length 0 must succeed.
 */
struct bspatch_source {
  void *context;
  int (*read)(struct bspatch_source *source, void *buffer, int32_t length);
};

/*
 * Rebuilds new_data[0 .. new_size-1] from old_data[0 .. old_size-1] and the
 * records read from source.  Allocates nothing; never writes outside
 * new_data[0 .. new_size-1] and never reads outside the old image.
 *
 * Returns 0 when the new image is complete (at once, with no read, when
 * new_size <= 0), -1 when a read fails or a record is malformed.  After -1
 * the contents of new_data are unspecified.
 */
PACKDIFF_API int bspatch(const uint8_t *old_data, int64_t old_size, uint8_t *new_data,
                         int64_t new_size, struct bspatch_source *source);

/*
 * Where bspatch_stream sends the new file.
 *
 * context  the caller's; bspatch_stream never reads it.
 * write    consumes the next length bytes (1 .. 2147483647) of the new file,
 *          in order, and returns 0; any other result stops bspatch_stream at
 *          once.  The bytes are only valid during the call.
 */
struct bspatch_sink {
  void *context;
  int (*write)(struct bspatch_sink *sink, const void *data, int32_t length);
};

/*
 * Applies the same records by the same rules as bspatch, but hands the new
 * file to sink->write as it is rebuilt instead of filling a buffer of
 * new_size bytes, so the new file may be larger than memory.  The old image,
 * old_data[0 .. old_size-1], is only read, in the records' order: memory the
 * caller may have mapped from the old file.  buffer[0 .. buffer_size-1] is
 * the working window the sections pass through.
 *
 * Requests to source: per record 8, 8, 8 bytes, then the add section and the
 * insert section.  A section of at most buffer_size bytes is one request, so
 * where every section fits the requests are exactly bspatch's; a longer one
 * is requested in pieces of buffer_size bytes and a shorter last piece.  An
 * empty section is one request of 0 bytes, as in bspatch.  Each piece goes
 * to sink->write once its old bytes are added (empty pieces are not
 * written).
 *
 * Returns 0 when the new file is complete (at once, with no request and no
 * write, when new_size <= 0), -1 when a read or a write fails, a record is
 * malformed (refused at the same record and field as bspatch refuses it), or
 * buffer is null or buffer_size below 1 while new_size > 0 (before any
 * request).  After -1 the bytes written are the start of the new file up to
 * the last section piece that was complete; the caller must not use them as
 * the new file.
 *
 * Allocates nothing, keeps no state, starts no thread; the callbacks run on
 * the caller's thread, one at a time.
 */
PACKDIFF_API int bspatch_stream(const uint8_t *old_data, int64_t old_size, int64_t new_size,
                                struct bspatch_source *source, struct bspatch_sink *sink,
                                uint8_t *buffer, int32_t buffer_size);

#ifdef __cplusplus
}
#endif

#endif /* PACKDIFF_H */
