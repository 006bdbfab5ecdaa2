/*
 * Computes a record stream from an old and a new image in two stages. The sorter orders all
 * suffixes of the old image, the empty one included, and the scan then searches that order at
 * successive places of the new image, emitting a record whenever a match on a different alignment
 * is worth switching to. Each record is settled only when the next match is known, because the two
 * compete for the bytes between them.
 */
#include "reference/reference_engine.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

namespace packdiff::reference {
namespace {

std::size_t idx(std::int64_t i) { return static_cast<std::size_t>(i); }

// sa_ holds suffix positions by slot, and ga_ the group number of each position, which is the last
// slot of its group. A negative sa_ entry -r marks r finished slots starting there; the positions
// they held survive only through ga_.
class plain_sorter {
 public:
  plain_sorter(const std::vector<std::uint8_t>& old_data, bool keep_stages)
      : old_(old_data),
        n_(static_cast<std::int64_t>(old_data.size())),
        sa_(idx(n_ + 1)),
        ga_(idx(n_ + 1)),
        keep_(keep_stages) {}

  reference_sort_result run() {
    std::array<std::int64_t, 256> counter{};
    for (std::uint8_t b : old_) ++counter[b];
    for (std::size_t c = 1; c < 256; ++c) counter[c] += counter[c - 1];
    for (std::size_t c = 255; c > 0; --c) counter[c] = counter[c - 1];
    counter[0] = 0;
    // Slot 0 is left for the empty suffix, hence the increment before use. For "aba" the counters
    // start at a=0, b=2; positions 0, 1, 2 go to slots 1, 3, 2, and the counters end at a=2, b=3,
    // the last slot of each bucket.
    for (std::int64_t p = 0; p < n_; ++p) sa(++counter[old_[idx(p)]]) = p;
    sa(0) = n_;
    for (std::int64_t p = 0; p < n_; ++p) ga(p) = counter[old_[idx(p)]];
    ga(n_) = 0;
    snapshot(0);
    // Byte 0 is not looked at here; if its bucket has a single suffix, the first pass marks it.
    for (std::size_t c = 1; c < 256; ++c) {
      if (counter[c] == counter[c - 1] + 1) sa(counter[c]) = -1;
    }
    sa(0) = -1;
    snapshot(0);

    // When a pass starts, the suffixes of a group agree in their first h_ bytes, so sorting by the
    // group h_ bytes further on doubles the depth. The loop ends when one run covers all n_ + 1
    // slots, which for an empty image is so at once.
    for (h_ = 1; sa(0) != -(n_ + 1); h_ += h_) {
      std::int64_t run = 0;
      std::int64_t i = 0;
      while (i <= n_) {
        if (sa(i) < 0) {
          run += -sa(i);
          i += -sa(i);
          continue;
        }
        // Joins neighbouring runs under their first slot, so -1 followed by -2 becomes -3 and
        // later passes skip all three in one step.
        if (run != 0) sa(i - run) = -run;
        const std::int64_t length = ga(sa(i)) + 1 - i;
        refine(i, length, 1);
        i += length;
        run = 0;
      }
      if (run != 0) sa(i - run) = -run;
      ++result_.passes;
      snapshot(h_);
    }
    // Every group has one member now, so ga_ is the inverse of the suffix array and restores the
    // slots overwritten by run lengths.
    for (std::int64_t p = 0; p <= n_; ++p) sa(ga(p)) = p;
    // The finished array is recorded even when stages were not asked for, as reference_diff reads
    // it from the last stage.
    keep_ = true;
    snapshot(0);
    return std::move(result_);
  }

 private:
  std::int64_t& sa(std::int64_t i) { return sa_[idx(i)]; }
  std::int64_t& ga(std::int64_t i) { return ga_[idx(i)]; }
  // Must not be called on a finished slot, whose entry is no position. In an unfinished group the
  // members share h_ bytes, so the sum stays within n_.
  std::int64_t key(std::int64_t slot) { return ga(sa(slot) + h_); }

  void snapshot(std::int64_t depth) {
    if (keep_) result_.stages.push_back({depth, sa_, ga_});
  }

