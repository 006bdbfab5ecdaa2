// Catches a tuned match search that returns another length or position than the plain binary
// search at any new position, at either index width and with stretch lists of any capacity.
#include "diff/match_search.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reference/doubling_sort.h"
#include "reference/generated_inputs.h"
#include "reference/plain_search.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;

// Searches the positions of new_data (every stride-th, in order, or those of
// `order`) with the tuned search at width index_t (stretch lists of
// `capacity` entries per period and image; at 32 bits also with the slots of
// the byte pairs), with it keeping the agreements it learns from one search
// to the next, and with the plain search, and compares them.
template <typename index_t>
void expect_same_matches(const bytes& old_data, const bytes& new_data, std::size_t capacity,
                         const std::string& label, std::size_t stride = 1,
                         const std::vector<std::size_t>& order = {}) {
  const auto n = static_cast<std::int64_t>(old_data.size());
  std::vector<std::int64_t> sa(old_data.size() + 1);
  std::vector<std::int64_t> ga(old_data.size() + 1);
  sort_suffixes(sa.data(), ga.data(), old_data.data(), n);
  const std::vector<index_t> entries(sa.begin(), sa.end());
  std::vector<repeat_span> spans(2 * kSpanLists * capacity + 1);
  image_indexes images = index_images(old_data.data(), old_data.size(), new_data.data(),
                                      new_data.size(), spans.data(), capacity);
  repeat_index& old_image = images.old_image;
  repeat_index& new_image = images.new_image;
  std::unique_ptr<pair_slots<index_t>> pairs;
  if constexpr (sizeof(index_t) == 4) {
    if (old_data.size() >= 2) {
      pairs = std::make_unique<pair_slots<index_t>>();
      find_pair_slots(old_data.data(), static_cast<index_t>(old_data.size()), pairs.get());
    }
  }
  diagonal_agreements agreements;
  std::vector<std::size_t> positions = order;
  if (order.empty()) {
    for (std::size_t q = 0; q < new_data.size(); q += stride) positions.push_back(q);
  }
  for (const std::size_t q : positions) {
    const match got = find_match(entries.data(), old_image, new_image, q);
    const plain_match want =
        find_longest_match(sa.data(), old_data.data(), n, new_data.data() + q,
                           static_cast<std::int64_t>(new_data.size() - q), 0, n);
    ASSERT_EQ(got.length, want.length) << label << " at " << q;
    ASSERT_EQ(got.position, want.position) << label << " at " << q;
    if (pairs) {
      const match paired = find_match(entries.data(), old_image, new_image, q, pairs.get());
      ASSERT_EQ(paired.length, want.length) << label << " with pairs, at " << q;
      ASSERT_EQ(paired.position, want.position) << label << " with pairs, at " << q;
    }
    const match learnt =
        find_match(entries.data(), old_image, new_image, q, pairs.get(), &agreements);
    ASSERT_EQ(learnt.length, want.length) << label << " with agreements, at " << q;
    ASSERT_EQ(learnt.position, want.position) << label << " with agreements, at " << q;
  }
}

TEST(MatchSearch, SameMatchAsThePlainSearchEverywhere) {
  std::mt19937_64 rng(17);
  const bytes code = random_bytes(rng, 3000, 256);
  struct pair_case {
    const char* name;
    bytes old_data;
    bytes new_data;
  };
  const std::vector<pair_case> cases = {
      {"empty old", {}, random_bytes(rng, 50, 4)},
      {"one byte old", {7}, {7, 7, 8}},
      // The one-byte suffix (7) sorts before the pairs 7 0 .. 7 255.
      {"two bytes old", {9, 7}, {7, 7, 8, 9, 7, 7, 9, 9, 0, 7}},
      {"random", code, random_bytes(rng, 2000, 256)},
      {"edited copy", code,
       concat({bytes(code.begin(), code.begin() + 1000), bytes(40, 0),
               bytes(code.begin() + 900, code.end())})},
      {"zeros vs zeros", bytes(3000, 0), bytes(2000, 0)},
      {"zeros vs longer zeros", bytes(500, 0), bytes(1500, 0)},
      {"padding between code", concat({code, bytes(700, 0), code, bytes(300, 0xFF)}),
       concat({bytes(code.begin(), code.begin() + 500), bytes(900, 0), code})},
      {"periods 1 to 7",
       concat({periodic(400, "a"), periodic(400, "ab"), periodic(400, "abc"), periodic(400, "abcd"),
               periodic(400, "abcde"), periodic(400, "abcdef"), periodic(400, "abcdefg")}),
       concat({periodic(300, "abcdefg"), periodic(500, "ab"), periodic(250, "a"),
               periodic(333, "abcd")})},
      {"period 7 vs period 2", periodic(1500, "ABCDEFG"), periodic(1500, "AB")},
      {"stretches ending together", concat({periodic(64, "xy"), bytes{1}, periodic(64, "xy")}),
       concat({periodic(64, "xy"), bytes{1}, periodic(80, "xy")})},
      {"small alphabet", random_bytes(rng, 3000, 2), random_bytes(rng, 2000, 2)},
      // Pairs of a few slots each: the searches often end at a pair's edges.
      {"alphabet of 16", random_bytes(rng, 3000, 16), random_bytes(rng, 2000, 16)},
      {"many short runs",
       [&] {
         bytes b;
         for (int i = 0; i < 200; ++i)
           b.insert(b.end(), 33 + static_cast<std::size_t>(rng()) % 20,
                    static_cast<std::uint8_t>(i));
         return b;
       }(),
       [&] {
         bytes b;
         for (int i = 0; i < 150; ++i)
           b.insert(b.end(), 30 + static_cast<std::size_t>(rng()) % 30,
                    static_cast<std::uint8_t>(i));
         return b;
       }()},
  };
  // No lists (bytes are read), lists so small that they take longer minimum
  // lengths or overflow, and lists with room for every stretch.
  for (const pair_case& c : cases) {
    for (const std::size_t capacity :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      const std::string label = std::string(c.name) + ", capacity " + std::to_string(capacity);
      expect_same_matches<std::uint32_t>(c.old_data, c.new_data, capacity, label + " (32-bit)");
      expect_same_matches<std::uint64_t>(c.old_data, c.new_data, capacity, label + " (64-bit)");
    }
  }
}

