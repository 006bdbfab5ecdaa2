// Catches a diff engine, at either index width, whose alloc calls, write calls or bytes differ
// from what the independent reference engine's record stream implies, on any input.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diff/make_patch.h"
#include "format/patch_format.h"
#include "reference/generated_inputs.h"
#include "reference/memory_io.h"
#include "reference/reference_engine.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;

// Everything a sink can observe of one call.
struct observed {
  int result = 0;
  std::vector<std::size_t> allocs;
  std::vector<std::size_t> deallocs;
  std::vector<std::int32_t> writes;
  bytes stream;
  bool released = false;
};

observed run(index_width width, const bytes& old_data, const bytes& new_data,
             std::size_t fail_write_at, std::size_t fail_alloc_at) {
  recording_sink sink;
  sink.fail_write_at = fail_write_at;
  sink.fail_alloc_at = fail_alloc_at;
  observed o;
  o.result =
      make_patch(old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
                 static_cast<std::int64_t>(new_data.size()), &sink.sink, width);
  o.allocs = sink.allocs;
  o.deallocs = sink.deallocs;
  o.writes = sink.writes;
  o.stream = sink.bytes;
  o.released = sink.all_released();
  return o;
}

// What a sink sees of a call whose records are `stream`: the three blocks,
// released in reverse order, and per record one write of the control record
// and one of each non-empty section; a write or alloc that fails ends it.
observed expected(const bytes& old_data, const bytes& new_data, const bytes& stream,
                  std::size_t fail_write_at, std::size_t fail_alloc_at) {
  observed o;
  const std::size_t array_bytes = 8 * (old_data.size() + 1);
  const std::vector<std::size_t> blocks = {array_bytes, new_data.size() + 1, array_bytes};
  const std::size_t allocs = fail_alloc_at == 0 ? 3 : fail_alloc_at;
  o.allocs.assign(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(allocs));
  // The group array goes first, after the sort; then scratch, then the array.
  const std::size_t granted = fail_alloc_at == 0 ? 3 : fail_alloc_at - 1;
  if (granted == 3) o.deallocs = {2};
  for (std::size_t k = granted < 2 ? granted : 2; k-- > 0;) o.deallocs.push_back(k);
  o.released = true;
  if (fail_alloc_at != 0) {
    o.result = -1;
    return o;
  }
  std::size_t at = 0;
  std::vector<std::int32_t> lengths;
  while (at < stream.size()) {
    const std::int64_t add = decode_offset(stream.data() + at + kAddLengthAt);
    const std::int64_t insert = decode_offset(stream.data() + at + kInsertLengthAt);
    lengths.push_back(static_cast<std::int32_t>(kControlSize));
    if (add > 0) lengths.push_back(static_cast<std::int32_t>(add));
    if (insert > 0) lengths.push_back(static_cast<std::int32_t>(insert));
    at += kControlSize + static_cast<std::size_t>(add + insert);
  }
  o.writes = lengths;
  o.stream = stream;
  if (fail_write_at != 0 && fail_write_at <= lengths.size()) {
    o.result = -1;
    // The failing write is seen, with its bytes, and is the last.
    o.writes.resize(fail_write_at);
    std::size_t kept = 0;
    for (const std::int32_t w : o.writes) kept += static_cast<std::size_t>(w);
    o.stream.resize(kept);
  }
  return o;
}

void expect_same(const bytes& old_data, const bytes& new_data, const std::string& what,
                 std::size_t fail_write_at = 0, std::size_t fail_alloc_at = 0) {
  const observed want = expected(old_data, new_data, reference_diff(old_data, new_data),
                                 fail_write_at, fail_alloc_at);
  for (const index_width width : {index_width::narrow, index_width::wide}) {
    const std::string label = what + (width == index_width::narrow ? " (32-bit)" : " (64-bit)");
    const observed got = run(width, old_data, new_data, fail_write_at, fail_alloc_at);
    EXPECT_EQ(got.result, want.result) << label;
    EXPECT_EQ(got.allocs, want.allocs) << label;
    EXPECT_EQ(got.deallocs, want.deallocs) << label;
    EXPECT_EQ(got.writes, want.writes) << label;
    EXPECT_TRUE(got.stream == want.stream) << label;
    EXPECT_TRUE(got.released) << label;
  }
}