  // Splits a group in three around a pivot key. The lesser part goes to a nested call and the
  // greater part to the next turn of the loop, so nesting grows with lesser parts alone.
  void refine(std::int64_t start, std::int64_t length, std::int64_t nesting) {
    result_.max_nesting = std::max(result_.max_nesting, nesting);
    for (;;) {
      const std::int64_t end = start + length;
      if (length < 16) {
        select(start, end);
        return;
      }
      const std::int64_t x = key(start + length / 2);
      std::int64_t less = 0;
      std::int64_t equal = 0;
      for (std::int64_t s = start; s < end; ++s) {
        if (key(s) < x) ++less;
        if (key(s) == x) ++equal;
      }
      const std::int64_t lt = start + less;
      const std::int64_t eq = lt + equal;
      std::int64_t i = start;
      std::int64_t j = 0;
      std::int64_t k = 0;
      // Slots start to i-1 hold lesser keys, j slots from lt equal ones and k slots from eq
      // greater ones. After a swap i stays, because the entry brought in has not been examined.
      while (i < lt) {
        if (key(i) < x) {
          ++i;
        } else if (key(i) == x) {
          std::swap(sa(i), sa(lt + j));
          ++j;
        } else {
          std::swap(sa(i), sa(eq + k));
          ++k;
        }
      }
      while (lt + j < eq) {
        if (key(lt + j) == x) {
          ++j;
        } else {
          std::swap(sa(lt + j), sa(eq + k));
          ++k;
        }
      }
      // Parts are renumbered in ascending order. Suffixes not yet reached keep the old number, the
      // group's last slot, which is no lower than any new one; renumbering the middle first would
      // rank it below the lesser part while other keys are read.
      if (lt > start) refine(start, lt - start, nesting + 1);
      for (std::int64_t s = lt; s < eq; ++s) ga(sa(s)) = eq - 1;
      // Follows the renumbering, which still needs the position in this slot.
      if (eq - lt == 1) sa(lt) = -1;
      if (end <= eq) return;
      start = eq;
      length = end - eq;
    }
  }

  // Collects the smallest key's slots at the front, makes them a group and repeats with the rest.
  // With keys 5 3 5 3, the 3 at the second slot resets j to 0 and moves to the front, the last 3
  // joins it, and the first round leaves 3 3 5 5 with j = 2.
  void select(std::int64_t start, std::int64_t end) {
    std::int64_t k = start;
    while (k < end) {
      std::int64_t j = 1;
      std::int64_t x = key(k);
      for (std::int64_t i = 1; k + i < end; ++i) {
        const std::int64_t y = key(k + i);
        if (y < x) {
          x = y;
          j = 0;
        }
        if (y == x) {
          std::swap(sa(k + j), sa(k + i));
          ++j;
        }
      }
      for (std::int64_t s = k; s < k + j; ++s) ga(sa(s)) = k + j - 1;
      if (j == 1) sa(k) = -1;
      k += j;
    }
  }

  const std::vector<std::uint8_t>& old_;
  std::int64_t n_;
  std::vector<std::int64_t> sa_;
  std::vector<std::int64_t> ga_;
  bool keep_;
  std::int64_t h_ = 0;
  reference_sort_result result_;
};

std::int64_t prefix_length(const std::vector<std::uint8_t>& a, std::int64_t a_pos,
                           const std::vector<std::uint8_t>& b, std::int64_t b_pos) {
  std::int64_t i = 0;
  while (idx(a_pos + i) < a.size() && idx(b_pos + i) < b.size() &&
         a[idx(a_pos + i)] == b[idx(b_pos + i)]) {
    ++i;
  }
  return i;
}

// Writes the magnitude low byte first and the sign in the top bit: -300 gives 2c 01 00 00 00 00 00
// 80. Negating as unsigned avoids signed overflow.
void put_offset(std::vector<std::uint8_t>& out, std::int64_t value) {
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  for (int k = 0; k < 8; ++k) {
    std::uint8_t byte = static_cast<std::uint8_t>(magnitude >> (8 * k));
    if (k == 7 && value < 0) byte = static_cast<std::uint8_t>(byte | 0x80);
    out.push_back(byte);
  }
}

}  // namespace

reference_sort_result reference_sort(const std::vector<std::uint8_t>& old_data, bool keep_stages) {
  return plain_sorter(old_data, keep_stages).run();
}

std::vector<std::int64_t> naive_suffix_array(const std::vector<std::uint8_t>& old_data) {
  std::vector<std::int64_t> order(old_data.size() + 1);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return std::lexicographical_compare(
        old_data.begin() + static_cast<std::ptrdiff_t>(a), old_data.end(),
        old_data.begin() + static_cast<std::ptrdiff_t>(b), old_data.end());
  });
  return order;
}