// Agreements of a few hundred bytes or more that repeat with a longer
// period are stepped over from stretches measured and kept as the searches
// go: each case has stretches that end apart, together, at an image's end,
// or resume after a changed byte, on one side or both.
TEST(MatchSearch, LongerPeriodsGiveTheSameMatches) {
  std::mt19937_64 rng(29);
  auto unit = [&](std::size_t length) {
    const bytes b = random_bytes(rng, length, 256);
    return std::string(b.begin(), b.end());
  };
  const std::string u13 = unit(13);
  const std::string u100 = unit(100);
  const std::string u1000 = unit(1000);
  const std::string u24 = unit(24);
  const std::string half = unit(499);
  const std::string halves = half + 'x' + half + 'y';
  const bytes code = random_bytes(rng, 1500, 256);
  auto with_byte = [](bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
  };
  // A byte changed at a random place in each step: more stretches of one
  // period, of different lengths, than a search keeps, so the image lists
  // them.
  auto changed_every = [&](bytes b, std::size_t step) {
    for (std::size_t at = 0; at + step <= b.size(); at += step)
      b[at + static_cast<std::size_t>(rng() % step)] ^= 0x5A;
    return b;
  };
  struct pair_case {
    const char* name;
    bytes old_data;
    bytes new_data;
  };
  const std::vector<pair_case> cases = {
      {"period 13, identical", periodic(6000, u13), periodic(6000, u13)},
      {"period 13, new longer", periodic(4000, u13), periodic(7000, u13)},
      {"period 100, old longer, then code", concat({periodic(7000, u100), code}),
       concat({code, periodic(3000, u100), code})},
      {"period 100, stretches ending together",
       concat({periodic(3000, u100), code, periodic(3000, u100)}),
       concat({periodic(3000, u100), code, periodic(2500, u100)})},
      {"period 1000, shifted", periodic(9000, u1000),
       concat({code, periodic(8000, u1000.substr(300) + u1000.substr(0, 300))})},
      {"period 24 with changed bytes", with_byte(with_byte(periodic(8000, u24), 2500, 0), 5100, 1),
       with_byte(periodic(8000, u24), 4000, 2)},
      {"periods 13 and 24 both ways", concat({periodic(3000, u13), periodic(3000, u24)}),
       concat({periodic(3000, u24), periodic(3000, u13), periodic(1200, u24)})},
      {"period 1000 with a changed byte", with_byte(periodic(8000, u1000), 2500, 0),
       periodic(8000, u1000)},
      // Agreements of 999 bytes that both sides continue with period 1000,
      // though not the bytes before them.
      {"period 1000, blocks a byte apart", periodic(8000, u1000),
       periodic(8000, u1000.substr(0, 600) + '!' + u1000.substr(601))},
      // A block of two halves alike but for their last byte: agreements of
      // 499 bytes half a block apart, then differences.
      {"period 1000, halves alike", with_byte(periodic(9000, halves), 4200, 0),
       with_byte(periodic(9000, halves), 6100, 0)},
      {"period 24, a byte changed every 600", changed_every(periodic(60000, u24), 600),
       periodic(30000, u24)},
      // Stretches of three periods, more of each than a search keeps.
      {"periods 13, 24 and 100, changed",
       concat({changed_every(periodic(60000, u13), 600), changed_every(periodic(60000, u24), 600),
               changed_every(periodic(60000, u100), 600)}),
       concat({periodic(40000, u24), periodic(12000, u13), periodic(12000, u100),
               periodic(40000, u24)})},
  };
  for (const pair_case& c : cases) {
    // With 8 entries a list, the lists of the longer periods hold only the
    // longest stretches.
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{8}, std::size_t{4096}}) {
      const std::string label = std::string(c.name) + ", capacity " + std::to_string(capacity);
      expect_same_matches<std::uint32_t>(c.old_data, c.new_data, capacity, label + " (32-bit)", 3);
    }
    expect_same_matches<std::uint64_t>(c.old_data, c.new_data, 0, std::string(c.name) + " (64-bit)",
                                       5);
  }
}