TEST(EngineEquality, GeneratedPairs) {
  std::mt19937_64 rng(2024);
  const bytes random_4k = random_bytes(rng, 4096, 256);
  const auto binary_like = [&](int sections) {
    // Random code-like bytes with zero padding between "sections".
    bytes b;
    for (int s = 0; s < sections; ++s) {
      const bytes part = random_bytes(rng, 200 + below(rng, 2000), s % 3 == 0 ? 4 : 256);
      b.insert(b.end(), part.begin(), part.end());
      b.insert(b.end(), below(rng, 700), 0);
    }
    return b;
  };
  const bytes binaryish = binary_like(12);
  // Large enough for the byte-pair slots, and edited enough for the scan to
  // search often enough to build them.
  const bytes large_binary = binary_like(160);
  struct pair_case {
    const char* name;
    bytes old_data;
    bytes new_data;
  };
  const std::vector<pair_case> cases = {
      {"both empty", {}, {}},
      {"empty old", {}, random_4k},
      {"empty new", random_4k, {}},
      {"one byte each", {7}, {7}},
      {"identical random", random_4k, random_4k},
      {"disjoint random", random_4k, random_bytes(rng, 3000, 256)},
      {"shifted", random_4k, bytes(random_4k.begin() + 100, random_4k.end())},
      {"random edits", random_4k, edited(rng, random_4k, 30)},
      {"binary with padding", binaryish, edited(rng, binaryish, 25)},
      {"large binary, many edits", large_binary, edited(rng, large_binary, 3000)},
      {"zeros vs itself", bytes(20000, 0), bytes(20000, 0)},
      {"zeros vs few changed", bytes(20000, 0), edited(rng, bytes(20000, 0), 4)},
      {"zeros vs longer zeros", bytes(5000, 0), bytes(9000, 0)},
      {"0xff run vs zeros", bytes(5000, 0xFF), bytes(5000, 0)},
      {"runs of two values", periodic(8000, std::string(300, 'a') + std::string(200, 'b')),
       periodic(9000, std::string(200, 'a') + std::string(300, 'b'))},
      {"period 2", periodic(12000, "\x12\x34"), edited(rng, periodic(12000, "\x12\x34"), 6)},
      {"period 7", periodic(12000, "ABCDEFG"), edited(rng, periodic(12000, "ABCDEFG"), 6)},
      {"period 7 vs period 2", periodic(6000, "ABCDEFG"), periodic(6000, "AB")},
      {"small alphabet", random_bytes(rng, 6000, 2), random_bytes(rng, 6000, 2)},
      // A small old image leaves room for few stretches: the lists take
      // longer minimum lengths, or none, and bytes are read instead.
      {"many runs, small old", periodic(200, std::string(40, 'x') + "yz"),
       periodic(30000, std::string(40, 'x') + std::string(33, 'y') +
                           "abcabcabcabcabcabcabcabcabcabcabcabcabc")},
      {"periods 3 to 6", periodic(9000, std::string("abc") + "abcd" + "abcde" + "abcdef"),
       edited(rng,
              periodic(9000, std::string("abcabcabc") + "abcdabcd" + "abcdeabcde" + "abcdefabcdef"),
              10)},
      {"small alphabet edits", random_bytes(rng, 6000, 3),
       edited(rng, random_bytes(rng, 6000, 3), 20)},
  };
  for (const pair_case& c : cases) expect_same(c.old_data, c.new_data, c.name);
  for (int i = 0; i < 60; ++i) {
    const bytes old_data = edited(
        rng, random_bytes(rng, below(rng, 3000), 1 + static_cast<unsigned>(below(rng, 256))), 5);
    const bytes new_data = edited(rng, old_data, static_cast<int>(below(rng, 20)));
    expect_same(old_data, new_data, "random pair " + std::to_string(i));
  }
}

TEST(EngineEquality, FailuresStopAtTheSamePoint) {
  std::mt19937_64 rng(5);
  const bytes old_data = random_bytes(rng, 3000, 16);
  const bytes new_data = edited(rng, old_data, 15);
  for (std::size_t k = 1; k <= 3; ++k) expect_same(old_data, new_data, "alloc fails", 0, k);
  for (const std::size_t k :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{20}})
    expect_same(old_data, new_data, "write fails", k);
}

}  // namespace
}  // namespace packdiff::testing
