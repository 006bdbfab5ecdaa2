// Fuzz target: diff then patch.  Each engine's record stream must equal the
// independent reference engine's, and applying it to the old image must give the
// new image back.  A faster engine joins by adding a row to kEngines.
//
// The parallel engine's rows cost the most: it builds its whole set of
// tables (the 64 Ki slots of the byte pairs among them) and starts its
// threads for each input, however small.  One input in four goes through one
// of them, the input and the row chosen by a hash of its bytes (so that no
// byte value is favoured and the fuzzer tries every row in turn); the others
// meet the serial engines only.  The committed seeds come once for each
// row, so that the replay gives every row every seed.
//
// Input: 2 bytes (little-endian) say where the old image ends, the rest is
// split there into the old and the new image.  Inputs above 8 KiB are
// skipped: the reference engine is quadratic.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "diff/make_patch.h"
#include "fuzz/fuzz_input.h"
#include "packdiff.h"
#include "parallel/diff/parallel_diff.h"
#include "reference/memory_io.h"
#include "reference/reference_engine.h"

namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;

struct engine {
  const char* name;
  // Writes the record stream for the pair into *out; 0 on success.
  int (*make)(const bytes& old_data, const bytes& new_data, bytes* out);
};

// The engine at one index width, through a recording sink.
template <packdiff::index_width width>
int make_with(const bytes& old_data, const bytes& new_data, bytes* out) {
  recording_sink sink;
  const int result = packdiff::make_patch(
      old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
      static_cast<std::int64_t>(new_data.size()), &sink.sink, width);
  *out = sink.bytes;
  return result;
}

// The command-line tool's parallel engine, cut into stretches of 300 bytes
// so that small inputs splice too; with lcp_budget 0 its searches take the
// prefix lengths of the old suffixes from the first on.
template <unsigned threads, std::uint64_t lcp_budget = packdiff::kLcpBudgetPerByte>
int make_parallel(const bytes& old_data, const bytes& new_data, bytes* out) {
  recording_sink sink;
  const packdiff::scan_layout layout{
      .stretch_bytes = 300,
      .overlap_bytes = 100,
      .max_kept_per_stretch = 1 << 16,
      .split_bytes = 64,
      .max_logged_probes = 1 << 16,
      .log_after_streak = 4,
  };
  const int result = packdiff::parallel_bsdiff(
      old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
      static_cast<std::int64_t>(new_data.size()), &sink.sink, threads, &layout, lcp_budget);
  *out = sink.bytes;
  return result;
}

// Every input goes through these.
const engine kEngines[] = {
    {"bsdiff", packdiff::reference::make_records},
    {"64-bit entries", make_with<packdiff::index_width::wide>},
};

// One input in four goes through one of these.
const engine kParallelEngines[] = {
    {"parallel, 2 threads", make_parallel<2>},
    {"parallel, 3 threads", make_parallel<3>},
    {"parallel, 2 threads, prefix lengths", make_parallel<2, 0>},
};

// Checks one engine's records against the reference's and their round trip.
void check(const engine& e, const bytes& old_data, const bytes& new_data, const bytes& expected) {
  bytes records;
  if (e.make(old_data, new_data, &records) != 0) std::abort();
  if (records != expected) std::abort();
  bytes rebuilt;
  if (packdiff::reference::apply_records(old_data, static_cast<std::int64_t>(new_data.size()),
                                         records, &rebuilt) != 0) {
    std::abort();
  }
  if (rebuilt != new_data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  packdiff::fuzzing::input_reader in(data, size);
  const auto split = static_cast<std::size_t>(in.number(2));
  const bytes old_data = in.bytes(split);
  const bytes new_data = in.rest();

  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;

  const bytes expected = packdiff::reference::reference_diff(old_data, new_data);
  for (const engine& e : kEngines) check(e, old_data, new_data, expected);
  if (hash % 4 != 0) return 0;
  constexpr std::size_t kParallel = sizeof kParallelEngines / sizeof kParallelEngines[0];
  check(kParallelEngines[(hash >> 2) % kParallel], old_data, new_data, expected);
  return 0;
}
