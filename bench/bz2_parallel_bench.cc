// Times the parallel bzip2 engine against libbz2's serial stream on one
// file: compression (the file as input, as bzip2 -9 would take it) and
// decompression of the resulting stream through the streaming reader (read
// from a memory stream in pieces of 1 MiB), for 1, 2, 4 and 8 threads, and
// checks that every output equals libbz2's and that the reader vouched for
// it.
//
//   bz2_parallel_bench FILE [THREADS...]
#include <bzlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "parallel/bz2/parallel_writer.h"
#include "parallel/bz2/stream_reader.h"
#include "reference/patch_writer.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Builds the yardstick: the stream libbz2 makes on one thread at block size 9, which main compares
// byte for byte with the parallel writer's output. The FILE is a growing memory buffer, so no disk
// time enters the figure.
bytes serial_compress(bytes& data) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* f = open_memstream(&buffer, &length);
  int status = BZ_OK;
  BZFILE* handle = BZ2_bzWriteOpen(&status, f, 9, 0, 0);
  for (std::size_t at = 0; at < data.size(); at += 1 << 16) {
    // The last piece takes what is left: 150000 bytes go in as 65536, 65536 and 18928.
    const std::size_t n = data.size() - at < (1u << 16) ? data.size() - at : (1u << 16);
    BZ2_bzWrite(&status, handle, data.data() + at, static_cast<int>(n));
  }
  // With abandon set to 0, the close compresses what libbz2 still holds and writes the end of the
  // stream, so it must come before fclose.
  BZ2_bzWriteClose(&status, handle, 0, nullptr, nullptr);
  // open_memstream guarantees buffer and length only after a flush or close, so the copy below has
  // to wait for this. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

// Needs the plain size up front, since out is sized once and filled in place.
bool serial_decompress(bytes& stream, std::size_t total, bytes* out) {
  std::FILE* f = fmemopen(stream.data(), stream.size(), "rb");
  int status = BZ_OK;
  BZFILE* handle = BZ2_bzReadOpen(&status, f, 0, 0, nullptr, 0);
  out->resize(total);
  bool ok = true;
  for (std::size_t at = 0; at < total && ok; at += 1 << 20) {
    const std::size_t n = total - at < (1u << 20) ? total - at : (1u << 20);
    // A decoding error makes BZ2_bzRead return 0 and an early stream end a count below n, so
    // comparing the count catches both without looking at status.
    ok = BZ2_bzRead(&status, handle, out->data() + at, static_cast<int>(n)) == static_cast<int>(n);
  }
  BZ2_bzReadClose(&status, handle);
  std::fclose(f);
  return ok;
}

// Sink callback for the parallel writer: context is the vector that main pairs with it in
// bz2_byte_sink.
bool append(void* context, const std::uint8_t* data, std::size_t size) noexcept {
  auto* out = static_cast<bytes*>(context);
  out->insert(out->end(), data, data + size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bz2_parallel_bench FILE [THREADS...]\n");
    return 2;
  }
  bytes data;
  if (!packdiff::reference::read_file(argv[1], &data)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned> thread_counts;
  for (int i = 2; i < argc; ++i) thread_counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
  if (thread_counts.empty()) thread_counts = {1, 2, 4, 8};

  auto start = clock_type::now();
  const bytes expected = serial_compress(data);
  const double serial_c = seconds_since(start);
  // A mutable copy, because the decoders' fmemopen takes a non-const buffer; expected stays as the
  // reference for each thread count.
  bytes stream = expected;
  bytes plain;
  start = clock_type::now();
  const bool serial_ok = serial_decompress(stream, data.size(), &plain);
  const double serial_d = seconds_since(start);
  std::printf("input %zu bytes, stream %zu bytes\n", data.size(), expected.size());
  std::printf("libbz2 serial: compress %.3f s, decompress %.3f s%s\n", serial_c, serial_d,
              serial_ok && plain == data ? "" : "  (DECOMPRESSION MISMATCH)");
  std::printf("threads  compress_s  vs_serial  identical  decompress_s  vs_serial  verified\n");
  for (unsigned threads : thread_counts) {
    bytes got;
    start = clock_type::now();
    bool ok;
    {
      packdiff::bz2_parallel_writer writer(threads, packdiff::bz2_byte_sink{&got, append});
      ok = true;
      for (std::size_t at = 0; at < data.size() && ok; at += 1 << 16) {
        const std::size_t n = data.size() - at < (1u << 16) ? data.size() - at : (1u << 16);
        ok = writer.write(data.data() + at, n);
      }
      // finish() stands first so that it runs even after a failed write; the inner scope then
      // destroys the writer before the clock is read, so its teardown is timed too.
      ok = writer.finish() && ok;
    }
    const double c = seconds_since(start);
    const bool identical = ok && got == expected;

    // Allocated and zeroed before the clock starts, so only the reader's work is timed.
    bytes out(data.size());
    start = clock_type::now();
    bool verified;
    {
      std::FILE* in = fmemopen(stream.data(), stream.size(), "rb");
      packdiff::bz2_stream_reader reader(in, threads);
      verified = in != nullptr;
      for (std::size_t at = 0; at < out.size() && verified; at += 1 << 20) {
        const std::size_t n = out.size() - at < (1u << 20) ? out.size() - at : (1u << 20);
        verified = reader.read(out.data() + at, n);
      }
      // Asked only once every byte has been read: right bytes alone do not count as verified.
      verified = verified && reader.stop_is_clean();
      if (in != nullptr) std::fclose(in);
    }
    const double d = seconds_since(start);
    verified = verified && out == data;
    // The ratios are parallel time over serial time, so below 1 is faster: 0.5 s against 2.0 s
    // prints 0.250.
    std::printf("%7u  %10.3f  %9.3f  %9s  %12.3f  %9.3f  %8s\n", threads, c, c / serial_c,
                identical ? "yes" : "NO", d, d / serial_d, verified ? "yes" : "NO");
  }
  // A mismatch shows only in the printed table; the exit status stays 0.
  return 0;
}
