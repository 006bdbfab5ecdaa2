// Catches word-at-a-time extensions or overlap splits that take another length than stepping
// byte by byte, where agreeing runs start or end inside a word, and where the best is reached
// again later (the earliest must win).
#include "diff/record_extensions.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "reference/generated_inputs.h"

namespace packdiff::testing {
namespace {

using bytes = std::vector<std::uint8_t>;
using reference::below;

std::int64_t plain_forward(const std::uint8_t* a, const std::uint8_t* b, std::int64_t count) {
  std::int64_t s = 0, score = 0, len = 0;
  for (std::int64_t k = 0; k < count; ++k) {
    if (a[k] == b[k]) ++s;
    if (2 * s - (k + 1) > 2 * score - len) {
      score = s;
      len = k + 1;
    }
  }
  return len;
}

std::int64_t plain_backward(const std::uint8_t* a, const std::uint8_t* b, std::int64_t count) {
  std::int64_t s = 0, score = 0, len = 0;
  for (std::int64_t i = 1; i <= count; ++i) {
    if (a[-i] == b[-i]) ++s;
    if (2 * s - i > 2 * score - len) {
      score = s;
      len = i;
    }
  }
  return len;
}

std::int64_t plain_split(const std::uint8_t* n, const std::uint8_t* f, const std::uint8_t* g,
                         std::int64_t count) {
  std::int64_t s = 0, best = 0, split = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (n[i] == f[i]) ++s;
    if (n[i] == g[i]) --s;
    if (s > best) {
      best = s;
      split = i + 1;
    }
  }
  return split;
}

// A copy of base that agrees with it in runs of random lengths and differs
// elsewhere with the given chance, over a small alphabet so that chance
// agreements come too.
bytes partner(std::mt19937_64& rng, const bytes& base, unsigned differ_percent) {
  bytes p = base;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t run = below(rng, 40);
    i += run;
    for (std::size_t k = below(rng, 6); k > 0 && i < p.size(); --k, ++i) {
      if (rng() % 100 < differ_percent) p[i] = static_cast<std::uint8_t>(rng() % 3);
    }
  }
  return p;
}

// Pairs that agree where pattern has '=' and differ where it has 'x'.
void pair_from(const char* pattern, bytes* a, bytes* b) {
  a->clear();
  b->clear();
  for (const char* c = pattern; *c != 0; ++c) {
    a->push_back(0);
    b->push_back(*c == '=' ? 0 : 1);
  }
}

// Ties: a word of agreement that climbs back exactly to the best before it
// must not move the best to its end.
TEST(RecordExtensions, TiesKeepTheEarliestLength) {
  struct tie_case {
    const char* pattern;
    std::int64_t forward;   // read from the front
    std::int64_t backward;  // read from the back
  };
  const tie_case cases[] = {
      {"==xxxxxxxx========", 2, 8},
      {"========xxxxxxxx========", 8, 8},
      {"=xxxxxxxx=========x", 18, 10},
      {"xxxxxxxx========", 0, 8},
      {"========", 8, 8},
  };
  for (const tie_case& c : cases) {
    bytes a;
    bytes b;
    pair_from(c.pattern, &a, &b);
    const auto count = static_cast<std::int64_t>(a.size());
    EXPECT_EQ(forward_score_length(a.data(), b.data(), count), c.forward) << c.pattern;
    EXPECT_EQ(plain_forward(a.data(), b.data(), count), c.forward) << c.pattern;
    EXPECT_EQ(backward_score_length(a.data() + count, b.data() + count, count), c.backward)
        << c.pattern;
    EXPECT_EQ(plain_backward(a.data() + count, b.data() + count, count), c.backward) << c.pattern;
  }
  // The overlap: forward partner agreeing, then the backward one for as
  // long, then a word where both agree, then the forward one again: the
  // first best (1 byte) stays.
  const bytes n(25, 0);
  bytes f(25, 0);
  bytes g(25, 0);
  for (std::size_t i = 1; i < 9; ++i) f[i] = 1;
  g[0] = 1;
  for (std::size_t i = 17; i < 18; ++i) g[i] = 1;
  for (std::size_t i = 18; i < 25; ++i) f[i] = g[i] = 1;
  EXPECT_EQ(plain_split(n.data(), f.data(), g.data(), 25), 1);
  EXPECT_EQ(overlap_split(n.data(), f.data(), g.data(), 25), 1);
}

