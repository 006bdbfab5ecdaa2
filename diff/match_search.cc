// Match search over the suffix array of the old image.  The probes are those
// of a plain binary search (slot mid = lo + (hi - lo) / 2, lo = mid when the old suffix
// compares below the new rest over the shorter length, hi = mid otherwise),
// so the result is the same, including where it is shorter than the longest
// match; only the work per probe differs:
//
// - Bytes known to agree are skipped.  The suffixes at lo and hi share l_lo
//   and l_hi leading bytes with the new rest; every suffix sorted between
//   them shares min(l_lo, l_hi) bytes too, so a probe compares from there.
//   Each probe measures its suffix's common prefix, which also gives the
//   prefix counts of the two final candidates.
// - Repeats with a short period are stepped over.  Where both sides hold the
//   same 8 bytes and those repeat with period p <= 7 (p = 1: a run of one
//   byte value), both continue the same pattern for as long as their
//   stretches of period p go on, so the two stretch lengths decide at once:
//   equal ones continue the comparison behind them, unequal ones end it at
//   the shorter.  Without this, zero padding or a repeated pattern costs its
//   whole length per probe and the scan turns quadratic.  Stretches too
//   short for their list (32 bytes, or more) are compared word by word like
//   any other bytes: measuring them on both sides costs more (a 40 MB
//   Fibonacci word has a period of at most 7 in most of its words, each in
//   a stretch of a dozen bytes).  Longer periods
//   (up to kMaxWidePeriod) cannot be read off a word: an agreement of
//   kWideFrom bytes or more looks for the period of its last bytes, and
//   both sides' stretches of it are measured, then kept for the probes
//   after (wide_agreement); an image whose stretches of one period are more
//   than are kept, so that measuring them again has cost a pass over it,
//   lists them all, as for the short periods.
// - With the slots of the byte pairs (pair_slots, which both engines build
//   where they have room), a probe outside the slots of the suffixes that begin with the
//   rest's first two bytes is decided by its slot alone: below them the old
//   suffix is below the rest, above them it is not, and the one-byte suffix
//   is probed as it is.  The probes that read nothing then are the top ones
//   of the tree, about 16 of 23 for an image of 8 MB; the common prefixes
//   they would have measured are taken as 0 (still a lower bound) and
//   measured at the end for lo and hi where needed.
// - Agreements on a diagonal are read once.  Where the old image holds a
//   long match twice, nearly alike, the scan probes position after position
//   inside it, and each search meets both copies again, one byte shorter;
//   with the scan's diagonal_agreements, a comparison on a diagonal that an
//   earlier one read word by word starts where that one ended.
// - Inside a run of one byte value in the new image the scan searches
//   position after position with the same path while the old suffixes'
//   runs at its probes stay clear of the rest's run: the last such search's
//   path is kept on the new image's index and answers the next (run_path).
// - Comparisons read 8 bytes at a time.  The probes of one search depend on
//   each other, so memory latency dominates: the entries two levels down and
//   the old bytes of both possible next probes are fetched ahead.
//
// Cost per probe: ceil(log2(old size)) steps, each one suffix-array entry,
// a few words and, on repeats, two stretch lookups (one cached interval, else
// a binary search in a list built on first use, one pass over the image; for
// a longer period, a few kept stretches or a list, else reading it once).
#include "diff/match_search.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_words.h"

