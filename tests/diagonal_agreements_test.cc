// Catches kept agreements that claim a byte the images do not share (a range joined wrongly, a
// start or end off by one, a run or a repeat of the new image measured past a difference, a
// shift taken the wrong way), or that forget what they were told while they still hold it.
#include "diff/diagonal_agreements.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "reference/generated_inputs.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;
using bytes = std::vector<std::uint8_t>;

std::size_t agree_from(const bytes& o, std::size_t op, const bytes& n, std::size_t np) {
  std::size_t k = 0;
  while (op + k < o.size() && np + k < n.size() && o[op + k] == n[np + k]) ++k;
  return k;
}

std::size_t agree_before(const bytes& o, std::size_t op, const bytes& n, std::size_t np) {
  std::size_t k = 0;
  while (k < op && k < np && o[op - 1 - k] == n[np - 1 - k]) ++k;
  return k;
}

// Old and new images made of the same few blocks and of a repeat with a
// phase shift, with bytes changed: long agreements on many diagonals, the
// new image repeating itself.
struct images {
  bytes old_data;
  bytes new_data;
};

images make_images(std::mt19937_64& rng) {
  const bytes a = random_bytes(rng, 700, 4);
  const bytes unit = random_bytes(rng, 1 + below(rng, 20), 256);
  const std::string u(unit.begin(), unit.end());
  const std::string shifted = u.substr(u.size() / 2) + u.substr(0, u.size() / 2);
  auto change = [&](bytes b, int count) {
    for (int k = 0; k < count; ++k) b[below(rng, b.size())] ^= 0x21;
    return b;
  };
  return {concat({change(a, 3), periodic(900, u), a}),
          concat({change(periodic(800, shifted), 2), a, change(a, 2), periodic(500, u)})};
}

TEST(DiagonalAgreements, ClaimOnlyWhatTheImagesShareAndKeepWhatTheyWereTold) {
  std::mt19937_64 rng(53);
  for (int round = 0; round < 60; ++round) {
    const images im = make_images(rng);
    const bytes& o = im.old_data;
    const bytes& n = im.new_data;
    diagonal_agreements kept;
    for (int step = 0; step < 400; ++step) {
      const std::size_t op = below(rng, o.size());
      const std::size_t np = below(rng, n.size());
      switch (below(rng, 4)) {
        case 0: {
          // Told an agreement measured in full, or a part of one.
          const std::size_t length = agree_from(o, op, n, np);
          const std::size_t told = rng() % 2 ? length : below(rng, length + 1);
          kept.learn(op, np, told);
          if (told >= diagonal_agreements::kLearnFrom) {
            const std::size_t d = below(rng, told);
            ASSERT_GE(kept.known(op + d, np + d), told - d) << round << " " << step;
            ASSERT_GE(kept.known_before(op + told - d, np + told - d), told - d)
                << round << " " << step;
          }
          // And the agreement just past the difference that ends it, on
          // the same diagonal.
          if (told == length && op + length + 1 < o.size() && np + length + 1 < n.size()) {
            kept.learn(op + length + 1, np + length + 1,
                       agree_from(o, op + length + 1, n, np + length + 1));
          }
          break;
        }
        case 1: {
          const std::size_t length = agree_before(o, op, n, np);
          kept.learn_run(op - length, np - length, length);
          // Asked on the diagonals just below the run's, up to and just
          // past its end.
          for (std::size_t t = 1; t <= 12; ++t) {
            const std::size_t qn = np + t + below(rng, 2);
            if (qn > n.size() || op < t) continue;
            const std::size_t qo = qn + (op - np) - t;
            if (qo > o.size()) continue;
            ASSERT_LE(kept.known_before_shifted(n.data(), qo, qn, np - length),
                      agree_before(o, qo, n, qn))
                << round << " " << step;
          }
          break;
        }
        case 2:
          kept.forget_before(below(rng, n.size() / 4));
          break;
        default:
          break;
      }
      // Asked anywhere, and where the run and its shifts point.
      const std::size_t qo = below(rng, o.size() + 1);
      const std::size_t qn = below(rng, n.size() + 1);
      const std::uint64_t from = kept.known(qo, qn);
      ASSERT_LE(from, agree_from(o, qo, n, qn)) << round << " " << step;
      ASSERT_LE(kept.known_before(qo, qn), agree_before(o, qo, n, qn)) << round << " " << step;
      for (const std::size_t shift : {std::size_t{0}, std::size_t{1}, 1 + below(rng, 40)}) {
        if (shift > qo) continue;
        const std::size_t floor = below(rng, qn + 1);
        const std::uint64_t shifted = kept.known_before_shifted(n.data(), qo - shift, qn, floor);
        ASSERT_LE(shifted, agree_before(o, qo - shift, n, qn)) << round << " " << step;
        ASSERT_LE(shifted, qn - floor) << round << " " << step;
      }
    }
  }
}

// The records of a repeat against its phase shift: each one's backward run
// lies one period above the next one's diagonal, and the new image repeats
// with that period, so all of the next one's pairs down to the floor are
// known.
TEST(DiagonalAgreements, ARunOnePeriodAboveAndTheNewRepeatGiveTheWholeWalk) {
  const bytes o = periodic(3000, "0123456789");
  const bytes shifted = periodic(3000, "5678901234");
  diagonal_agreements kept;
  // A match at old 2990 for new 1005 and every 10 bytes on, as the scan
  // finds them; each record's run reaches back to new position 0.
  for (std::size_t s = 1005; s < 2000; s += 10) {
    const std::size_t o_pos = 2990;
    if (s > 1005) {
      ASSERT_EQ(kept.known_before_shifted(shifted.data(), o_pos, s, 0), s - 10) << s;
    }
    const std::size_t run = agree_before(o, o_pos, shifted, s);
    ASSERT_EQ(run, s);
    kept.learn_run(o_pos - run, s - run, run);
  }
}

}  // namespace
}  // namespace packdiff::testing
