// Catches an induced sort, at either index width, that orders any suffix wrongly or needs more
// work space than the group-array block that bsdiff hands it, a naming of the byte level's LMS
// substrings in the scans that gives any substring another name than comparing them does, and a
// last induction by predecessor marks that places any suffix elsewhere than the plain scans.
#include "diff/induced_sort.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "diff/induced_sort_steps.h"
#include "reference/doubling_sort.h"
#include "reference/generated_inputs.h"
#include "reference/reference_engine.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;

// The induced sort at width index_t, in a work space of exactly the
// group-array block's size, 8 (n + 1) bytes, placed at an odd address.
template <typename index_t>
std::vector<std::int64_t> induced(const bytes& in, std::size_t arena_bytes) {
  std::vector<index_t> sa(in.size() + 1);
  std::vector<unsigned char> arena(arena_bytes + 1);
  EXPECT_TRUE(induced_sort<index_t>(sa.data(), in.data(), static_cast<index_t>(in.size()),
                                    arena.data() + 1, arena_bytes))
      << "length " << in.size();
  return std::vector<std::int64_t>(sa.begin(), sa.end());
}

std::vector<std::int64_t> doubling(const bytes& in) {
  std::vector<std::int64_t> sa(in.size() + 1);
  std::vector<std::int64_t> ga(in.size() + 1);
  sort_suffixes(sa.data(), ga.data(), in.data(), static_cast<std::int64_t>(in.size()));
  return sa;
}

// Fibonacci words recurse deepest for their length; Thue-Morse words have
// many equal LMS substrings at every level.
bytes fibonacci(std::size_t size) {
  bytes a = {'a'};
  bytes b = {'a', 'b'};
  while (b.size() < size) {
    bytes next = b;
    next.insert(next.end(), a.begin(), a.end());
    a = b;
    b = next;
  }
  b.resize(size);
  return b;
}

bytes thue_morse(std::size_t size) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    b[i] = static_cast<std::uint8_t>(std::popcount(static_cast<std::uint64_t>(i)) % 2);
  }
  return b;
}

std::vector<std::pair<std::string, bytes>> inputs() {
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::string, bytes>> in = {
      {"empty", {}},
      {"one zero byte", {0}},
      {"two zero bytes", {0, 0}},
      {"descending pair", {1, 0}},
      {"0xff then 0", {0xFF, 0}},
      {"zeros", bytes(1000, 0)},
      {"0xff run", bytes(777, 0xFF)},
      {"period 2", periodic(5000, "ab")},
      {"period 7", periodic(4099, "ABCDEFG")},
      {"near-periodic", periodic(4096, "abcabcabd")},
      {"Fibonacci word", fibonacci(20000)},
      {"Thue-Morse word", thue_morse(16384)},
      {"random bytes", random_bytes(rng, 1 << 16, 256)},
      {"runs of two values", periodic(9000, std::string(300, 'a') + std::string(200, 'b'))},
  };
  // Every length around the fetch-ahead distance (32) and the word size of
  // the type bits (64), over small alphabets.
  for (std::size_t n = 1; n <= 130; ++n) {
    for (unsigned alphabet : {1u, 2u, 3u, 256u}) {
      in.push_back({"length " + std::to_string(n) + " alphabet " + std::to_string(alphabet),
                    random_bytes(rng, n, alphabet)});
    }
  }
  // The types are found eight bytes at a time, where a byte's top bit is
  // where a wrong compare would show: values either side of 0x80.
  bytes around_0x80 = random_bytes(rng, 5000, 4);
  for (std::uint8_t& c : around_0x80) c = static_cast<std::uint8_t>(c + 0x7E);
  in.push_back({"values 0x7e .. 0x81", around_0x80});
  for (int i = 0; i < 100; ++i) {
    in.push_back({"random " + std::to_string(i),
                  random_bytes(rng, 1 + static_cast<std::size_t>(rng()) % 3000,
                               1 + static_cast<unsigned>(static_cast<std::size_t>(rng()) % 5))});
  }
  return in;
}

TEST(InducedSort, BothWidthsMatchTheDoublingSort) {
  for (const auto& [name, in] : inputs()) {
    const std::vector<std::int64_t> want = doubling(in);
    const std::size_t block = 8 * (in.size() + 1);
    ASSERT_EQ(induced<std::uint32_t>(in, block), want) << name << " (32-bit)";
    ASSERT_EQ(induced<std::uint64_t>(in, block), want) << name << " (64-bit)";
  }
}

TEST(InducedSort, SmallInputsMatchTheNaiveOrder) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    const bytes in = random_bytes(rng, static_cast<std::size_t>(rng()) % 40,
                                  1 + static_cast<unsigned>(static_cast<std::size_t>(rng()) % 3));
    const std::vector<std::int64_t> want = naive_suffix_array(in);
    ASSERT_EQ(induced<std::uint32_t>(in, 8 * (in.size() + 1)), want);
    ASSERT_EQ(induced<std::uint64_t>(in, 8 * (in.size() + 1)), want);
  }
}

