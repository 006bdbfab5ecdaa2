// Times the tool's bzip2 block decoder against libbz2's BZ2_bzDecompress on
// generated block streams (run-heavy records, text-like words, random
// bytes) or on the files given: the decoder alone on one thread, and the
// reader the tool applies with at each thread count.  Every output is
// checked against libbz2's.  Each figure is the median of five runs, the
// two decoders taking turns.
//
//   bz2_decode_bench [FILE...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "parallel/bz2/block_decoder.h"
#include "parallel/bz2/stream_reader.h"
#include "reference/bz2_serial.h"

namespace {

using packdiff::reference::byte_vector;
using clock_type = std::chrono::steady_clock;

// Records of a near-identical pair: mostly zero add sections, a few changed
// bytes and short inserts.
byte_vector run_heavy(std::size_t size) {
  std::mt19937 random(1);
  byte_vector out(size, 0);
  for (std::size_t at = 0; at < size; at += 1 + random() % 200000) out[at] = random() & 0xFF;
  return out;
}

byte_vector text_like(std::size_t size) {
  static const char* const vocabulary[] = {"static ", "const ", "int ",   "return ",  "value",
                                           "(x, y)",  ";\n",    "  if (", "} else {", "data"};
  std::mt19937 random(2);
  byte_vector out;
  while (out.size() < size) {
    for (const char* w = vocabulary[random() % 10]; *w != '\0'; ++w) {
      out.push_back(static_cast<std::uint8_t>(*w));
    }
  }
  out.resize(size);
  return out;
}

byte_vector random_bytes(std::size_t size) {
  std::mt19937 random(3);
  byte_vector out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

template <typename Job>
double median_seconds(Job job) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = clock_type::now();
    job();
    times.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

bool reader_decode(const byte_vector& stream, std::size_t total, unsigned threads,
                   byte_vector* out) {
  out->resize(total);
  byte_vector backing = stream;
  std::FILE* in = fmemopen(backing.data(), backing.size(), "rb");
  if (in == nullptr) return false;
  bool ok = false;
  {
    packdiff::bz2_stream_reader reader(in, threads);
    ok = reader.read(out->data(), total) && reader.stop_is_clean();
  }
  std::fclose(in);
  return ok;
}

void bench(const std::string& name, const byte_vector& data) {
  const byte_vector stream = packdiff::reference::bz2_serial_compress(data);
  std::printf("%s: %zu bytes in %zu bytes of bzip2\n", name.c_str(), data.size(), stream.size());
  bool same = true;
  double libbz2 = 0, ours = 0;
  // Alternate the two, one run each, five times.
  std::vector<double> a, b;
  for (int i = 0; i < 5; ++i) {
    a.push_back(median_seconds([&] {
      same =
          packdiff::reference::bz2_serial_decode(stream.data(), stream.size()).out == data && same;
    }));
    b.push_back(median_seconds([&] {
      packdiff::byte_buffer out;
      same = packdiff::decode_bz2_stream(stream.data(), stream.size(), &out) &&
             byte_vector(out.data(), out.data() + out.size()) == data && same;
    }));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  libbz2 = a[2];
  ours = b[2];
  std::printf("  BZ2_bzDecompress %8.4f s   decoder, 1 thread %8.4f s   ratio %.3f%s\n", libbz2,
              ours, ours / libbz2, same ? "" : "   OUTPUT DIFFERS");
  for (unsigned threads : {1u, 2u, 4u, 8u, 15u}) {
    byte_vector out;
    bool ok = true;
    const double t =
        median_seconds([&] { ok = reader_decode(stream, data.size(), threads, &out); });
    std::printf("  reader, %2u threads %8.4f s   ratio to libbz2 %.3f%s\n", threads, t, t / libbz2,
                ok && out == data ? "" : "   OUTPUT DIFFERS");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::FILE* f = std::fopen(argv[i], "rb");
      if (f == nullptr) {
        std::perror(argv[i]);
        return 1;
      }
      byte_vector data;
      std::uint8_t buffer[1 << 16];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        data.insert(data.end(), buffer, buffer + got);
      }
      std::fclose(f);
      bench(argv[i], data);
    }
    return 0;
  }
  bench("run-heavy records", run_heavy(std::size_t{100} << 20));
  bench("text-like", text_like(std::size_t{20} << 20));
  bench("random", random_bytes(std::size_t{10} << 20));
  return 0;
}