namespace packdiff {
namespace {

// The smallest period 1 .. kMaxPeriod with which the 8 bytes of w (in
// memory order) repeat, or 0.
unsigned word_period(std::uint64_t w) noexcept {
  // A period p needs byte p equal to byte 0: most words have no such byte
  // and are turned away by one test for a zero byte in w ^ (byte 0 * 8).
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&w);
  // Byte 0 of the difference is zero by construction; setting it keeps the
  // test to bytes 1 .. 7 and stops it borrowing into them.
  const std::uint64_t first_byte =
      std::endian::native == std::endian::little ? 0xFFu : std::uint64_t{0xFF} << 56;
  const std::uint64_t x = (w ^ (std::uint64_t{bytes[0]} * kOnes)) | first_byte;
  if (((x - kOnes) & ~x & kHighs) == 0) return 0;
  for (unsigned p = 1; p <= kMaxPeriod; ++p) {
    const unsigned shift = 8 * p;
    if constexpr (std::endian::native == std::endian::little) {
      if ((((w >> shift) ^ w) & (~std::uint64_t{0} >> shift)) == 0) return p;
    } else {
      if ((((w << shift) ^ w) & (~std::uint64_t{0} << shift)) == 0) return p;
    }
  }
  return 0;
}

// Long agreements are looked at for a longer period from this many bytes
// on, and again each time their length doubles.  Inside a repeat every
// probe compares this far before it looks, so the bound is kept low, and on
// real files few agreements get this long (see bench/RESULTS.md).
constexpr std::uint64_t kWideFrom = 256;

// The shortest period above kMaxPeriod of the last min(i, 2 kMaxWidePeriod)
// bytes before x + i, if it repeats at least twice in them; else 0.
std::uint64_t window_period(const std::uint8_t* x, std::uint64_t i) noexcept {
  const std::uint64_t window = i < 2 * kMaxWidePeriod ? i : 2 * kMaxWidePeriod;
  const std::uint8_t* const first = x + i - window;
  const std::uint8_t* const last = x + i - 8;
  const std::uint64_t tail = load64(last);
  for (std::uint64_t p = kMaxPeriod + 1; 2 * p <= window; ++p) {
    if (load64(last - p) == tail &&
        std::memcmp(first, first + p, static_cast<std::size_t>(window - p)) == 0)
      return p;
  }
  return 0;
}

// How far old[qa ..] and new[qb ..] agree, where both continue a period p
// whose last p bytes before them agree: as long as both continue it, and
// where one stops before the other, no further (ends).  Where both stop
// together the bytes there decide.  Extents come from an image's list of
// period p or the stretches kept, else are measured both at once, a chunk at
// a time, the shorter only as far as it goes and the longer only as far as
// that, skipping what a stretch kept before holds: so a comparison costs
// about what reading the agreement byte by byte would, and what it reads is
// kept for the searches after, from the stretch's start (the probes of a
// repeat of long blocks reach it from near its start too), and counted
// towards a list of the period.  Never more than left + 1 positions are
// read on either side after qa and qb.
struct wide_step {
  std::uint64_t step;
  bool ends;
};

wide_step wide_agreement(repeat_index& old_image, std::uint64_t qa, repeat_index& new_image,
                         std::uint64_t qb, std::uint64_t p, std::uint64_t left) noexcept {
  constexpr std::uint64_t kChunk = 4096;
  const std::uint64_t cap = left + 1;
  struct side {
    repeat_index& image;
    std::uint64_t q;
    std::uint64_t measured = 0;  // period p holds on [q, q + measured)
    bool known = false;          // and stops at q + measured
    std::uint64_t read = 0;      // of which read here, not from a kept stretch
    bool listed = false;         // the image lists period p
    bool list_asked = false;     // and its list was asked already: not here
  };
  side sides[2] = {{old_image, qa}, {new_image, qb}};
  side& a = sides[0];
  side& b = sides[1];
  // One known to stop below what the other is known to reach decides.
  const auto one_stops_first = [&]() noexcept {
    return (a.known && a.measured < b.measured) || (b.known && b.measured < a.measured);
  };
  for (;;) {
    if (one_stops_first()) break;
    const bool a_more = !a.known && a.measured < cap;
    const bool b_more = !b.known && b.measured < cap;
    if (!a_more && !b_more) break;
    side& s = a_more && (!b_more || a.measured <= b.measured) ? a : b;
    const std::uint64_t pos = s.q + s.measured;
    // Where the list does not hold pos, the stretch read from there ends
    // before any listed one begins: the list need not be asked again.
    if (!s.list_asked) {
      const repeat_index::wide_extent listed = s.image.wide_list_extent(p, pos);
      s.listed = listed.listed;
      s.list_asked = true;
      if (listed.found) {
        s.measured = listed.end - s.q;
        s.known = true;
        continue;
      }
    }
    if (!s.listed) {
      if (const repeat_index::wide_stretch* w = s.image.wide_at(p, pos)) {
        s.measured = w->end - s.q;
        s.known = w->ends;
        continue;
      }
    }
    const std::uint64_t until = cap - s.measured > kChunk ? s.measured + kChunk : cap;
    const std::uint64_t run = period_run(s.image, p, s.q + s.measured, until - s.measured);
    s.measured += run;
    s.read += run;
    s.known = s.measured < until || s.q + s.measured == s.image.size();
  }
  for (side& s : sides) {
    if (s.listed) continue;
    // Back to the stretch's start, but not again over what a kept stretch
    // holds: kept ones begin where such a walk ended, so each stretch is
    // walked once while it is kept.  (q >= p: the period holds before it.)
    std::uint64_t from = s.q;
    if (const repeat_index::wide_stretch* w = s.image.wide_at(p, s.q)) from = w->start;
    const std::uint64_t start = period_start(s.image, p, from, from);
    if (s.read == 0 && start == from && from != s.q) continue;
    s.image.keep_wide({p, start, s.q + s.measured, s.known});
    s.image.note_wide_read(p, s.read + (from - start));
  }
  const std::uint64_t step = a.measured < b.measured ? a.measured : b.measured;
  return {step, one_stops_first()};
}

// Where the stretch of period p begins that holds the positions before q,
// or kNoStretch where the period does not hold just before q.  One
// neither kept nor listed is measured whole and kept, and its length counted
// towards a list: the probes of a repeat of long blocks come to the short
// stretches next to a changed byte too, without stepping from inside them.
std::uint64_t stretch_start(repeat_index& image, std::uint64_t p, std::uint64_t q) noexcept {
  const repeat_index::wide_stretch known = image.wide_holding(p, q, true);
  if (known.period != 0) return known.start;
  // A stretch begins p bytes or more into its image.
  if (q <= p) return repeat_index::kNoStretch;
  const std::uint64_t start = period_start(image, p, q, q);
  if (start == q) return repeat_index::kNoStretch;
  const std::uint64_t end = q + period_run(image, p, q, image.size() - q);
  image.keep_wide({p, start, end, true});
  image.note_wide_read(p, end - start);
  return start;
}

// Whether the p bytes before qa and qb agree, where the `agreed` bytes just
// before them do (agreed < p).  Where both lie in stretches of period p, each
// side holds there the block its stretch repeats, from a phase on, so the
// answer depends only on the two stretches and the phase between them: one
// comparison serves every probe of the pair at that phase (inside a repeat
// of long blocks, the probes that reach it from its start).
// A side's start already found (old_start or new_start, else kNoStretch)
// is not looked up again.
bool blocks_agree(repeat_index& old_image, std::uint64_t qa, std::uint64_t old_start,
                  repeat_index& new_image, std::uint64_t qb, std::uint64_t new_start,
                  std::uint64_t p, std::uint64_t agreed) noexcept {
  if (old_start == repeat_index::kNoStretch) old_start = stretch_start(old_image, p, qa);
  if (old_start == repeat_index::kNoStretch) return false;
  if (new_start == repeat_index::kNoStretch) new_start = stretch_start(new_image, p, qb);
  if (new_start == repeat_index::kNoStretch) return false;
  const std::uint64_t phase = ((qa - old_start) % p + p - (qb - new_start) % p) % p;
  const int known = new_image.block_agreement(p, old_start, new_start, phase);
  if (known >= 0) return known == 1;
  // Stretches begin p bytes or more into their image.
  const bool agree = std::memcmp(old_image.data() + qa - p, new_image.data() + qb - p,
                                 static_cast<std::size_t>(p - agreed)) == 0;
  new_image.note_block_agreement(p, old_start, new_start, phase, agree);
  return agree;
}

// Where the blocks before qa and qb disagree: how far on (at most p, and at
// most left) a stretch of period p begins on either side whose block agrees
// with the other side's bytes there, so that the agreement runs to it and
// on; else 0.  Next to a changed byte, the stretch that holds it repeats a
// block with the change in it, and the one after it a block without.
std::uint64_t step_to_next_block(repeat_index& old_image, std::uint64_t qa, repeat_index& new_image,
                                 std::uint64_t qb, std::uint64_t p, std::uint64_t left) noexcept {
  std::uint64_t d = 0;
  const std::uint64_t old_next = old_image.next_wide_start(p, qa);
  if (old_next != repeat_index::kNoStretch) d = old_next - qa;
  const std::uint64_t new_next = new_image.next_wide_start(p, qb);
  if (new_next != repeat_index::kNoStretch && new_next - qb > d) d = new_next - qb;
  if (d == 0 || d > left ||
      !blocks_agree(old_image, qa + d, repeat_index::kNoStretch, new_image, qb + d,
                    repeat_index::kNoStretch, p, 0))
    return 0;
  return d;
}

// Number of equal leading bytes of old_image[a ..] and new_image[b ..], at
// most count (which neither image may overrun), where the `before` bytes
// before a and b are known to agree.  Stretches that repeat with the same
// period on both sides are stepped over at once.
[[gnu::always_inline]] inline std::uint64_t prefix_runs(
    repeat_index& old_image, std::uint64_t a, repeat_index& new_image, std::uint64_t b,
    std::uint64_t count, std::uint64_t before, std::uint64_t* words_read = nullptr) noexcept {
  const std::uint8_t* x = old_image.data() + a;
  const std::uint8_t* y = new_image.data() + b;
  std::uint64_t i = 0;
  // In a search the probes inside a long repeat start far into it, where the
  // period of a stretch kept or listed serves at once.
  std::uint64_t look_at =
      before >= kWideFrom && (old_image.has_wide() || new_image.has_wide()) ? 0 : kWideFrom;
  while (count - i >= 8) {
    if (i >= look_at) [[unlikely]] {
      // A long agreement: where it repeats with a longer period, both sides
      // are stepped over as with the short ones.
      // Any period p up to the agreement's length serves (the p bytes
      // before agree), the bytes agreed before a and b included: first that
      // of a stretch kept or listed on either side, else the window's.
      look_at = 2 * i < kWideFrom ? kWideFrom : 2 * i;
      const std::uint64_t agreed = before + i;
      const repeat_index::wide_stretch in_new = new_image.wide_holding(0, b + i, false);
      repeat_index::wide_stretch in_old;
      std::uint64_t p = in_new.period;
      if (p == 0 || p > agreed) {
        in_old = old_image.wide_holding(0, a + i, false);
        if (in_old.period != 0 && (p == 0 || in_old.period < p)) p = in_old.period;
      }
      if (p > agreed &&
          !blocks_agree(old_image, a + i,
                        in_old.period == p ? in_old.start : repeat_index::kNoStretch, new_image,
                        b + i, in_new.period == p ? in_new.start : repeat_index::kNoStretch, p,
                        agreed)) {
        const std::uint64_t d =
            step_to_next_block(old_image, a + i, new_image, b + i, p, count - i);
        if (d == 0) {
          // Inside a stretch of that period: it serves once the agreement
          // spans it.
          look_at = p - before;
          continue;
        }
        if (d >= count - i) return count;
        i += d;
      }
      if (p == 0 && i >= kWideFrom) p = window_period(x, i);
      if (p != 0) {
        const wide_step w = wide_agreement(old_image, a + i, new_image, b + i, p, count - i);
        if (w.step >= count - i) return count;
        i += w.step;
        if (w.ends) return i;
        continue;
      }
    }
    const std::uint64_t wx = load64(x + i);
    const std::uint64_t wy = load64(y + i);
    if (wx != wy) return i + first_difference(wx, wy);
    const unsigned p = word_period(wx);
    if (p != 0) {
      // Both sides continue the same pattern; the shorter stretch ends the
      // agreement, unless both end together.
      const std::uint64_t ra = old_image.extent(p, a + i);
      const std::uint64_t rb = ra != 0 ? new_image.extent(p, b + i) : 0;
      if (rb == 0) {
        if (words_read != nullptr) ++*words_read;
        i += 8;
        continue;
      }
      const std::uint64_t step = ra < rb ? ra : rb;
      if (step >= count - i) return count;
      i += step;
      if (ra != rb) return i;
    } else {
      if (words_read != nullptr) ++*words_read;
      i += 8;
    }
  }
  while (i < count && x[i] == y[i]) ++i;
  return i;
}

// The common prefix of old_image[p ..] and new_image[s ..], at most count,
// where the first `known` bytes agree: from what an earlier comparison on
// the same diagonal learnt, where that reaches further, and what is learnt
// here kept for the comparisons after.
[[gnu::always_inline]] inline std::uint64_t long_prefix(repeat_index& old_image, std::uint64_t p,
                                                        repeat_index& new_image, std::uint64_t s,
                                                        std::uint64_t count, std::uint64_t known,
                                                        diagonal_agreements* agreements) noexcept {
  if (agreements != nullptr) {
    const std::uint64_t learnt = agreements->known_kept(p, s);
    if (learnt > known) known = learnt < count ? learnt : count;
  }
  // Kept only where 512 bytes or more were read word by word: agreements
  // that the repeats' lists and kept stretches step over (from kWideFrom
  // bytes on) cost little to measure again, and in a long repeat every
  // probe's agreement is long; reading fewer again costs a bounded amount.
  std::uint64_t words = 0;
  const std::uint64_t l =
      known + prefix_runs(old_image, p + known, new_image, s + known, count - known, known,
                          agreements != nullptr ? &words : nullptr);
  if (agreements != nullptr) agreements->count_read(words);
  if (words >= 64) agreements->learn(p, s, l);
  return l;
}

// For a rest that begins with a run of `run` bytes of `value` (to the
// image's end with to_end, else up to a byte of another value), what the
// probes' agreements say about the path.  An agreement shorter than the run
// ends where the old suffix's run of that value ends (by another byte or
// the old image's end), and that alone decides the probe, for any rest with
// a longer run of the value.  One as long as the run, from an old suffix
// whose run goes on past it (or of the run's length or more, where the run
// ends the image), is decided by how the rest's run ends, the same for
// every rest inside that run.  Any other makes the path depend on the rest
// beyond its run.
struct run_path {
  std::uint64_t run;
  bool to_end;
  std::uint8_t value;
  std::uint64_t shorter = 0;  // every agreement below the run is below this
  bool fixed = true;
  // The two candidates: their old positions and agreements.
  std::uint64_t lo_pos = 0;
  std::uint64_t lo_length = 0;
  std::uint64_t hi_pos = 0;
  std::uint64_t hi_length = 0;
  void note(const std::uint8_t* old_data, std::uint64_t old_size, std::uint64_t p,
            std::uint64_t l) noexcept {
    if (l < run) {
      if (l >= shorter) shorter = l + 1;
      return;
    }
    if (l == run && (to_end || (p + run < old_size && old_data[p + run] == value))) return;
    fixed = false;
  }
};

// The search itself; kFetchAhead selects the pipeline of fetches.  With a
// path, every probe's agreement is noted in it, and the two candidates'.
template <bool kFetchAhead, typename index_t>
[[gnu::always_inline]] inline match search(const index_t* suffix_array, repeat_index& old_image,
                                           repeat_index& new_image, std::uint64_t new_pos,
                                           const pair_slots<index_t>* pairs,
                                           diagonal_agreements* agreements,
                                           run_path* path = nullptr) noexcept {
  const std::uint64_t old_size = old_image.size();
  const std::uint64_t rest_count = new_image.size() - new_pos;
  const std::uint8_t* const rest = new_image.data() + new_pos;
  std::uint64_t lo = 0;
  std::uint64_t hi = old_size;
  // Slot 0 holds the empty suffix, which shares nothing.  l_lo and l_hi stay
  // lower bounds until slots lo and hi have been probed.
  std::uint64_t l_lo = 0;
  std::uint64_t l_hi = 0;
  bool lo_probed = true;
  bool hi_probed = false;
  // The slots of the suffixes that share the rest's first two bytes; one
  // below them is below the rest (the difference lies in those two bytes,
  // inside both), one above is not.  The one-byte suffix is probed.
  std::uint64_t pair_first = 0;
  std::uint64_t pair_end = ~std::uint64_t{0};
  std::uint64_t single = ~std::uint64_t{0};
  if (pairs != nullptr && rest_count >= 2) {
    const unsigned pair = unsigned{rest[0]} << 8 | rest[1];
    pair_first = pairs->first[pair];
    pair_end = pairs->first[pair + 1];
    single = pairs->single;
  }
  while (hi - lo >= 2) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (mid < pair_first && mid != single) {
      lo = mid;
      l_lo = 0;
      lo_probed = false;
      continue;
    }
    if (mid >= pair_end && mid != single) {
      hi = mid;
      l_hi = 0;
      hi_probed = false;
      continue;
    }
    const std::uint64_t known = l_lo < l_hi ? l_lo : l_hi;
    if constexpr (kFetchAhead) {
      prefetch_probe_tree(suffix_array, old_image.data(), lo, mid, hi, known);
    }
    const std::uint64_t p = suffix_array[mid];
    const std::uint64_t count = old_size - p < rest_count ? old_size - p : rest_count;
    // Most probes are decided by the first word; the call is for the rest.
    std::uint64_t l = known;
    if (count - known >= 8) {
      const std::uint64_t wx = load64(old_image.data() + p + known);
      const std::uint64_t wy = load64(rest + known);
      l = wx != wy ? known + first_difference(wx, wy)
                   : long_prefix(old_image, p, new_image, new_pos, count, known, agreements);
    } else {
      l += prefix_runs(old_image, p + known, new_image, new_pos + known, count - known, known);
    }
    if (path != nullptr) path->note(old_image.data(), old_size, p, l);
    if (l < count && old_image.data()[p + l] < rest[l]) {
      lo = mid;
      l_lo = l;
      lo_probed = true;
    } else {
      hi = mid;
      l_hi = l;
      hi_probed = true;
    }
  }
  const std::uint64_t lo_pos = suffix_array[lo];
  const std::uint64_t hi_pos = suffix_array[hi];
  if (!lo_probed) {
    const std::uint64_t count = old_size - lo_pos < rest_count ? old_size - lo_pos : rest_count;
    l_lo = long_prefix(old_image, lo_pos, new_image, new_pos, count, 0, agreements);
  }
  if (!hi_probed) {
    const std::uint64_t count = old_size - hi_pos < rest_count ? old_size - hi_pos : rest_count;
    l_hi = long_prefix(old_image, hi_pos, new_image, new_pos, count, 0, agreements);
  }
  if (path != nullptr) {
    path->note(old_image.data(), old_size, lo_pos, l_lo);
    path->note(old_image.data(), old_size, hi_pos, l_hi);
    path->lo_pos = lo_pos;
    path->lo_length = l_lo;
    path->hi_pos = hi_pos;
    path->hi_length = l_hi;
  }
  if (l_lo > l_hi) return {static_cast<std::int64_t>(l_lo), static_cast<std::int64_t>(lo_pos)};
  return {static_cast<std::int64_t>(l_hi), static_cast<std::int64_t>(hi_pos)};
}

}  // namespace

