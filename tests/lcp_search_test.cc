// Catches an LCP-answered match search that decides a probe otherwise than the byte compare, or
// returns another length or position than the plain binary search (ties, old suffixes that are
// proper prefixes of the rest, rests that are prefixes of old suffixes), whatever the previous
// search left it, and neighbour prefix lengths or range minima that are wrong.
#include "diff/lcp_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diff/suffix_lcp.h"
#include "reference/doubling_sort.h"
#include "reference/generated_inputs.h"
#include "reference/plain_search.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;
using bytes = std::vector<std::uint8_t>;

struct indexed {
  std::vector<std::int64_t> sa;
  std::vector<std::uint32_t> sa32;
  std::vector<std::uint32_t> space;
  suffix_lcp lcps;
};

std::vector<std::uint32_t> room(const bytes& old_data) {
  return std::vector<std::uint32_t>(
      suffix_lcp::bytes_needed(static_cast<std::uint32_t>(old_data.size())) / 4 + 1);
}

std::vector<std::int64_t> sorted(const bytes& old_data) {
  std::vector<std::int64_t> sa(old_data.size() + 1);
  std::vector<std::int64_t> ga(old_data.size() + 1);
  sort_suffixes(sa.data(), ga.data(), old_data.data(), static_cast<std::int64_t>(old_data.size()));
  return sa;
}

TEST(SuffixLcp, NeighbourPrefixesAndRangeMinima) {
  std::mt19937_64 rng(3);
  for (const bytes& text :
       {bytes{}, bytes{0}, bytes(300, 0), random_bytes(rng, 500, 2), periodic(400, "abc"),
        fibonacci_word(377), random_bytes(rng, 300, 256)}) {
    const std::vector<std::int64_t> sa = sorted(text);
    const std::vector<std::uint32_t> sa32(sa.begin(), sa.end());
    std::vector<std::uint32_t> space = room(text);
    const auto n = static_cast<std::uint32_t>(text.size());
    const suffix_lcp lcps(sa32.data(), text.data(), n, space.data());
    for (std::size_t a = 0; a < sa.size(); ++a) {
      ASSERT_EQ(lcps.slot_of(static_cast<std::uint64_t>(sa[a])), a);
      for (std::size_t b = a + 1; b < sa.size(); ++b) {
        const std::int64_t want =
            common_prefix_length(text.data() + sa[a], static_cast<std::int64_t>(n) - sa[a],
                                 text.data() + sa[b], static_cast<std::int64_t>(n) - sa[b]);
        ASSERT_EQ(lcps.between(a, b), static_cast<std::uint64_t>(want))
            << text.size() << " bytes, slots " << a << " " << b;
      }
    }
  }
}

// Texts long enough for the sparse table over runs of blocks, with long
// neighbour prefixes (zeros, near copies, long periods), on ranges of every
// length and with limits: the minima against byte compares.
TEST(SuffixLcp, RangeMinimaOverRunsOfBlocks) {
  std::mt19937_64 rng(5);
  const bytes copy = random_bytes(rng, 3000, 256);
  for (const bytes& text :
       {bytes(6000, 0), concat({copy, edited(rng, copy, 2), copy}), periodic(7000, "abcdefg"),
        concat({random_bytes(rng, 2000, 4), bytes(1200, 9), random_bytes(rng, 2000, 4)}),
        thue_morse_word(8192)}) {
    const std::vector<std::int64_t> sa = sorted(text);
    const std::vector<std::uint32_t> sa32(sa.begin(), sa.end());
    std::vector<std::uint32_t> space = room(text);
    const auto n = static_cast<std::uint32_t>(text.size());
    const suffix_lcp lcps(sa32.data(), text.data(), n, space.data());
    const auto want = [&](std::size_t a, std::size_t b) {
      return static_cast<std::uint64_t>(
          common_prefix_length(text.data() + sa[a], static_cast<std::int64_t>(n) - sa[a],
                               text.data() + sa[b], static_cast<std::int64_t>(n) - sa[b]));
    };
    for (int k = 0; k < 4000; ++k) {
      const std::size_t a = below(rng, sa.size() - 1);
      // Short ranges (inside a block or two) as often as long ones.
      const std::size_t most = k % 2 == 0 ? 40 : sa.size() - 1 - a;
      const std::size_t b = a + 1 + below(rng, most < sa.size() - 1 - a ? most : sa.size() - 1 - a);
      ASSERT_EQ(lcps.between(a, b), want(a, b)) << text.size() << " bytes, slots " << a << " " << b;
      // Asked only how it stands to a length: as far as that.
      const std::uint64_t limit =
          k % 3 == 0 ? want(a, b) : below(rng, static_cast<std::size_t>(2 * want(a, b) + 2));
      ASSERT_EQ(lcps.between(a, b, limit), std::min(want(a, b), limit))
          << text.size() << " bytes, slots " << a << " " << b << ", limit " << limit;
    }
    for (std::size_t a = 0; a + 1 < sa.size(); ++a)
      ASSERT_EQ(lcps.between(a, a + 1), want(a, a + 1));
  }
}