// The bound the header states is enough, and what the sort refuses is
// refused cleanly.
TEST(InducedSort, WorkSpaceBound) {
  for (const auto& [name, in] : inputs()) {
    const std::vector<std::int64_t> want = doubling(in);
    ASSERT_EQ(induced<std::uint32_t>(
                  in, static_cast<std::size_t>(induced_sort_arena_bytes<std::uint32_t>(in.size()))),
              want)
        << name;
    ASSERT_EQ(induced<std::uint64_t>(
                  in, static_cast<std::size_t>(induced_sort_arena_bytes<std::uint64_t>(in.size()))),
              want)
        << name;
  }
  const bytes in = fibonacci(5000);
  std::vector<std::uint64_t> sa(in.size() + 1);
  std::vector<unsigned char> arena(64);
  EXPECT_FALSE(induced_sort<std::uint64_t>(sa.data(), in.data(), 5000, arena.data(), arena.size()));
}

// The first sort of the byte level, then its naming: by the marks of the scans or by comparing the
// substrings.  Returns the count of names and of unique ones, then the names in sorted order's
// heads and the reduced string.
template <typename T>
std::vector<T> first_level_names(const bytes& in, bool in_scans) {
  namespace steps = induced_sort_steps;
  const T n = static_cast<T>(in.size());
  std::vector<T> sa(in.size()), counts(256), bucket(256);
  std::vector<std::uint64_t> words(in.size() / 64 + 1);
  for (const std::uint8_t c : in) ++counts[c];
  const steps::level<std::uint8_t, T> v{in.data(),     sa.data(),     n,           256,
                                        counts.data(), bucket.data(), words.data()};
  constexpr T empty = ~T{0};
  steps::classify(v);
  T n1, names, unique = 0;
  if (in_scans) {
    steps::seed_lms_suffixes<true>(v, steps::kGroupMark<T> - 1);
    n1 = steps::induce_named(v);
    names = steps::name_lms_substrings<true>(v, n1, empty, &unique);
  } else {
    steps::seed_lms_suffixes(v, empty);
    n1 = steps::induce<true>(v);
    names = steps::name_lms_substrings(v, n1, empty, &unique);
  }
  std::vector<T> out = {names, unique};
  out.insert(out.end(), sa.begin(), sa.begin() + static_cast<std::ptrdiff_t>(names));
  out.insert(out.end(), sa.end() - static_cast<std::ptrdiff_t>(n1), sa.end());
  return out;
}

TEST(InducedSort, NamesFromTheScansMatchNamesFromCompares) {
  for (const auto& [name, in] : inputs()) {
    if (in.size() < 2) continue;
    ASSERT_EQ(first_level_names<std::uint32_t>(in, true),
              first_level_names<std::uint32_t>(in, false))
        << name;
    ASSERT_EQ(first_level_names<std::uint64_t>(in, true),
              first_level_names<std::uint64_t>(in, false))
        << name;
  }
}

// The last induction of a level, from its sorted LMS suffixes seeded at the ends of their buckets,
// by the plain scans or by the predecessor marks; C is the symbol type (bytes widened to 32-bit
// symbols stand for a level below the byte level).  Returns sa.
template <typename C, typename T>
std::vector<T> last_induction(const bytes& in, const std::vector<std::int64_t>& sorted,
                              bool by_predecessor) {
  namespace steps = induced_sort_steps;
  const T n = static_cast<T>(in.size());
  const std::vector<C> s(in.begin(), in.end());
  std::vector<T> sa(in.size()), counts(256), bucket(256);
  std::vector<std::uint64_t> words(in.size() / 64 + 1);
  for (const std::uint8_t c : in) ++counts[c];
  const steps::level<C, T> v{s.data(),      sa.data(),     n,           256,
                             counts.data(), bucket.data(), words.data()};
  steps::classify(v);
  // sorted[0] is the empty suffix.
  std::vector<T> lms;
  for (std::size_t r = 1; r < sorted.size(); ++r) {
    const T p = static_cast<T>(sorted[r]);
    if (p > 0 && v.types().is_s(p) && !v.types().is_s(p - 1)) lms.push_back(p);
  }
  std::fill(sa.begin(), sa.end(), ~T{0});
  steps::find_buckets(v, true);
  for (std::size_t r = lms.size(); r-- > 0;) {
    const auto c = static_cast<std::size_t>(s[static_cast<std::size_t>(lms[r])]);
    sa[static_cast<std::size_t>(--bucket[c])] = lms[r];
  }
  if (by_predecessor) {
    steps::induce_by_predecessor(v);
  } else {
    steps::induce<false>(v);
  }
  return sa;
}

TEST(InducedSort, LastInductionByPredecessorMarksMatchesThePlainScans) {
  for (const auto& [name, in] : inputs()) {
    if (in.size() < 2) continue;
    const std::vector<std::int64_t> sorted = doubling(in);
    const std::vector<std::uint32_t> want(sorted.begin() + 1, sorted.end());
    ASSERT_EQ((last_induction<std::uint8_t, std::uint32_t>(in, sorted, false)), want) << name;
    ASSERT_EQ((last_induction<std::uint8_t, std::uint32_t>(in, sorted, true)), want) << name;
    ASSERT_EQ((last_induction<std::uint32_t, std::uint32_t>(in, sorted, true)), want) << name;
    const std::vector<std::uint64_t> want64(sorted.begin() + 1, sorted.end());
    ASSERT_EQ((last_induction<std::uint8_t, std::uint64_t>(in, sorted, true)), want64) << name;
    ASSERT_EQ((last_induction<std::uint64_t, std::uint64_t>(in, sorted, true)), want64) << name;
  }
}

}  // namespace
}  // namespace packdiff::testing