TEST(RecordExtensions, SameLengthsAsByteByByte) {
  std::mt19937_64 rng(43);
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = 1 + below(rng, 300);
    bytes base(size);
    for (std::uint8_t& b : base) b = static_cast<std::uint8_t>(rng() % 3);
    const bytes f = partner(rng, base, static_cast<unsigned>(rng() % 101));
    const bytes g = round % 3 == 0 ? f : partner(rng, base, static_cast<unsigned>(rng() % 101));
    for (std::size_t from = 0; from < size; from += 1 + below(rng, 7)) {
      const auto count = static_cast<std::int64_t>(size - from);
      ASSERT_EQ(forward_score_length(base.data() + from, f.data() + from, count),
                plain_forward(base.data() + from, f.data() + from, count))
          << "round " << round << " from " << from;
      ASSERT_EQ(backward_score_length(base.data() + size, f.data() + size, count),
                plain_backward(base.data() + size, f.data() + size, count))
          << "round " << round << " from " << from;
      ASSERT_EQ(overlap_split(base.data() + from, f.data() + from, g.data() + from, count),
                plain_split(base.data() + from, f.data() + from, g.data() + from, count))
          << "round " << round << " from " << from;
    }
  }
}

// Pairs known to be equal skip the start of a walk: the same lengths as
// walking them, for every count of them up to the first pair that is not
// equal (and the run of equal pairs a backward walk reports is that one).
TEST(RecordExtensions, KnownEqualPairsGiveTheSameLengths) {
  std::mt19937_64 rng(47);
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = 1 + below(rng, 200);
    bytes base(size);
    for (std::uint8_t& b : base) b = static_cast<std::uint8_t>(rng() % 3);
    // Partners equal for a long head (forward) or tail (backward), then
    // agreeing at random.
    const std::size_t head = below(rng, size + 1);
    bytes f = partner(rng, base, static_cast<unsigned>(rng() % 101));
    bytes g = partner(rng, base, static_cast<unsigned>(rng() % 101));
    bytes r = partner(rng, base, static_cast<unsigned>(rng() % 101));
    for (std::size_t i = 0; i < head; ++i) f[i] = g[i] = base[i];
    for (std::size_t i = size - head; i < size; ++i) r[i] = base[i];
    const auto count = static_cast<std::int64_t>(size);
    std::size_t equal_head = 0;
    while (equal_head < size && f[equal_head] == base[equal_head] &&
           g[equal_head] == base[equal_head])
      ++equal_head;
    std::size_t equal_tail = 0;
    while (equal_tail < size && r[size - 1 - equal_tail] == base[size - 1 - equal_tail])
      ++equal_tail;
    const std::int64_t forward = plain_forward(base.data(), f.data(), count);
    const std::int64_t backward = plain_backward(base.data() + size, r.data() + size, count);
    const std::int64_t split = plain_split(base.data(), f.data(), g.data(), count);
    for (std::int64_t agreed = 0; agreed <= static_cast<std::int64_t>(equal_head);
         agreed += 1 + agreed / 3) {
      ASSERT_EQ(forward_score_length(base.data(), f.data(), count, agreed), forward)
          << "round " << round << " agreed " << agreed;
      ASSERT_EQ(overlap_split(base.data(), f.data(), g.data(), count, agreed), split)
          << "round " << round << " agreed " << agreed;
    }
    for (std::int64_t agreed = 0; agreed <= static_cast<std::int64_t>(equal_tail);
         agreed += 1 + agreed / 3) {
      std::int64_t run = -1;
      ASSERT_EQ(backward_score_length(base.data() + size, r.data() + size, count, agreed, &run),
                backward)
          << "round " << round << " agreed " << agreed;
      ASSERT_EQ(run, static_cast<std::int64_t>(equal_tail))
          << "round " << round << " agreed " << agreed;
    }
  }
}

}  // namespace
}  // namespace packdiff::testing
