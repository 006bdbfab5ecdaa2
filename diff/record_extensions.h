// The two extensions of a record and the split of their overlap, eight
// bytes at a time where a word settles all eight steps at once.
//
// Each loop keeps a running score and takes the earliest length where it is
// best.  Over a word of agreeing bytes the extension's score 2s - i grows by
// one a byte, so after the word the best is that of its last byte if that
// one beats the best before, else unchanged; in the overlap, a word whose
// bytes agree with the forward partner exactly where they agree with the
// backward one leaves the running sum where it was, and so the best.  Other
// words are stepped byte by byte.  The same lengths, so the same records;
// where a repeat leaves every record's extensions reaching far back (a
// period against its phase shift), the scan does this for each record.
#ifndef PACKDIFF_DIFF_RECORD_EXTENSIONS_H
#define PACKDIFF_DIFF_RECORD_EXTENSIONS_H

#include <cstdint>

#include "common/byte_words.h"

namespace packdiff {

// Bytes of x that are zero, as their top bits: exact, with no borrow from
// one byte into the next.
inline std::uint64_t zero_bytes(std::uint64_t x) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The shortest length maximising 2 * (equal bytes) - length over the pairs
// (a[k], b[k]), k = 0 .. count-1 in order; 0 where none scores above 0.  The
// first `agreed` pairs (at most count) are known to be equal: each of them
// raises the score by one, so the best after them is their whole length.
inline std::int64_t forward_score_length(const std::uint8_t* a, const std::uint8_t* b,
                                         std::int64_t count, std::int64_t agreed = 0) noexcept {
  std::int64_t s = agreed;
  std::int64_t score = agreed;
  std::int64_t len = agreed;
  std::int64_t k = agreed;
  while (k < count) {
    if (count - k >= 8 && load64(a + k) == load64(b + k)) {
      if (2 * (s + 8) - (k + 8) > 2 * score - len) {
        score = s + 8;
        len = k + 8;
      }
      s += 8;
      k += 8;
      continue;
    }
    if (a[k] == b[k]) ++s;
    const std::int64_t i = k + 1;
    if (2 * s - i > 2 * score - len) {
      score = s;
      len = i;
    }
    k = i;
  }
  return len;
}

// The same over the pairs (a[-i], b[-i]), i = 1 .. count, of which the
// first `agreed` are known to be equal.  Where equal_run is given, it
// receives how many of the first pairs are equal (up to the first that is
// not, at most count).
inline std::int64_t backward_score_length(const std::uint8_t* a, const std::uint8_t* b,
                                          std::int64_t count, std::int64_t agreed = 0,
                                          std::int64_t* equal_run = nullptr) noexcept {
  std::int64_t s = agreed;
  std::int64_t score = agreed;
  std::int64_t len = agreed;
  std::int64_t i = agreed + 1;
  std::int64_t run = -1;  // not ended yet
  while (i <= count) {
    if (count - i >= 7 && load64(a - i - 7) == load64(b - i - 7)) {
      if (2 * (s + 8) - (i + 7) > 2 * score - len) {
        score = s + 8;
        len = i + 7;
      }
      s += 8;
      i += 8;
      continue;
    }
    if (a[-i] == b[-i]) {
      ++s;
    } else if (run < 0) {
      run = i - 1;
    }
    if (2 * s - i > 2 * score - len) {
      score = s;
      len = i;
    }
    ++i;
  }
  if (equal_run != nullptr) *equal_run = run < 0 ? count : run;
  return len;
}

// The split of an overlap of count bytes: for each byte of n, +1 where it
// equals its forward partner in f, -1 where it equals its backward partner
// in g; the earliest count of leading bytes with the best sum above 0, else
// 0.  The first `agreed` bytes (at most count) are known to equal both
// partners: they leave the sum at 0.
inline std::int64_t overlap_split(const std::uint8_t* n, const std::uint8_t* f,
                                  const std::uint8_t* g, std::int64_t count,
                                  std::int64_t agreed = 0) noexcept {
  std::int64_t s = 0;
  std::int64_t best = 0;
  std::int64_t split = 0;
  std::int64_t i = agreed;
  while (i < count) {
    if (count - i >= 8) {
      const std::uint64_t w = load64(n + i);
      if (zero_bytes(w ^ load64(f + i)) == zero_bytes(w ^ load64(g + i))) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t b = n[i];
    if (b == f[i]) ++s;
    if (b == g[i]) --s;
    if (s > best) {
      best = s;
      split = i + 1;
    }
    ++i;
  }
  return split;
}

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_RECORD_EXTENSIONS_H