template <typename index_t>
match find_match(const index_t* suffix_array, repeat_index& old_image, repeat_index& new_image,
                 std::uint64_t new_pos, const pair_slots<index_t>* pairs,
                 diagonal_agreements* agreements) noexcept {
  // A rest that begins with a short-period repeat follows nearly the same
  // path as the probes before it, all in cache; fetching ahead would only
  // cost time there.
  const std::uint64_t rest_count = new_image.size() - new_pos;
  const unsigned period = rest_count >= 8 ? word_period(load64(new_image.data() + new_pos)) : 0;
  if (period == 0) {
    return search<true>(suffix_array, old_image, new_image, new_pos, pairs, agreements);
  }
  const std::uint64_t run = period == 1 ? new_image.extent(1, new_pos) : 0;
  if (run == 0) {
    return search<false>(suffix_array, old_image, new_image, new_pos, pairs, agreements);
  }
  // Inside a run of one byte value the scan searches position after
  // position, and the old suffixes that decide the probes are mostly far
  // shorter or far longer than the rest's run: while every probe's stays
  // on its side of the run, the path is the last one's (run_path), and so
  // are the two candidates; of those, one whose old suffix covers the run
  // now shares the run's length with the rest, the other what it shared.
  // The slots of the byte pairs decide only by the rest's first two bytes,
  // the run's value twice.
  const std::uint8_t value = new_image.data()[new_pos];
  repeat_index::run_search& last = new_image.last_run_search();
  if (last.suffix_array == suffix_array && last.old_data == old_image.data() &&
      last.old_size == old_image.size() && last.value == value && last.run_end == new_pos + run &&
      run <= last.run && run >= last.shorter) {
    const std::uint64_t l_lo = last.lo_covers ? run : last.lo_length;
    const std::uint64_t l_hi = last.hi_covers ? run : last.hi_length;
    if (l_lo > l_hi)
      return {static_cast<std::int64_t>(l_lo), static_cast<std::int64_t>(last.lo_pos)};
    return {static_cast<std::int64_t>(l_hi), static_cast<std::int64_t>(last.hi_pos)};
  }
  run_path path{run, run == rest_count, value};
  const match m =
      search<false>(suffix_array, old_image, new_image, new_pos, pairs, agreements, &path);
  if (path.fixed) {
    last = {suffix_array, old_image.data(), old_image.size(),      new_pos + run,
            run,          path.shorter,     path.lo_pos,           path.lo_length,
            path.hi_pos,  path.hi_length,   path.lo_length >= run, path.hi_length >= run,
            value};
  }
  return m;
}

