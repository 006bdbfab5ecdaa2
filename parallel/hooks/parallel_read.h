// Reading a whole regular file on several threads: each thread takes pieces
// at their offsets (pread), so the copying out of the page cache and the
// first touch of the fresh buffer's pages are shared out.
#ifndef PACKDIFF_PARALLEL_HOOKS_PARALLEL_READ_H
#define PACKDIFF_PARALLEL_HOOKS_PARALLEL_READ_H

#include <cstdint>

namespace packdiff {

// Reads exactly size bytes from offset 0 of fd into data, on up to threads
// threads (fewer when the file is short or threads cannot be started; the
// caller's thread always takes part).  Short transfers and EINTR are
// retried.  False with *error set to the errno of the first failing call,
// or EIO when the file ends before size bytes.  No thread outlives the call.
bool parallel_read(int fd, std::uint8_t* data, std::int64_t size, unsigned threads,
                   int* error) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_HOOKS_PARALLEL_READ_H