// Searches the positions of new_data in the given order, each with the
// hint the one before left, and compares with the plain search.
void expect_plain_matches(const bytes& old_data, const bytes& new_data,
                          const std::vector<std::size_t>& order, const std::string& label) {
  const std::vector<std::int64_t> sa = sorted(old_data);
  const std::vector<std::uint32_t> sa32(sa.begin(), sa.end());
  std::vector<std::uint32_t> space = room(old_data);
  const auto n = static_cast<std::uint32_t>(old_data.size());
  const suffix_lcp lcps(sa32.data(), old_data.data(), n, space.data());
  // Without and with the slots of the byte pairs (from two bytes of old on).
  const auto pairs = std::make_unique<pair_slots<std::uint32_t>>();
  if (n >= 2) find_pair_slots(old_data.data(), n, pairs.get());
  const pair_slots<std::uint32_t>* const ways[] = {pairs.get(), nullptr};
  for (const pair_slots<std::uint32_t>* slots : ways) {
    if (n < 2 && slots != nullptr) continue;
    lcp_hint hint;
    for (const std::size_t q : order) {
      const match got = lcp_find_match(sa32.data(), lcps, old_data.data(), n, new_data.data(),
                                       new_data.size(), q, &hint, nullptr, slots);
      const plain_match want =
          find_longest_match(sa.data(), old_data.data(), n, new_data.data() + q,
                             static_cast<std::int64_t>(new_data.size() - q), 0, n);
      const std::string with = slots != nullptr ? ", byte pairs" : "";
      ASSERT_EQ(got.length, want.length) << label << with << " at " << q;
      ASSERT_EQ(got.position, want.position) << label << with << " at " << q;
    }
  }
}

TEST(LcpSearch, SameMatchAsThePlainSearchWhateverTheSearchBefore) {
  std::mt19937_64 rng(29);
  const bytes code = random_bytes(rng, 2000, 256);
  const bytes near_copy = edited(rng, code, 3);
  struct pair_case {
    const char* name;
    bytes old_data;
    bytes new_data;
  };
  const std::vector<pair_case> cases = {
      {"empty old", {}, random_bytes(rng, 20, 4)},
      {"one byte old", {7}, {7, 7, 8}},
      // Position 1 matches one byte where position 0 matches two.
      {"two zeros", {0, 0}, {0, 0}},
      {"rest a prefix of a suffix", {'a', 'b', 'c'}, {'a', 'b'}},
      {"zeros", bytes(700, 0), concat({bytes(900, 0), {1}})},
      {"period 3 shifted", periodic(900, "abc"), periodic(1000, "bca")},
      {"period 12 shifted", periodic(1500, "0123456789ab"), periodic(1500, "56789ab01234")},
      {"random edits", code, edited(rng, code, 30)},
      {"two near-equal copies", concat({code, near_copy}), code},
      {"two near-equal copies, other order", concat({near_copy, code}), code},
      {"small alphabet", random_bytes(rng, 3000, 2), random_bytes(rng, 1500, 2)},
      {"fibonacci", fibonacci_word(2000), edited(rng, fibonacci_word(2000), 1)},
      {"thue-morse", thue_morse_word(2048), edited(rng, thue_morse_word(2048), 1)},
      {"long run in the new", code,
       concat({bytes(code.begin(), code.begin() + 700), bytes(1500, 0),
               bytes(code.begin() + 700, code.end())})},
  };
  for (const pair_case& c : cases) {
    const std::size_t size = c.new_data.size();
    std::vector<std::size_t> every(size);
    for (std::size_t q = 0; q < size; ++q) every[q] = q;
    expect_plain_matches(c.old_data, c.new_data, every, std::string(c.name) + ", in order");
    // Forward jumps of any length, as a scan makes them.
    std::vector<std::size_t> jumps;
    for (std::size_t q = 0; q < size; q += 1 + below(rng, 40)) jumps.push_back(q);
    expect_plain_matches(c.old_data, c.new_data, jumps, std::string(c.name) + ", jumping");
    // Backwards and at random: the hint is of no use and must do no harm.
    std::vector<std::size_t> shuffled = every;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    expect_plain_matches(c.old_data, c.new_data, shuffled, std::string(c.name) + ", shuffled");
  }
}

// Inside a long match probed position after position, the bytes are
// compared about once along the way, not once per position.
TEST(LcpSearch, ALongMatchIsComparedOnceAlongTheScan) {
  std::mt19937_64 rng(31);
  const bytes code = random_bytes(rng, 20000, 256);
  const bytes old_data = concat({edited(rng, code, 2), code});
  const std::vector<std::int64_t> sa = sorted(old_data);
  const std::vector<std::uint32_t> sa32(sa.begin(), sa.end());
  std::vector<std::uint32_t> space = room(old_data);
  const auto n = static_cast<std::uint32_t>(old_data.size());
  const suffix_lcp lcps(sa32.data(), old_data.data(), n, space.data());
  lcp_hint hint;
  lcp_search_stats stats;
  for (std::size_t q = 0; q < code.size(); ++q) {
    lcp_find_match(sa32.data(), lcps, old_data.data(), n, code.data(), code.size(), q, &hint,
                   &stats);
  }
  // A byte compare per probe where nothing more agrees, and each byte of the
  // new image compared a few times at most.
  EXPECT_LT(stats.bytes_compared, 40u * code.size());
}

}  // namespace
}  // namespace packdiff::testing
