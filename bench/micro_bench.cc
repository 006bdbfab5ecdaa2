// Micro-benchmarks: the suffix sort in MB/s on real and synthetic inputs, the
// whole diff on a pair with many changes (the scan dominates there), and
// bspatch from memory.  Real inputs come from the corpus directory named by
// PACKDIFF_CORPUS (default bench/corpus); benchmarks whose file is missing
// are skipped.  Each sort and diff benchmark runs the library's engine and
// the reference side by side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diff/induced_sort.h"
#include "diff/lcp_search.h"
#include "diff/match_search.h"
#include "diff/suffix_lcp.h"
#include "packdiff.h"
#include "reference/doubling_sort.h"
#include "reference/plain_search.h"
#include "reference/reference_engine.h"

namespace {

using bytes = std::vector<std::uint8_t>;

std::string corpus_dir() {
  const char* dir = std::getenv("PACKDIFF_CORPUS");
  return dir != nullptr ? dir : "bench/corpus";
}

bytes read_file(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > limit) data.resize(limit);
  return data;
}

bytes synthetic(const std::string& kind, std::size_t size) {
  bytes data(size);
  std::mt19937_64 rng(7);
  if (kind == "random") {
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  } else if (kind == "zeros") {
    // all zero already
  } else if (kind == "period7") {
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>("abcdefg"[i % 7]);
  } else if (kind == "text") {
    // Words from a small vocabulary: long repeats of medium length.
    static const char* const words[] = {"the ", "patch ", "suffix ", "array ",  "of ",
                                        "old ", "new ",   "image ",  "record ", "match "};
    std::size_t i = 0;
    while (i < size) {
      const char* w = words[rng() % 10];
      for (std::size_t k = 0; w[k] != 0 && i < size; ++k)
        data[i++] = static_cast<std::uint8_t>(w[k]);
    }
  }
  return data;
}

// Sorts, with the library's induced sort (engine 0) or the reference doubling
// sort (engine 1), in blocks of the sizes that bsdiff gets.
void run_sort(benchmark::State& state, const bytes& data) {
  if (data.empty()) {
    state.SkipWithError("input missing");
    return;
  }
  const auto n = static_cast<std::int64_t>(data.size());
  std::vector<std::int64_t> sa(data.size() + 1);
  std::vector<std::int64_t> ga(data.size() + 1);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      if (!packdiff::induced_sort(reinterpret_cast<std::uint32_t*>(sa.data()), data.data(),
                                  static_cast<std::uint32_t>(n), ga.data(), ga.size() * 8)) {
        state.SkipWithError("work space too small");
      }
    } else {
      packdiff::reference::sort_suffixes(sa.data(), ga.data(), data.data(), n);
    }
    benchmark::DoNotOptimize(sa.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_sort_synthetic(benchmark::State& state, const char* kind) {
  run_sort(state, synthetic(kind, std::size_t{4} << 20));
}
void BM_sort_real(benchmark::State& state) {
  run_sort(state, read_file(corpus_dir() + "/esbuild-linux-x64/old", std::size_t{1} << 30));
}

BENCHMARK_CAPTURE(BM_sort_synthetic, random_4MiB, "random")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sort_synthetic, text_4MiB, "text")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sort_synthetic, period7_4MiB, "period7")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sort_synthetic, zeros_4MiB, "zeros")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sort_real)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// A sink that counts and drops the records.
struct null_sink {
  bsdiff_sink sink{this, std::malloc, std::free, &null_sink::write};
  std::int64_t written = 0;
  static std::int32_t write(bsdiff_sink* s, const void*, std::int32_t length) {
    static_cast<null_sink*>(s->context)->written += length;
    return 0;
  }
};

