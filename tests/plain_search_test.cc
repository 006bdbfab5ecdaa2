// Catches a match search that probes or chooses differently, including where it must return less
// than the longest match.
#include "reference/plain_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference/reference_engine.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;

// The length comes from the first NUL, so the terminator is left out and a text holding a zero
// byte has to be given as a brace list, as {0, 0} is below.
bytes text(const char* s) { return bytes(s, s + std::char_traits<char>::length(s)); }

// Runs the search as a diff would start it: a fresh suffix array of the whole old image, and slots
// 0 to old_size as the bounds. The upper bound is a slot the search may return, so it is old_size
// and not old_size - 1.
plain_match search(const bytes& old_data, const bytes& rest) {
  const std::vector<std::int64_t> suffix_array = naive_suffix_array(old_data);
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  return find_longest_match(suffix_array.data(), old_data.data(), old_size, rest.data(),
                            static_cast<std::int64_t>(rest.size()), 0, old_size);
}

TEST(PlainSearch, ChoosesBetweenTheTwoNeighbours) {
  struct search_case {
    const char* name;
    bytes old_data;
    bytes rest;
    std::int64_t length;
    // Compared even when length is 0, since the choice between the last two slots shows only here:
    // "ab" against "c" matches nothing and must still give 1, not 0.
    std::int64_t position;
  };
  // Expected values follow the probes, not the best match. For "aaaa" and "aa" the sorted suffixes
  // start at 4, 3, 2, 1, 0. Slot 2 ("aa") is not below the rest, so the upper bound drops to 2;
  // slot 1 ("a") is a prefix of the rest, so it drops to 1. Left are position 4 with 0 bytes and
  // position 3 with 1.
  const std::vector<search_case> cases = {
      // Position 1 is a proper prefix of the rest, so the upper bound moves
      // down to it and position 0, matching 2 bytes, is given up.
      {"old suffix a prefix of the rest", {0, 0}, {0, 0}, 1, 1},
      // Same effect one level down: slot of "ab" is probed, then "b".
      {"longer match above a prefix suffix", text("abxab"), text("abx"), 2, 3},
      {"no byte matches: tie goes to hi", text("ab"), text("c"), 0, 1},
      {"one slot apart from the start", text("a"), text("b"), 0, 0},
      {"empty old image", {}, text("z"), 0, 0},
      {"rest a prefix of the old suffix", text("abc"), text("ab"), 2, 0},
      {"run: prefix suffixes push hi down", text("aaaa"), text("aa"), 1, 3},
      {"capped by the rest count", text("abcd"), text("bc"), 2, 1},
      {"lo wins when strictly longer", text("bcda"), text("bcdz"), 3, 0},
  };
  for (const search_case& c : cases) {
    const plain_match got = search(c.old_data, c.rest);
    EXPECT_EQ(got.length, c.length) << c.name;
    EXPECT_EQ(got.position, c.position) << c.name;
  }
}

TEST(PlainSearch, CommonPrefixStopsAtFirstDifferenceOrShorterEnd) {
  const bytes a = text("abcdef");
  const bytes b = text("abcxef");
  EXPECT_EQ(common_prefix_length(a.data(), 6, b.data(), 6), 3);
  EXPECT_EQ(common_prefix_length(a.data(), 2, b.data(), 6), 2);
  EXPECT_EQ(common_prefix_length(a.data(), 6, a.data(), 0), 0);
  // Equal first bytes above 0x7f, then two bytes that differ in the top bit alone: the comparison
  // must look at all eight bits.
  const bytes hi = {0x80, 0x01};
  const bytes lo = {0x80, 0x81};
  EXPECT_EQ(common_prefix_length(hi.data(), 2, lo.data(), 2), 1);
}

TEST(PlainSearch, AgreesWithReferenceOnGeneratedImages) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Two symbols give long repeats and many suffixes that are prefixes of the rest; 256 give
    // short matches and ties.
    const unsigned alphabet = round % 2 == 0 ? 2 : 256;
    std::uniform_int_distribution<unsigned> byte(0, alphabet - 1);
    bytes old_data(std::uniform_int_distribution<std::size_t>(0, 200)(rng));
    // At least one byte, so that each round searches at least once, while the old image may be
    // empty.
    bytes new_data(std::uniform_int_distribution<std::size_t>(1, 60)(rng));
    for (auto& b : old_data) b = static_cast<std::uint8_t>(byte(rng));
    for (auto& b : new_data) b = static_cast<std::uint8_t>(byte(rng));
    const std::vector<std::int64_t> suffix_array = naive_suffix_array(old_data);
    const auto old_size = static_cast<std::int64_t>(old_data.size());
    for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(new_data.size()); ++pos) {
      const plain_match got =
          find_longest_match(suffix_array.data(), old_data.data(), old_size, new_data.data() + pos,
                             static_cast<std::int64_t>(new_data.size()) - pos, 0, old_size);
      const reference_match want = reference_search(suffix_array, old_data, new_data, pos);
      ASSERT_EQ(got.length, want.length) << "round " << round << " pos " << pos;
      ASSERT_EQ(got.position, want.position) << "round " << round << " pos " << pos;
      ASSERT_LE(got.length, static_cast<std::int64_t>(new_data.size()) - pos);
      // A position equal to old_size, the empty suffix, is allowed only with length 0.
      ASSERT_LE(got.length, old_size - got.position);
    }
  }
}

}  // namespace
}  // namespace packdiff::testing