// Equal memcmp results move hi down, and equal prefix lengths favour hi. In old "abcab" with "abc"
// to find, "abcab" and then "ab" both compare as 0, so the result is length 2 at position 3,
// although position 0 shares 3 bytes.
reference_match reference_search(const std::vector<std::int64_t>& suffix_array,
                                 const std::vector<std::uint8_t>& old_data,
                                 const std::vector<std::uint8_t>& new_data, std::int64_t new_pos) {
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  const auto rest = static_cast<std::int64_t>(new_data.size()) - new_pos;
  std::int64_t lo = 0;
  std::int64_t hi = old_size;
  while (hi - lo >= 2) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const std::int64_t p = suffix_array[idx(mid)];
    const std::int64_t n = std::min(old_size - p, rest);
    if (std::memcmp(old_data.data() + p, new_data.data() + new_pos, idx(n)) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const std::int64_t x = prefix_length(old_data, suffix_array[idx(lo)], new_data, new_pos);
  const std::int64_t y = prefix_length(old_data, suffix_array[idx(hi)], new_data, new_pos);
  if (x > y) return {x, suffix_array[idx(lo)]};
  return {y, suffix_array[idx(hi)]};
}

std::vector<std::uint8_t> reference_diff(const std::vector<std::uint8_t>& old_data,
                                         const std::vector<std::uint8_t>& new_data) {
  const std::vector<std::int64_t> suffix_array =
      reference_sort(old_data, false).stages.back().suffix_array;
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  const auto old_at = [&](std::int64_t i) { return old_data[idx(i)]; };
  const auto new_at = [&](std::int64_t i) { return new_data[idx(i)]; };
  const auto counts = [&](std::int64_t at, std::int64_t delta) {
    return at + delta < old_size && old_at(at + delta) == new_at(at);
  };

  std::vector<std::uint8_t> out;
  std::int64_t new_pos = 0;
  std::int64_t match_len = 0;
  std::int64_t match_pos = 0;
  std::int64_t last_new = 0;
  std::int64_t last_old = 0;
  std::int64_t last_delta = 0;
  while (new_pos < new_size) {
    std::int64_t aligned = 0;
    new_pos += match_len;
    std::int64_t count_end = new_pos;
    for (; new_pos < new_size; ++new_pos) {
      const reference_match m = reference_search(suffix_array, old_data, new_data, new_pos);
      match_len = m.length;
      match_pos = m.position;
      for (; count_end < new_pos + match_len; ++count_end) {
        if (counts(count_end, last_delta)) ++aligned;
      }
      // aligned counts the bytes of this match that the previous alignment already gets right.
      // Stop if it gets all of them, or if the match beats it by more than 8: length 20 against 11
      // stops, against 12 goes on.
      if ((match_len == aligned && match_len != 0) || match_len > aligned + 8) break;
      if (counts(new_pos, last_delta)) --aligned;
    }
    // The old alignment covers the whole match, so no record is due; the next turn skips past it.
    // At the end of the new image the last record must still go out.
    if (match_len == aligned && new_pos != new_size) continue;

    std::int64_t fwd = 0;
    for (std::int64_t s = 0, best = 0, i = 0; last_new + i < new_pos && last_old + i < old_size;) {
      if (old_at(last_old + i) == new_at(last_new + i)) ++s;
      ++i;
      // Maximizes matches minus mismatches, and a tie keeps the shorter length: hit, hit, miss,
      // hit scores 1, 2, 1, 2 and gives fwd = 2.
      if (s * 2 - i > best * 2 - fwd) {
        best = s;
        fwd = i;
      }
    }
    std::int64_t back = 0;
    if (new_pos < new_size) {
      for (std::int64_t s = 0, best = 0, i = 1; new_pos >= last_new + i && match_pos >= i; ++i) {
        if (old_at(match_pos - i) == new_at(new_pos - i)) ++s;
        if (s * 2 - i > best * 2 - back) {
          best = s;
          back = i;
        }
      }
    }
    // Both extensions claim the same bytes. The split goes where the old alignment's lead in
    // matching bytes peaks; with overlap 5 and split 2, fwd loses 3 and back loses 2, leaving an
    // insert length of 0.
    if (last_new + fwd > new_pos - back) {
      const std::int64_t overlap = (last_new + fwd) - (new_pos - back);
      std::int64_t s = 0;
      std::int64_t best = 0;
      std::int64_t split = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        const std::uint8_t b = new_at(new_pos - back + i);
        if (b == old_at(last_old + fwd - overlap + i)) ++s;
        if (b == old_at(match_pos - back + i)) --s;
        if (s > best) {
          best = s;
          split = i + 1;
        }
      }
      fwd += split - overlap;
      back -= split;
    }

    const std::int64_t insert = (new_pos - back) - (last_new + fwd);
    put_offset(out, fwd);
    put_offset(out, insert);
    put_offset(out, (match_pos - back) - (last_old + fwd));
    for (std::int64_t i = 0; i < fwd; ++i) {
      // The difference wraps modulo 256: new 3 over old 5 is stored as 254.
      out.push_back(static_cast<std::uint8_t>(new_at(last_new + i) - old_at(last_old + i)));
    }
    for (std::int64_t i = 0; i < insert; ++i) out.push_back(new_at(last_new + fwd + i));

    // The next record starts at the backward extension, so its add section covers those bytes.
    last_new = new_pos - back;
    last_old = match_pos - back;
    last_delta = match_pos - new_pos;
  }
  return out;
}

}  // namespace packdiff::reference