template <typename index_t>
void count_byte_pairs(const std::uint8_t* old_data, index_t from, index_t to,
                      index_t* counts) noexcept {
  for (index_t i = from; i < to; ++i) ++counts[unsigned{old_data[i]} << 8 | old_data[i + 1]];
}

template <typename index_t>
void find_pair_slots(const std::uint8_t* old_data, index_t old_size,
                     pair_slots<index_t>* pairs) noexcept {
  std::memset(pairs->first, 0, sizeof pairs->first);
  count_byte_pairs(old_data, index_t{0}, static_cast<index_t>(old_size - 1), pairs->first);
  place_pair_slots(old_data[old_size - 1], pairs);
}

template <typename index_t>
void place_pair_slots(std::uint8_t last_byte, pair_slots<index_t>* pairs) noexcept {
  index_t* const first = pairs->first;
  // Slot 0 is the empty suffix; the one-byte suffix comes before the pairs
  // that begin with its byte.
  const unsigned last = last_byte;
  index_t slot = 1;
  for (unsigned pair = 0; pair < 65536; ++pair) {
    if (pair == last << 8) {
      pairs->single = slot;
      ++slot;
    }
    const index_t count = first[pair];
    first[pair] = slot;
    slot += count;
  }
  first[65536] = slot;
}

template match find_match<std::uint32_t>(const std::uint32_t*, repeat_index&, repeat_index&,
                                         std::uint64_t, const pair_slots<std::uint32_t>*,
                                         diagonal_agreements*) noexcept;
template match find_match<std::uint64_t>(const std::uint64_t*, repeat_index&, repeat_index&,
                                         std::uint64_t, const pair_slots<std::uint64_t>*,
                                         diagonal_agreements*) noexcept;
template void find_pair_slots<std::uint32_t>(const std::uint8_t*, std::uint32_t,
                                             pair_slots<std::uint32_t>*) noexcept;
template void count_byte_pairs<std::uint32_t>(const std::uint8_t*, std::uint32_t, std::uint32_t,
                                              std::uint32_t*) noexcept;
template void place_pair_slots<std::uint32_t>(std::uint8_t, pair_slots<std::uint32_t>*) noexcept;

}  // namespace packdiff
