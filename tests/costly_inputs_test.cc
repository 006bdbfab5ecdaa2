// Catches a diff whose records differ from the independent reference engine's on the inputs
// whose searches cost most (runs, periods, copies of nearly the same bytes, Thue-Morse and
// Fibonacci words), at every thread count and at both entry widths of the exported engine, with
// the plain searches and with the searches over the prefix lengths of the old suffixes from the
// first search on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diff/make_patch.h"
#include "parallel/diff/parallel_diff.h"
#include "reference/generated_inputs.h"
#include "reference/memory_io.h"
#include "reference/reference_engine.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;
using bytes = std::vector<std::uint8_t>;

bytes slice(const bytes& b, std::size_t from, std::size_t to) {
  return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(CostlyInputs, SameRecordsAsTheReferenceAtEveryThreadCount) {
  std::mt19937_64 rng(41);
  const bytes a = random_bytes(rng, 6000, 256);
  const bytes a1 = edited(rng, a, 3);
  const bytes a2 = edited(rng, a, 3);
  const bytes text = random_bytes(rng, 6000, 26);
  const bytes unit12 = random_bytes(rng, 12, 256);
  const bytes unit255 = random_bytes(rng, 255, 256);
  const std::string u12(unit12.begin(), unit12.end());
  const std::string u255(unit255.begin(), unit255.end());
  struct pair_case {
    const char* name;
    bytes old_data;
    bytes new_data;
  };
  const std::vector<pair_case> cases = {
      {"zeros, a few changed", bytes(9000, 0), edited(rng, bytes(9000, 0), 3)},
      {"one byte value against random", bytes(3000, 'x'), random_bytes(rng, 3000, 256)},
      {"period 1 to 3 runs", periodic(6000, "ab"), periodic(6000, "abc")},
      {"period 12 with a phase shift", periodic(6000, u12), slice(periodic(6005, u12), 5, 6005)},
      {"period 12 with a phase shift, edited", edited(rng, periodic(6000, u12), 2),
       edited(rng, slice(periodic(6005, u12), 5, 6005), 2)},
      {"period 255 with edits", periodic(12000, u255), edited(rng, periodic(12000, u255), 6)},
      {"run in the old", concat({slice(a, 0, 3000), bytes(5000, 0), slice(a, 3000, 6000)}), a},
      {"run in the new", a, concat({slice(a, 0, 3000), bytes(5000, 0), slice(a, 3000, 6000)})},
      {"period 3 run in the new", a,
       concat({slice(a, 0, 2000), periodic(4000, "xyz"), slice(a, 2000, 6000)})},
      {"zero run in a text", text,
       concat({slice(text, 0, 3000), bytes(4000, 0), slice(text, 3000, 6000)})},
      {"two near-equal copies", concat({a, a1}), a},
      {"two near-equal copies, other order", concat({a1, a}), a},
      {"two near-equal copies, new edited", concat({a1, a}), a2},
      {"three near-equal copies", concat({a1, a2, a}), edited(rng, a, 2)},
      {"thue-morse", thue_morse_word(8192), edited(rng, thue_morse_word(8192), 1)},
      {"fibonacci", fibonacci_word(8000), edited(rng, fibonacci_word(8000), 1)},
      {"random, sparse edits", a, edited(rng, a, 4)},
  };
  for (const pair_case& c : cases) {
    const bytes want = reference_diff(c.old_data, c.new_data);
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      // As it comes; the prefix lengths from the first search; and those
      // asked for from the first search but refused by the memory rule.
      for (const int way : {0, 1, 2}) {
        const std::uint64_t budget = way == 0 ? kLcpBudgetPerByte : 0;
        recording_sink sink;
        const int result =
            parallel_bsdiff(c.old_data.data(), static_cast<std::int64_t>(c.old_data.size()),
                            c.new_data.data(), static_cast<std::int64_t>(c.new_data.size()),
                            &sink.sink, threads, nullptr, budget, way == 2 ? 1 : 0);
        const std::string label = std::string(c.name) + ", " + std::to_string(threads) +
                                  " threads" +
                                  (way == 1   ? ", prefix lengths"
                                   : way == 2 ? ", prefix lengths refused"
                                              : "");
        EXPECT_EQ(result, 0) << label;
        EXPECT_TRUE(sink.bytes == want) << label;
      }
    }
    // One thread is the exported engine with 32-bit entries; the same with
    // 64-bit ones.
    recording_sink sink;
    EXPECT_EQ(make_patch(c.old_data.data(), static_cast<std::int64_t>(c.old_data.size()),
                         c.new_data.data(), static_cast<std::int64_t>(c.new_data.size()),
                         &sink.sink, index_width::wide),
              0)
        << c.name;
    EXPECT_TRUE(sink.bytes == want) << c.name << ", 64-bit entries";
  }
}

}  // namespace
}  // namespace packdiff::testing