// The whole diff of the first 2 MiB of a pair whose versions are far apart:
// nearly every new position is probed, so the scan dominates.
void BM_diff_far(benchmark::State& state) {
  const std::size_t limit = std::size_t{2} << 20;
  const bytes old_data = read_file(corpus_dir() + "/esbuild-linux-arm-far/old", limit);
  const bytes new_data = read_file(corpus_dir() + "/esbuild-linux-arm-far/new", limit);
  if (old_data.empty() || new_data.empty()) {
    state.SkipWithError("input missing");
    return;
  }
  for (auto _ : state) {
    null_sink sink;
    const auto old_size = static_cast<std::int64_t>(old_data.size());
    const auto new_size = static_cast<std::int64_t>(new_data.size());
    if (state.range(0) == 0) {
      if (bsdiff(old_data.data(), old_size, new_data.data(), new_size, &sink.sink) != 0) {
        state.SkipWithError("bsdiff failed");
      }
    } else {
      sink.written =
          static_cast<std::int64_t>(packdiff::reference::reference_diff(old_data, new_data).size());
    }
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(new_data.size()));
}
BENCHMARK(BM_diff_far)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Probes at every position of the first 1 MiB of the far pair's new image:
// the match search that dominates the scan, 32-bit with run lists (engine 0),
// plain (engine 1), with run lists and the slots of the byte pairs (engine
// 2, as the parallel engine searches), or over the prefix lengths of the old
// suffixes with the hint of the position before (engine 3, as the parallel
// engine searches once its searches have proved costly; their building not
// timed).
void BM_probe_far(benchmark::State& state) {
  const bytes old_data =
      read_file(corpus_dir() + "/esbuild-linux-arm-far/old", std::size_t{1} << 30);
  const bytes new_data =
      read_file(corpus_dir() + "/esbuild-linux-arm-far/new", std::size_t{1} << 20);
  if (old_data.empty() || new_data.empty()) {
    state.SkipWithError("input missing");
    return;
  }
  const auto n = static_cast<std::uint32_t>(old_data.size());
  std::vector<std::int64_t> sa(old_data.size() + 1);
  std::vector<std::int64_t> ga(old_data.size() + 1);
  packdiff::reference::sort_suffixes(sa.data(), ga.data(), old_data.data(), n);
  std::vector<std::uint32_t> narrow(sa.begin(), sa.end());
  std::vector<packdiff::repeat_span> spans(old_data.size() / 2 + 2);
  packdiff::image_indexes images =
      packdiff::index_images(old_data.data(), n, new_data.data(), new_data.size(), spans.data(),
                             packdiff::repeat_share(spans.size() * sizeof(packdiff::repeat_span)));
  packdiff::repeat_index& old_image = images.old_image;
  packdiff::repeat_index& new_image = images.new_image;
  const auto pairs = std::make_unique<packdiff::pair_slots<std::uint32_t>>();
  packdiff::find_pair_slots(old_data.data(), n, pairs.get());
  std::vector<std::uint32_t> space(packdiff::suffix_lcp::bytes_needed(n) / 4 + 1);
  const packdiff::suffix_lcp lcps(narrow.data(), old_data.data(), n, space.data());
  for (auto _ : state) {
    std::int64_t sum = 0;
    packdiff::lcp_hint hint;
    for (std::uint64_t q = 0; q < new_data.size(); ++q) {
      switch (state.range(0)) {
        case 0:
          sum += packdiff::find_match(narrow.data(), old_image, new_image, q).length;
          break;
        case 1:
          sum += packdiff::reference::find_longest_match(
                     sa.data(), old_data.data(), n, new_data.data() + q,
                     static_cast<std::int64_t>(new_data.size() - q), 0, n)
                     .length;
          break;
        case 2:
          sum += packdiff::find_match(narrow.data(), old_image, new_image, q, pairs.get()).length;
          break;
        default:
          sum += packdiff::lcp_find_match(narrow.data(), lcps, old_data.data(), n, new_data.data(),
                                          new_data.size(), q, &hint, nullptr, pairs.get())
                     .length;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(new_data.size()));
}
BENCHMARK(BM_probe_far)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// bspatch of a real pair from an in-memory record stream.
struct memory_source {
  bspatch_source source{this, &memory_source::read};
  const bytes* stream = nullptr;
  std::size_t at = 0;
  static int read(bspatch_source* s, void* buffer, std::int32_t length) {
    auto* self = static_cast<memory_source*>(s->context);
    const auto n = static_cast<std::size_t>(length);
    if (self->stream->size() - self->at < n) return -1;
    std::memcpy(buffer, self->stream->data() + self->at, n);
    self->at += n;
    return 0;
  }
};

struct collect_sink {
  bsdiff_sink sink{this, std::malloc, std::free, &collect_sink::write};
  bytes out;
  static std::int32_t write(bsdiff_sink* s, const void* data, std::int32_t length) {
    auto* self = static_cast<collect_sink*>(s->context);
    const auto* p = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), p, p + length);
    return 0;
  }
};

void BM_bspatch_memory(benchmark::State& state) {
  const bytes old_data =
      read_file(corpus_dir() + "/rollup-android-arm-eabi/old", std::size_t{1} << 30);
  const bytes new_data =
      read_file(corpus_dir() + "/rollup-android-arm-eabi/new", std::size_t{1} << 30);
  if (old_data.empty() || new_data.empty()) {
    state.SkipWithError("input missing");
    return;
  }
  collect_sink records;
  if (bsdiff(old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
             static_cast<std::int64_t>(new_data.size()), &records.sink) != 0) {
    state.SkipWithError("bsdiff failed");
    return;
  }
  bytes rebuilt(new_data.size());
  for (auto _ : state) {
    memory_source source;
    source.stream = &records.out;
    if (bspatch(old_data.data(), static_cast<std::int64_t>(old_data.size()), rebuilt.data(),
                static_cast<std::int64_t>(rebuilt.size()), &source.source) != 0) {
      state.SkipWithError("bspatch failed");
    }
    benchmark::DoNotOptimize(rebuilt.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(new_data.size()));
}
BENCHMARK(BM_bspatch_memory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
