// The binary search of find_match with its probes decided from known
// agreements.  For a slot x whose suffix agrees with the new rest over
// exactly l_x bytes, with the probe's suffix at slot mid sharing m bytes
// with it:
// - m > l_x: the probe's suffix holds the same byte as x's where x's
//   agreement ends (or the rest ends there), so it agrees over l_x too and
//   is decided as x was;
// - m < l_x: the rest holds x's bytes up to l_x, so the probe agrees over m
//   exactly, and sorts below the rest if it lies below x (then its byte at m
//   is smaller than x's), unless it ends at m (a proper prefix of the rest:
//   the comparison over the shorter length finds them equal, so not below);
//   above x it is above the rest;
// - m = l_x: it agrees over at least l_x, and the bytes after that are
//   compared.
// The known slots are the two ends of the interval (slot 0, the empty
// suffix, tells nothing) and the hint's, so every probe takes the decision
// the byte compare would take, and the two candidates' agreements are exact:
// the result is find_match's.
#include "diff/lcp_search.h"

#include <cstdint>

#include "common/byte_words.h"

namespace packdiff {
namespace {

// Agreements shorter than this are not looked up among the prefix lengths:
// the bytes after the lower bound are compared instead, which costs at most
// this many more per probe than the lookup would and spares the range
// minima, most of a search's time where the agreements are short.
constexpr std::uint64_t kWorthAsking = 16;

struct known_slot {
  std::uint64_t slot;
  std::uint64_t length;  // exact agreement with the rest
  bool below;            // decided below the rest
};

std::uint64_t agreement(const std::uint8_t* a, const std::uint8_t* b,
                        std::uint64_t count) noexcept {
  std::uint64_t i = 0;
  for (; count - i >= 8; i += 8) {
    const std::uint64_t wa = load64(a + i);
    const std::uint64_t wb = load64(b + i);
    if (wa != wb) return i + first_difference(wa, wb);
  }
  while (i < count && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

match lcp_find_match(const std::uint32_t* suffix_array, const suffix_lcp& lcps,
                     const std::uint8_t* old_data, std::uint64_t old_size,
                     const std::uint8_t* new_data, std::uint64_t new_size, std::uint64_t new_pos,
                     lcp_hint* hint, lcp_search_stats* stats,
                     const pair_slots<std::uint32_t>* pairs) noexcept {
  const std::uint64_t rest_count = new_size - new_pos;
  const std::uint8_t* const rest = new_data + new_pos;
  const auto count_at = [&](std::uint64_t p) {
    return old_size - p < rest_count ? old_size - p : rest_count;
  };
  const auto measure = [&](std::uint64_t p, std::uint64_t from) {
    const std::uint64_t l = from + agreement(old_data + p + from, rest + from, count_at(p) - from);
    if (stats != nullptr) stats->bytes_compared += l - from + 1;
    return l;
  };
  known_slot known[3];
  unsigned known_count = 0;
  // The hint's suffix, moved on to this position.
  if (hint->length > 0 && hint->new_pos <= new_pos && new_pos - hint->new_pos < hint->length) {
    const std::uint64_t d = new_pos - hint->new_pos;
    const std::uint64_t p = hint->old_pos + d;
    const std::uint64_t l = hint->length - d;
    known[known_count++] = {lcps.slot_of(p), l, l < count_at(p) && old_data[p + l] < rest[l]};
  }
  std::uint64_t lo = 0;
  std::uint64_t hi = old_size;
  known_slot lo_known{0, 0, false};
  known_slot hi_known{old_size, 0, false};
  bool hi_probed = false;
  known_slot best = known_count > 0 ? known[0] : known_slot{0, 0, false};
  // The slots of the suffixes that begin with the rest's first two bytes,
  // and of those that begin with its first byte (the one-byte suffix aside,
  // which is probed): below the pair's slots a suffix is below the rest, at
  // or above them it is not, and it agrees over one byte inside the first
  // byte's slots, else over none.
  std::uint64_t pair_first = 0;
  std::uint64_t pair_end = ~std::uint64_t{0};
  std::uint64_t byte_first = 0;
  std::uint64_t byte_end = 0;
  std::uint64_t single = ~std::uint64_t{0};
  if (pairs != nullptr && rest_count >= 2) {
    const unsigned pair = unsigned{rest[0]} << 8 | rest[1];
    pair_first = pairs->first[pair];
    pair_end = pairs->first[pair + 1];
    byte_first = pairs->first[pair & 0xFF00u];
    byte_end = pairs->first[(pair & 0xFF00u) + 256];
    single = pairs->single;
  }
  // A probe's answer: the best so far, and the interval narrowed to its side.
  const auto take = [&](const known_slot& probe) noexcept {
    if (probe.length > best.length) best = probe;
    if (probe.below) {
      lo = probe.slot;
      lo_known = probe;
    } else {
      hi = probe.slot;
      hi_known = probe;
      hi_probed = true;
    }
  };
  while (hi - lo >= 2) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if ((mid < pair_first || mid >= pair_end) && mid != single) {
      const known_slot probe{mid, mid >= byte_first && mid < byte_end ? 1u : 0u, mid < pair_first};
      take(probe);
      continue;
    }
    // Every slot between lo and hi agrees with the rest as far as both do.
    std::uint64_t from = lo_known.length < hi_known.length ? lo_known.length : hi_known.length;
    prefetch_probe_tree(suffix_array, old_data, lo, mid, hi, from);
    const std::uint64_t p = suffix_array[mid];
    known[known_count] = lo_known;
    unsigned sources = known_count + 1;
    if (hi_probed) known[sources++] = hi_known;
    bool decided = false;
    known_slot probe{mid, 0, false};
    for (unsigned s = 0; s < sources && !decided; ++s) {
      const known_slot& x = known[s];
      if (x.length < kWorthAsking) continue;
      if (x.slot == mid) {
        probe = {mid, x.length, x.below};
        decided = true;
        break;
      }
      // Whether it passes x.length is all that matters beyond it.
      const std::uint64_t m = x.slot < mid ? lcps.between(x.slot, mid, x.length + 1)
                                           : lcps.between(mid, x.slot, x.length + 1);
      if (m > x.length) {
        probe = {mid, x.length, x.below};
        decided = true;
      } else if (m < x.length) {
        probe = {mid, m, mid < x.slot && m != old_size - p};
        decided = true;
      } else if (m > from) {
        from = m;
      }
    }
    if (!decided) {
      const std::uint64_t l = measure(p, from);
      probe = {mid, l, l < count_at(p) && old_data[p + l] < rest[l]};
    }
    take(probe);
  }
  const std::uint64_t lo_pos = suffix_array[lo];
  const std::uint64_t hi_pos = suffix_array[hi];
  if (!hi_probed) {
    // Slot old size was never probed; a known slot may still be it.
    bool exact = false;
    for (unsigned s = 0; s < known_count; ++s) {
      if (known[s].slot == hi) {
        hi_known.length = known[s].length;
        exact = true;
      }
    }
    if (!exact) hi_known.length = measure(hi_pos, 0);
    hi_known.slot = hi;
    if (hi_known.length > best.length) best = hi_known;
  }
  hint->new_pos = new_pos;
  hint->old_pos = suffix_array[best.slot];
  hint->length = best.length;
  if (lo_known.length > hi_known.length) {
    return {static_cast<std::int64_t>(lo_known.length), static_cast<std::int64_t>(lo_pos)};
  }
  return {static_cast<std::int64_t>(hi_known.length), static_cast<std::int64_t>(hi_pos)};
}

}  // namespace packdiff
