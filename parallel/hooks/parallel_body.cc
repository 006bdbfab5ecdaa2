#include "parallel/hooks/parallel_body.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "packdiff.h"
#include "parallel/bz2/parallel_writer.h"
#include "parallel/bz2/stream_reader.h"
#include "parallel/diff/parallel_diff.h"
#include "parallel/hooks/bz2_parallel_adapters.h"
#include "parallel/hooks/parallel_read.h"
#include "parallel/threads/pod_buffer.h"

namespace packdiff {
namespace {

const parallel_settings& settings_of(void* context) noexcept {
  return *static_cast<const parallel_settings*>(context);
}
unsigned threads_of(void* context) noexcept { return settings_of(context).threads; }

// The threads that code the body's bzip2 blocks, of at most `threads`: each
// holds about 10 MiB while it codes a block (the block, its suffix array and
// the sort's work space, and its two blocks of input and output; libbz2's
// own coder takes less), and the diff's memory bound, 10 x
// old + 2 x new + 64 MiB, leaves them about the old image's size and 56 MiB
// beside the engine's own (the images, the suffix array and the stretch
// lists, about 9 x old + 2 x new): 5 or more.
unsigned body_coders(unsigned threads, std::uint64_t old_size) noexcept {
  constexpr std::uint64_t kPerCoder = std::uint64_t{10} << 20;
  const std::uint64_t most = (old_size + (std::uint64_t{56} << 20)) / kPerCoder;
  return threads < most ? threads : static_cast<unsigned>(most);
}

// The coders of the last blocks, once the records are written: the engine's
// own memory is freed by then, and the bound leaves the coders about
// 9 x old + new + 64 MiB beside the images, of which 16 MiB stay unclaimed
// for what a coder's estimate leaves out (the threads' stacks and heaps,
// the writer's queue).
unsigned closing_coders(unsigned threads, std::uint64_t old_size, std::uint64_t new_size) noexcept {
  constexpr std::uint64_t kPerCoder = std::uint64_t{10} << 20;
  const std::uint64_t most = (9 * old_size + new_size + (std::uint64_t{48} << 20)) / kPerCoder;
  return threads < most ? threads : static_cast<unsigned>(most);
}

void* open_writer(void* context, void* stream, std::int64_t old_size,
                  std::int64_t new_size) noexcept {
  const std::uint64_t old_bytes = old_size > 0 ? static_cast<std::uint64_t>(old_size) : 0;
  const std::uint64_t new_bytes = new_size > 0 ? static_cast<std::uint64_t>(new_size) : 0;
  const unsigned threads = threads_of(context);
  auto* writer = new (std::nothrow) bz2_parallel_writer(
      body_coders(threads, old_bytes), bz2_byte_sink{stream, bz2_file_sink_write}, 9,
      closing_coders(threads, old_bytes, new_bytes));
  if (writer == nullptr) errno = ENOMEM;
  return writer;
}

int make_records(void* context, const std::uint8_t* old_data, std::int64_t old_size,
                 const std::uint8_t* new_data, std::int64_t new_size, bsdiff_sink* sink) noexcept {
  return parallel_bsdiff(old_data, old_size, new_data, new_size, sink, threads_of(context));
}

bool finish_writer(void*, void* handle) noexcept {
  auto* writer = static_cast<bz2_parallel_writer*>(handle);
  const bool finished = writer->finish();
  delete writer;
  if (!finished && errno == 0) errno = EIO;
  return finished;
}

// The body's reader, over the patch stream itself: the body is read as the
// records need it, never whole, and never past the block they end in (plus
// the reader's window), as libbz2's reader goes.  The serial reading starts
// again from the body's start, so the patch must be a regular file.
struct body_reading {
  std::FILE* stream = nullptr;
  off_t body_start = 0;
  bz2_stream_reader* reader = nullptr;
  ~body_reading() { delete reader; }
};

// The threads worth starting for a body of `bytes`: lanes pay for their
// start only over pieces of small_block bytes and more, at least two of
// them, and a block of such a body rarely packs into less than four such
// pieces; so no more lanes than the body has room for such blocks.
unsigned body_threads(unsigned threads, std::uint64_t bytes, std::size_t small_block) noexcept {
  const std::uint64_t bytes_per_lane = 4 * std::uint64_t{small_block};
  if (bytes < 2 * std::uint64_t{small_block}) return 1;
  const std::uint64_t wanted = bytes / bytes_per_lane < 2 ? 2 : bytes / bytes_per_lane;
  unsigned t = 2;
  while (t < threads && bz2_stream_reader::lanes(t) < wanted) ++t;
  return t < threads ? t : threads;
}

void* open_reader(void* context, void* stream) noexcept {
  auto* in = static_cast<std::FILE*>(stream);
  // A pipe cannot be read again: ESPIPE sends it to libbz2's stream.
  const off_t start = ::ftello(in);
  if (start < 0) {
    errno = ESPIPE;
    return nullptr;
  }
  // A body on a regular file tells its size; the stream may end sooner,
  // never later.
  const std::size_t small_block = settings_of(context).small_block != 0
                                      ? settings_of(context).small_block
                                      : bz2_stream_reader::kSmallBlock;
  unsigned threads = threads_of(context);
  struct stat st {};
  if (::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
    const std::uint64_t body =
        st.st_size > start ? static_cast<std::uint64_t>(st.st_size - start) : 0;
    threads = body_threads(threads, body, small_block);
  }
  auto* reading = new (std::nothrow) body_reading;
  if (reading != nullptr)
    reading->reader = new (std::nothrow) bz2_stream_reader(in, threads, small_block);
  if (reading == nullptr || reading->reader == nullptr) {
    delete reading;
    errno = ENOMEM;
    return nullptr;
  }
  reading->stream = in;
  reading->body_start = start;
  return reading;
}

int read_body(bspatch_source* source, void* buffer, std::int32_t length) noexcept {
  auto* reading = static_cast<body_reading*>(source->context);
  if (length < 0 || reading->reader == nullptr) return -1;
  return reading->reader->read(buffer, static_cast<std::size_t>(length)) ? 0 : -1;
}

bool verified(void*, void* handle) noexcept {
  bz2_stream_reader* const reader = static_cast<body_reading*>(handle)->reader;
  return reader != nullptr && reader->stop_is_clean();
}

// The reader's memory goes before the serial reading starts.
void* serial_stream(void*, void* handle) noexcept {
  auto* reading = static_cast<body_reading*>(handle);
  delete reading->reader;
  reading->reader = nullptr;
  std::clearerr(reading->stream);
  if (::fseeko(reading->stream, reading->body_start, SEEK_SET) != 0) return nullptr;
  return reading->stream;
}

void close_reader(void*, void* handle) noexcept { delete static_cast<body_reading*>(handle); }

bool fill_image(void* context, int fd, std::uint8_t* data, std::int64_t size, int* error) noexcept {
  return parallel_read(fd, data, size, threads_of(context), error);
}

}  // namespace

image_filler parallel_image_filler(const parallel_settings* settings) noexcept {
  return {const_cast<parallel_settings*>(settings), fill_image};
}

body_encoder parallel_body_encoder(const parallel_settings* settings) noexcept {
  return {const_cast<parallel_settings*>(settings), open_writer, parallel_bz2_sink_write,
          make_records, finish_writer};
}

body_decoder parallel_body_decoder(const parallel_settings* settings) noexcept {
  return {const_cast<parallel_settings*>(settings),
          open_reader,
          read_body,
          verified,
          serial_stream,
          close_reader};
}

}  // namespace packdiff