// Agreements learnt by earlier searches start the comparisons of later ones
// on the same diagonal, which must end exactly where the bytes say, whether
// the positions come in order, in steps, or jump back and forth: old images
// holding a copy of the new one twice or three times, nearly alike (the
// copies' suffixes tie until an edit, or to the end), the new image's rest a
// prefix of old suffixes and old suffixes prefixes of the rest, and texts
// whose long agreements lie on many diagonals at once.  Likewise the path
// of the last search of a rest inside a run of one value, which serves the
// next while the old suffixes' runs stay clear of the rest's.
TEST(MatchSearch, AgreementsKeptFromSearchToSearchGiveTheSameMatches) {
  std::mt19937_64 rng(41);
  const bytes a = random_bytes(rng, 3000, 256);
  const bytes a1 = edited(rng, a, 3);
  const bytes a2 = edited(rng, a, 3);
  const bytes head(a.begin(), a.begin() + 1700);
  struct pair_case {
    const char* name;
    bytes old_data;
    bytes new_data;
  };
  const std::vector<pair_case> cases = {
      {"edited copy first", concat({a1, a}), a},
      {"edited copy last", concat({a, a1}), a},
      {"three copies", concat({a1, a2, a}), edited(rng, a, 2)},
      {"two equal copies", concat({a, a}), concat({a, a})},
      {"old a prefix of new", head, concat({a, a})},
      {"new a prefix of old, twice", concat({a, head, a1}), head},
      {"fibonacci", fibonacci_word(5000), edited(rng, fibonacci_word(5000), 1)},
      {"thue-morse", thue_morse_word(4096), edited(rng, thue_morse_word(4096), 1)},
      {"period 12, phase shifted", periodic(4000, "abcdefghijkl"), periodic(4000, "fghijklabcde")},
      {"zeros with edits", edited(rng, bytes(3000, 0), 4), bytes(2000, 0)},
      // Runs of one value, ended by bytes above and below it or by the image's
      // end: the rest's run passes every length of the old runs, position
      // after position (or back and forth), so that it ends where a probe's ends, one short of
      // it and one past it.
      {"runs of one value ending apart and together",
       [&] {
         bytes b;
         for (std::size_t length = 8; length < 140; length += 3) {
           b.insert(b.end(), length, 'm');
           b.push_back(length % 2 == 0 ? 'a' : 'z');
         }
         b.insert(b.end(), 100, 'm');
         return b;
       }(),
       concat({bytes(150, 'm'), bytes{'z'}, bytes(90, 'm'), bytes{'a'}, bytes(61, 'm'),
               bytes{'m' + 1}, bytes(47, 'm'), bytes{'m' - 1}, bytes(160, 'm')})},
  };
  for (const pair_case& c : cases) {
    const std::size_t size = c.new_data.size();
    // Back and forth: runs of positions in order from random starts, and
    // single ones anywhere.
    std::vector<std::size_t> jumping;
    while (jumping.size() < size) {
      std::size_t q = static_cast<std::size_t>(rng() % size);
      for (std::size_t k = 0; k < 40 && q < size; ++k, ++q) jumping.push_back(q);
      jumping.push_back(static_cast<std::size_t>(rng() % size));
    }
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{4096}}) {
      const std::string label = std::string(c.name) + ", capacity " + std::to_string(capacity);
      expect_same_matches<std::uint32_t>(c.old_data, c.new_data, capacity, label + " (32-bit)");
      expect_same_matches<std::uint32_t>(c.old_data, c.new_data, capacity, label + " in steps of 7",
                                         7);
      expect_same_matches<std::uint32_t>(c.old_data, c.new_data, capacity, label + " jumping", 1,
                                         jumping);
    }
    expect_same_matches<std::uint64_t>(c.old_data, c.new_data, 0,
                                       std::string(c.name) + " (64-bit)");
  }
}

}  // namespace
}  // namespace packdiff::testing
