// Catches a tuned diff engine whose alloc calls, write calls or bytes differ from the plain
// engine's on any input.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "induced_sort.h"
#include "memory_io.h"
#include "packdiff.h"
#include "plain_diff.h"

namespace packdiff::testing {
namespace {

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

template <typename Engine>
observed run(Engine engine, const bytes& old_data, const bytes& new_data,
             std::size_t fail_write_at = 0, std::size_t fail_alloc_at = 0) {
  recording_sink sink;
  sink.fail_write_at = fail_write_at;
  sink.fail_alloc_at = fail_alloc_at;
  observed o;
  o.result = engine(old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
                    static_cast<std::int64_t>(new_data.size()), &sink.sink);
  o.allocs = sink.allocs;
  o.deallocs = sink.deallocs;
  o.writes = sink.writes;
  o.stream = sink.bytes;
  o.released = sink.all_released();
  return o;
}

int exported(const std::uint8_t* o, std::int64_t os, const std::uint8_t* n, std::int64_t ns,
             bsdiff_sink* sink) {
  return bsdiff(o, os, n, ns, sink);
}

void expect_same(const bytes& old_data, const bytes& new_data, const std::string& what,
                 std::size_t fail_write_at = 0, std::size_t fail_alloc_at = 0) {
  const observed fast = run(exported, old_data, new_data, fail_write_at, fail_alloc_at);
  const observed plain = run(plain::plain_bsdiff, old_data, new_data, fail_write_at, fail_alloc_at);
  EXPECT_EQ(fast.result, plain.result) << what;
  EXPECT_EQ(fast.allocs, plain.allocs) << what;
  EXPECT_EQ(fast.deallocs, plain.deallocs) << what;
  EXPECT_EQ(fast.writes, plain.writes) << what;
  EXPECT_TRUE(fast.stream == plain.stream) << what;
  EXPECT_TRUE(fast.released) << what;
}

// A random count below n, in size_t on every host.
std::size_t below(std::mt19937_64& rng, std::size_t n) {
  return static_cast<std::size_t>(rng() % n);
}

bytes random_bytes(std::mt19937_64& rng, std::size_t size, unsigned alphabet) {
  bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
  return b;
}

bytes periodic(std::size_t size, const std::string& unit) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
  return b;
}

// Substitutions, insertions, deletions and inserted runs at random places.
bytes edited(std::mt19937_64& rng, bytes b, int edits) {
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = b.empty() ? 0 : below(rng, b.size());
    switch (rng() % 4) {
      case 0:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + below(rng, 40),
                 static_cast<std::uint8_t>(rng()));
        break;
      case 2:
        b.erase(
            b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + below(rng, 40))));
        break;
      default:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 100 + below(rng, 3000),
                 below(rng, 2) == 0 ? 0 : 0xFF);
        break;
    }
  }
  return b;
}

TEST(EngineEquality, GeneratedPairs) {
  std::mt19937_64 rng(2024);
  const bytes random_4k = random_bytes(rng, 4096, 256);
  const bytes binaryish = [&] {
    // Random code-like bytes with zero padding between "sections".
    bytes b;
    for (int s = 0; s < 12; ++s) {
      const bytes part = random_bytes(rng, 200 + below(rng, 2000), s % 3 == 0 ? 4 : 256);
      b.insert(b.end(), part.begin(), part.end());
      b.insert(b.end(), below(rng, 700), 0);
    }
    return b;
  }();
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

// The induced sort against the doubling sort, including inputs that recurse
// deeply, and its refusal of a work space that is too small.
TEST(EngineEquality, InducedSortMatchesDoublingSort) {
  std::mt19937_64 rng(11);
  std::vector<bytes> inputs = {{},
                               {0},
                               {0, 0},
                               {1, 0},
                               bytes(1000, 0),
                               periodic(5000, "ab"),
                               periodic(5000, "abaababa"),
                               periodic(4096, "abcabcabd")};
  for (int i = 0; i < 200; ++i)
    inputs.push_back(random_bytes(rng, below(rng, 700), 1 + static_cast<unsigned>(rng() % 5)));
  inputs.push_back(random_bytes(rng, 1 << 17, 256));
  // A Fibonacci word: the deepest recursion for its length.
  bytes fib_a = {'a'};
  bytes fib_b = {'a', 'b'};
  while (fib_b.size() < 20000) {
    bytes next = fib_b;
    next.insert(next.end(), fib_a.begin(), fib_a.end());
    fib_a = fib_b;
    fib_b = next;
  }
  inputs.push_back(fib_b);
  for (const bytes& in : inputs) {
    const auto n = static_cast<std::uint32_t>(in.size());
    std::vector<std::int64_t> sa(in.size() + 1);
    std::vector<std::int64_t> ga(in.size() + 1);
    plain::plain_sort_suffixes(sa.data(), ga.data(), in.data(), n);
    std::vector<std::uint32_t> sa32(in.size() + 1);
    std::vector<std::uint64_t> arena(in.size() + 1);  // 8 (n + 1) bytes, the group block's size
    ASSERT_TRUE(sort_suffixes_32(sa32.data(), in.data(), n, arena.data(), arena.size() * 8)) << n;
    ASSERT_EQ(std::vector<std::int64_t>(sa32.begin(), sa32.end()), sa) << "length " << n;
  }
  const bytes in = random_bytes(rng, 5000, 3);
  std::vector<std::uint32_t> sa32(in.size() + 1);
  std::vector<std::uint64_t> arena(16);
  EXPECT_FALSE(sort_suffixes_32(sa32.data(), in.data(), 5000, arena.data(), arena.size() * 8));
}

}  // namespace
}  // namespace packdiff::testing
