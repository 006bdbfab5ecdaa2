// The steps of suffix sorting by induced sorting (G. Nong, S. Zhang and
// W. H. Chan, "Two efficient algorithms for linear time suffix array
// construction", 2011: SA-IS), one body for 32-bit and 64-bit indices.
//
// Algorithm.  Every suffix is S-type (smaller than the suffix one further
// on) or L-type; an S-type suffix right after an L-type one is an LMS suffix.
// Placing the LMS suffixes at the ends of their first-byte buckets and
// inducing the L-type suffixes left to right and the S-type suffixes right to
// left sorts the LMS substrings.  Naming them gives a string of at most half
// the length, sorted recursively unless all names differ; its order places
// the LMS suffixes exactly, and one more induction sorts everything.  The
// empty suffix is a virtual sentinel below every byte.  The steps, in order:
// classify, sort_lms_substrings, name_lms_substrings, sort_reduced_string,
// place_lms_suffixes, induce.
//
// The order of distinct suffixes is unique, so the result equals that of the
// prefix-doubling sort, entry for entry.
//
// Optimizations.  The induction scans tell the types apart from the bytes
// and the bucket pointers rather than the type bits, and fetch the text of
// the entry a few slots ahead; the first right-to-left scan also collects
// the sorted LMS suffixes; LMS positions come from the type bits a word at a
// time; the byte level's LMS substrings are told apart in the scans of the
// first sort (induce_named), a deeper level's by comparing their lengths,
// then symbols; where many names are unique, the recursion leaves out the
// suffixes that a unique name alone places (sort_reduced_by_heads); the
// byte level's scans and the last induction of every level carry each
// entry's predecessor type in the entry, so that they read the text only
// where they place (predecessor_scans); the byte level moves its sorted LMS
// suffixes to the bucket ends as 256 runs (move_lms_runs).
//
// Cost.  O(n) time.  The suffix array itself holds every level's suffix
// array and reduced string; the arena holds one level's type bits (one bit
// per position) and, below the top level, its bucket pointers (one index per
// name).  Where the arena could not otherwise hold the next level's space, a
// level gives its own back before it recurses and takes it again afterwards,
// recomputing its type bits; so the arena never needs more than the largest
// single level: n / 8 bytes at the top and n / 16 + (n / 2) indices below it
// (induced_sort_arena_bytes).  With the 8 (n + 1) bytes bsdiff offers, the
// 32-bit engine keeps every level's space and never recomputes.  The recursion is at most log2(n)
// levels deep, each frame a few words; the two 256-entry tables of the byte
// level live in the caller's frame.
//
// The steps live in this header so that the parallel engine can run them
// with its own driver; everything else includes induced_sort.h.
#ifndef PACKDIFF_DIFF_INDUCED_SORT_STEPS_H
#define PACKDIFF_DIFF_INDUCED_SORT_STEPS_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "common/byte_words.h"

namespace packdiff::induced_sort_steps {

// Bump allocation from the caller's arena, released in reverse order.
class arena_stack {
 public:
  arena_stack(void* base, std::size_t bytes) noexcept
      : at_(static_cast<unsigned char*>(base)), left_(bytes) {}

  // 8-aligned block of bytes, or null.
  void* take(std::size_t bytes) noexcept {
    const std::size_t pad = (8 - reinterpret_cast<std::uintptr_t>(at_) % 8) % 8;
    if (pad > left_ || bytes > left_ - pad) return nullptr;
    void* block = at_ + pad;
    at_ += pad + bytes;
    left_ -= pad + bytes;
    return block;
  }
  struct mark {
    unsigned char* at;
    std::size_t left;
  };
  mark save() const noexcept { return {at_, left_}; }
  std::size_t left() const noexcept { return left_; }
  void restore(mark m) noexcept {
    at_ = m.at;
    left_ = m.left;
  }

 private:
  unsigned char* at_;
  std::size_t left_;
};

// One bit per position: set for S-type.
template <typename T>
class type_bits {
 public:
  explicit type_bits(std::uint64_t* words) noexcept : words_(words) {}
  bool is_s(T i) const noexcept { return ((words_[i >> 6] >> (i & 63)) & 1u) != 0; }
  // Calls f(i) for each LMS position i (S-type, i > 0, i - 1 L-type) below n
  // in increasing order, a word at a time.  The bits at n and above are clear.
  template <typename F>
  void for_each_lms(T n, F f) const noexcept {
    for_each_lms_in(T{0}, word_count(n), f);
  }
  // The same for the positions of words first .. end-1 only.
  template <typename F>
  void for_each_lms_in(T first, T end, F f) const noexcept {
    // Position 0 has no L-type suffix before it.
    std::uint64_t before = first == 0 ? 1 : words_[first - 1] >> 63;
    for (T w = first; w < end; ++w) {
      const std::uint64_t bits = words_[w];
      std::uint64_t lms = bits & ~((bits << 1) | before);
      before = bits >> 63;
      while (lms != 0) {
        f(w * 64 + static_cast<T>(std::countr_zero(lms)));
        lms &= lms - 1;
      }
    }
  }
  // The same for every LMS position below n, in decreasing order.  A word's
  // positions are found from the bottom (clearing the lowest bit is one
  // step; finding and clearing the highest is a chain of three) and handed
  // out from the top.
  template <typename F>
  void for_each_lms_down(T n, F f) const noexcept {
    for (T w = word_count(n); w-- > 0;) {
      const std::uint64_t bits = words_[w];
      const std::uint64_t before = w == 0 ? 1 : words_[w - 1] >> 63;
      std::uint64_t lms = bits & ~((bits << 1) | before);
      unsigned char at[64];
      unsigned count = 0;
      for (; lms != 0; lms &= lms - 1)
        at[count++] = static_cast<unsigned char>(std::countr_zero(lms));
      while (count != 0) f(w * 64 + static_cast<T>(at[--count]));
    }
  }
  // The first LMS position in words first .. end-1, or 0 (never an LMS
  // position) when there is none.
  T first_lms_in(T first, T end) const noexcept {
    std::uint64_t before = first == 0 ? 1 : words_[first - 1] >> 63;
    for (T w = first; w < end; ++w) {
      const std::uint64_t bits = words_[w];
      const std::uint64_t lms = bits & ~((bits << 1) | before);
      if (lms != 0) return w * 64 + static_cast<T>(std::countr_zero(lms));
      before = bits >> 63;
    }
    return 0;
  }
  // Not (n + 63) / 64: n + 63 may wrap.
  static constexpr T word_count(T n) noexcept { return n / 64 + (n % 64 != 0 ? 1u : 0u); }

 private:
  std::uint64_t* words_;
};

// The state of one level: its string, its suffix array, its types, its
// alphabet and where its bucket pointers live.
template <typename C, typename T>
struct level {
  const C* s;
  T* sa;
  T n;
  T k;                   // symbols 0 .. k-1
  const T* counts;       // fixed symbol counts (byte level), else null
  T* bucket;             // k pointers
  std::uint64_t* words;  // type bits
  type_bits<T> types() const noexcept { return type_bits<T>(words); }
};

// Words of type bits for n positions; n fits size_t wherever the arena holds them.
template <typename T>
constexpr std::size_t type_words(T n) noexcept {
  return static_cast<std::size_t>(type_bits<T>::word_count(n));
}

// Step 1: the type of every position, one bit each.  Suffix n - 1 is L-type:
// the sentinel after it is smaller.  classify_range sets the bits of
// positions lo .. hi-1 (lo a multiple of 64; hi == n or a multiple of 64),
// given next_s, the type of position hi when hi < n.  Ranges that share no
// word can be classified apart.
//
// Position i is S-type when s[i] < s[i + 1], L-type when s[i] > s[i + 1],
// and of the type of i + 1 when the two are equal.  So a word's types are a
// carry running from its top bit down: generated where s[i] < s[i + 1],
// passed on where they are equal, stopped elsewhere.  The compares have no
// order among them, and the carry takes six shifts per word (the prefix
// steps of a carry-lookahead adder), so no byte waits for the next one.
// The compares of a whole word of byte positions base .. base+63 (all with
// a successor), eight bytes at a time in one 64-bit word each: per byte,
// s[i] < s[i + 1] and s[i] == s[i + 1] as its top bit, then the eight top
// bits gathered into eight bits by one multiply.  Little-endian loads only
// (byte k of a load is s[i + k]); false where the word is not whole or the
// machine is not little-endian, and the caller compares byte by byte.
template <typename C, typename T>
inline bool compare_bytes_by_words(const C* s, T base, T compared, std::uint64_t* generate,
                                   std::uint64_t* pass) noexcept {
  if constexpr (sizeof(C) != 1 || std::endian::native != std::endian::little) {
    return false;
  } else {
    if (compared - base != 64) return false;
    constexpr std::uint64_t high = 0x8080808080808080u;
    constexpr std::uint64_t low = ~high;
    // Top bits of the bytes of x, as bits 0 .. 7.
    auto gather = [](std::uint64_t x) noexcept { return ((x >> 7) * 0x0102040810204080u) >> 56; };
    std::uint64_t lt = 0;
    std::uint64_t eq = 0;
    for (unsigned k = 0; k < 64; k += 8) {
      const std::uint64_t a = load64(s + base + k);
      const std::uint64_t b = load64(s + base + k + 1);
      const std::uint64_t x = a ^ b;
      // Top bit set where the byte of x is not zero.
      const std::uint64_t nonzero = (((x & low) + low) | x) & high;
      // Per byte, 128 + (a & 127) - (b & 127): no borrow leaves a byte,
      // and the top bit is set where a's low seven bits are not below b's.
      const std::uint64_t low_not_below = (a | high) - (b & low);
      const std::uint64_t below = ((~a & b) | (~x & ~low_not_below)) & high;
      lt |= gather(below) << k;
      eq |= gather(~nonzero & high) << k;
    }
    *generate = lt;
    *pass = eq;
    return true;
  }
}

template <typename C, typename T>
void classify_range(const level<C, T>& v, T lo, T hi, bool next_s) noexcept {
  const C* const s = v.s;
  // The last position has no successor: L-type, and nothing passes it.
  const T last = v.n - 1;
  bool carry = hi == v.n ? false : next_s;
  for (T w = type_bits<T>::word_count(hi); w-- > lo / 64;) {
    const T base = w * 64;
    const T top = base + 64 < hi ? base + 64 : hi;
    std::uint64_t generate = 0;
    std::uint64_t pass = 0;
    const T compared = top < last ? top : last;  // positions with a successor
    if (!compare_bytes_by_words(s, base, compared, &generate, &pass)) {
      for (T i = base; i < compared; ++i) {
        generate |= std::uint64_t{s[i] < s[i + 1]} << (i - base);
        pass |= std::uint64_t{s[i] == s[i + 1]} << (i - base);
      }
    }
    // The carry from the word above enters at bit 63 (a word with fewer
    // positions holds the last one, which nothing passes).
    if (carry) generate |= pass & std::uint64_t{1} << 63;
    for (unsigned shift = 1; shift < 64; shift *= 2) {
      generate |= pass & (generate >> shift);
      pass &= pass >> shift;
    }
    v.words[w] = generate;
    carry = (generate & 1u) != 0;
  }
}

// The type of position p < n, read from the bytes: the first byte after p
// that differs from its successor decides it; a run to the end is L-type.
template <typename C, typename T>
bool type_at(const level<C, T>& v, T p) noexcept {
  for (; p + 1 < v.n; ++p) {
    if (v.s[p] != v.s[p + 1]) return v.s[p] < v.s[p + 1];
  }
  return false;
}

template <typename C, typename T>
void classify(const level<C, T>& v) noexcept {
  classify_range(v, T{0}, v.n, false);
}

// Bucket starts (ends == false) or ends of the k symbols, from the fixed
// counts when there are some, else by counting the string again.
template <typename C, typename T>
void find_buckets(const level<C, T>& v, bool ends) noexcept {
  if (v.counts != nullptr) {
    std::memcpy(v.bucket, v.counts, static_cast<std::size_t>(v.k) * sizeof(T));
  } else {
    std::memset(v.bucket, 0, static_cast<std::size_t>(v.k) * sizeof(T));
    for (T i = 0; i < v.n; ++i) ++v.bucket[v.s[i]];
  }
  T sum = 0;
  for (T c = 0; c < v.k; ++c) {
    sum += v.bucket[c];
    v.bucket[c] = ends ? sum : sum - v.bucket[c];
  }
}

// How far ahead of the scan the text of a future entry is fetched: far
// enough to hide a miss, near enough that the entry is usually final.
constexpr unsigned kAhead = 32;

// Hint that s[p - 1] and s[p] are read soon; p may be any value, even one
// not yet final or an empty slot's marker.  A prefetch never faults, so the
// address is not clamped to the text: it is formed as an integer (no
// pointer is taken past the text), and a wild one only fetches nothing of
// use; the scans run this once per slot, where the clamp was two of their
// few instructions.  The hints are always inlined: g++ -O2 left
// prefetch_rule<true> out of line, judged a call with no effect, and
// dropped both of its hints.
template <typename C, typename T>
[[gnu::always_inline]] inline void prefetch_before(const C* s, [[maybe_unused]] T n, T p) noexcept {
  const std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(s) + (static_cast<std::uintptr_t>(p) - 1) * sizeof(C);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
}

// Induces the L-type suffixes from the LMS ones placed at bucket ends, then
// the S-type suffixes from the L-type ones.  Only LMS and L-type suffixes
// are in sa during the left-to-right scan, so there j - 1 is L-type exactly
// when s[j - 1] >= s[j].  In the right-to-left scan every S-type suffix of
// bucket c is placed before the scan reaches it, at or above bucket[c], and
// every L-type one lies below all of them; so j is S-type exactly when its
// slot i >= bucket[s[j]], and j - 1 is S-type when s[j - 1] < s[j] or the two
// are equal and j is.
//
// With gather_lms, the LMS suffixes met in the right-to-left scan (S-type j
// with s[j - 1] > s[j]) are moved, in order, to the top of sa, into slots
// the scan has passed: the returned count n1 of them fills sa[n - n1 .. n-1],
// and the other slots hold nothing of use.  Else returns 0.
//
// The rules for one entry are apart from the scans so that a driver can
// apply them block by block (parallel/): l_rule and s_rule say what the
// entry j in a slot leads to, l_scan and s_scan run them over a range of
// slots.

// Left-to-right: whether entry j places j - 1, and in which bucket.
template <typename C, typename T>
inline bool l_rule(const C* s, T n, T j, C* symbol) noexcept {
  // j in 1 .. n-1; empty slots wrap to the largest index - 1.
  if (j - 1 >= n - 1) return false;
  const C c0 = s[j - 1];
  if (c0 < s[j]) return false;
  *symbol = c0;
  return true;
}

enum class s_action : unsigned char { none, place, gather };

// Right-to-left: what entry j in slot `slot` leads to, with bucket[] the
// bucket tails at that point of the scan; `symbol` is set for place.
template <bool gather_lms, typename C, typename T>
inline s_action s_rule(const level<C, T>& v, const T* bucket, T slot, T j, C* symbol) noexcept {
  if (j - 1 >= v.n - 1) return s_action::none;
  const C c0 = v.s[j - 1];
  const C c1 = v.s[j];
  // The byte level's 256 bucket pointers stay in the nearest cache; the
  // names of deeper levels are too many, and there the type bit is nearer.
  auto j_is_s = [&]() noexcept { return sizeof(C) == 1 ? slot >= bucket[c1] : v.types().is_s(j); };
  if (c0 < c1 || (c0 == c1 && j_is_s())) {
    *symbol = c0;
    return s_action::place;
  }
  // At most one per slot scanned, so its target is at or above slot.
  if (gather_lms && c0 > c1 && j_is_s()) return s_action::gather;
  return s_action::none;
}

// Below the byte level the bucket pointers are too many to stay in a near
// cache: the scans fetch the pointer of an entry kBucketAhead slots ahead,
// whose text was fetched kAhead slots ahead and has arrived by then.
constexpr unsigned kBucketAhead = kAhead / 2;

// prefetch_before, and with type_bit the type bit of p too, which the
// right-to-left rule reads below the byte level.
template <bool type_bit, typename C, typename T>
[[gnu::always_inline]] inline void prefetch_rule(const level<C, T>& v, T p) noexcept {
  prefetch_before(v.s, v.n, p);
  if constexpr (type_bit) {
    if (p < v.n) __builtin_prefetch(v.words + p / 64);
  }
}

template <typename C, typename T>
[[gnu::always_inline]] inline void prefetch_bucket(const C* s, T n, const T* bucket, T p) noexcept {
  const T q = p - 1;
  __builtin_prefetch(bucket + s[q < n ? q : 0]);
}

// The left-to-right scan over slots from .. to-1, with bucket[] the heads.
template <typename C, typename T>
void l_scan(const level<C, T>& v, T* bucket, T from, T to) noexcept {
  const C* const s = v.s;
  T* const sa = v.sa;
  const T n = v.n;
  const T lead = to - from > kAhead ? to - kAhead : from;
  for (T i = from; i < to; ++i) {
    if (i < lead) {
      prefetch_before(s, n, sa[i + kAhead]);
      if constexpr (sizeof(C) > 1) prefetch_bucket(s, n, bucket, sa[i + kBucketAhead]);
    }
    const T j = sa[i];
    C c0;
    if (l_rule(s, n, j, &c0)) sa[bucket[c0]++] = j - 1;
  }
}

// The right-to-left scan over slots from-1 down to `to`, with bucket[] the
// tails; *gathered counts the LMS suffixes gathered so far.
template <bool gather_lms, typename C, typename T>
void s_scan(const level<C, T>& v, T* bucket, T from, T to, T* gathered) noexcept {
  const C* const s = v.s;
  T* const sa = v.sa;
  const T n = v.n;
  for (T slot = from; slot-- > to;) {
    if (slot - to >= kAhead) {
      prefetch_rule<(sizeof(C) > 1)>(v, sa[slot - kAhead]);
      // And the pointer of an entry nearer.
      if constexpr (sizeof(C) > 1) prefetch_bucket(s, n, bucket, sa[slot - kBucketAhead]);
    }
    const T j = sa[slot];
    C c0;
    const s_action action = s_rule<gather_lms>(v, bucket, slot, j, &c0);
    if (action == s_action::place) {
      sa[--bucket[c0]] = j - 1;
    } else if (gather_lms && action == s_action::gather) {
      sa[n - 1 - (*gathered)++] = j;
    }
  }
}

template <bool gather_lms, typename C, typename T>
T induce(const level<C, T>& v) noexcept {
  find_buckets(v, false);
  // Suffix n - 1 is L-type and follows the sentinel in the left-to-right
  // scan.
  v.sa[v.bucket[v.s[v.n - 1]]++] = v.n - 1;
  l_scan(v, v.bucket, T{0}, v.n);
  find_buckets(v, true);
  T lms = 0;
  s_scan<gather_lms>(v, v.bucket, v.n, T{0}, &lms);
  return lms;
}

// Predecessor marks.  An entry can carry the type of its predecessor
// (kPredecessorS: j - 1 is S-type), set as the entry is placed from the two
// symbols before it: the predecessor of j - 1 placed L-type is S-type when
// s[j - 2] < s[j - 1], of j - 1 placed S-type when s[j - 2] <= s[j - 1].
// The left-to-right scan places j - 1 exactly for the entries whose
// predecessor is L-type, the right-to-left one exactly for those whose
// predecessor is S-type; so each scan reads the text only where it places
// something, and decides without the type bits or the entry's own symbol.
// The LMS suffixes are seeded unmarked (an LMS suffix follows an L-type
// one).  Every slot is read in the right-to-left scan after its entry is
// final (the L-type ones placed in the first scan, the S-type ones below
// the slot being read), so that scan never meets an empty slot.
//
// The scans with the marks are one body (predecessor_scans) for the last
// induction (induce_by_predecessor), where the mark is the top bit, and
// for the byte level's first sort, which also names its LMS substrings
// (induce_named): there the top bit is the group mark and the predecessor
// mark is the bit below it.

// Naming in the scans.  The first sort can tell, as it goes, which of the
// LMS substrings it sorts are equal, so that naming them needs no compares.
// Each scan keeps a group number d, the group of the entry being scanned:
// entries whose text up to the next LMS position (for the LMS suffixes
// seeded before the left-to-right scan, their first symbol alone) is the
// same form one group, and a group's entries lie side by side in sa.  The
// entry an entry j places, j - 1 in bucket c, is in the same group as the
// one placed in c before it exactly when both come from one group: so a
// scan keeps, per bucket, the group that last placed into it (last[c]),
// and marks a placed entry's top bit when its group starts there.  The
// left-to-right scan's mark means "unlike the entry below", the right-to-
// left scan's "unlike the entry above"; between an S-type entry and the
// L-type one below it (the two types of one bucket) lies always a border.
// The gathered LMS suffixes carry the mark too, as "unlike the one gathered
// before", which naming reads instead of comparing.  The sentinel's own
// group, 1, places suffix n - 1 first; every scan starts from last[] = 0.
// The right-to-left scan needs each entry's own type for the groups, and
// for the LMS suffixes it gathers (S-type, predecessor L-type): it takes
// it from the slot, an entry being S-type exactly at or above its bucket's
// first S-type slot, which the left-to-right scan leaves in bucket[].
//
// Marks need the two top bits free, so an empty slot is kGroupMark - 1 in
// these scans (which reads as an S-type predecessor past the end); the
// byte level of the calling thread's sort uses them (names_in_scans).
template <typename T>
inline constexpr T kGroupMark = T{1} << (sizeof(T) * 8 - 1);

template <typename T>
inline constexpr T kPredecessorS = kGroupMark<T>;

template <typename T>
inline constexpr T kNamedPredecessorS = kGroupMark<T> >> 1;

template <typename C, typename T>
constexpr bool names_in_scans(const level<C, T>& v) noexcept {
  return sizeof(C) == 1 && v.counts != nullptr && v.n < kNamedPredecessorS<T> - 1;
}

// The last induction takes the marks on every level whose indices leave
// the top bit free, the levels of names included: there the branch on the
// mark and the store that clears it cost less than the plain scans' reads
// of the entry's own symbol and type bit, on levels within the caches too
// (measured once the text hints went unclamped; see bench/RESULTS.md).
template <typename C, typename T>
constexpr bool induces_by_predecessor(const level<C, T>& v) noexcept {
  return v.n < kPredecessorS<T> - 1;
}

// The byte level's scans write to 256 streams, one per bucket, too many
// for the hardware to follow: each placement fetches, for writing, the slot
// kStreamAhead further along its own bucket, so that the line is there when
// the stream reaches it.  (Past a bucket's end the hint is harmless.)
constexpr unsigned kStreamAhead = 32;

// Both scans with predecessor marks; with `named`, the group marks as well
// and the LMS suffixes gathered (returns their count), else the last
// induction, whose right-to-left scan clears the mark of every entry it
// reads (returns 0).  At the byte level, bucket[] holds on entry where each
// bucket's seeds start, as seed_lms_suffixes and move_lms_to_bucket_ends
// leave it.
template <bool named, typename C, typename T>
T predecessor_scans(const level<C, T>& v) noexcept {
  const C* const s = v.s;
  T* const sa = v.sa;
  const T n = v.n;
  T* const bucket = v.bucket;
  constexpr T group = named ? kGroupMark<T> : 0;
  constexpr T pred = named ? kNamedPredecessorS<T> : kPredecessorS<T>;
  constexpr T marks = group | pred;
  // p placed with type L (s_type false) or S: its entry; suffix 0 has no
  // predecessor and is left unmarked.
  auto entry = [s](T p, bool s_type) noexcept {
    if (p == 0) return p;
    const C before = s[p - 1];
    const C at = s[p];
    return p | (before < at || (s_type && before == at) ? pred : 0);
  };
  [[maybe_unused]] T last[named ? 256 : 1];
  auto start_groups = [&]() noexcept {
    if constexpr (named) std::fill(std::begin(last), std::end(last), T{0});
  };
  // The group marks of an entry placed in bucket c by group d.
  auto mark_group = [&](C c, T d) noexcept {
    if constexpr (named) {
      const T m = last[c] != d ? group : 0;
      last[c] = d;
      return m;
    } else {
      return T{0};
    }
  };
  // At the byte level, where each bucket's seeds start, as seeding and
  // placing leave bucket[] (see the left-to-right scan below).
  [[maybe_unused]] T seeds[sizeof(C) == 1 ? 256 : 1];
  if constexpr (sizeof(C) == 1) std::copy(bucket, bucket + 256, seeds);
  find_buckets(v, false);
  start_groups();
  T d = 1;
  // Suffix n - 1 is L-type and follows the sentinel, alone in its group.
  const C top = s[n - 1];
  sa[bucket[top]++] = entry(n - 1, false) | mark_group(top, d);
  // The hints are not branched on the marks (which entries place follows
  // no pattern): an entry that will not place fetches something harmless.
  const T lead = n > kAhead ? n - kAhead : 0;
  auto left_to_right = [&](T i) __attribute__((always_inline)) {
    if (i < lead) {
      prefetch_before(s, n, sa[i + kAhead] & ~group);
      if constexpr (sizeof(C) > 1) prefetch_bucket(s, n, bucket, sa[i + kBucketAhead]);
    }
    const T e = sa[i];
    if constexpr (named) d += e >> (sizeof(T) * 8 - 1);
    const T j = e & ~group;
    // Entries marked, empty slots and suffix 0 place nothing here.
    if ((e & pred) != 0 || j == 0) return;
    const T p = j - 1;
    const C c0 = s[p];
    sa[bucket[c0]++] = entry(p, false) | mark_group(c0, d);
    if constexpr (sizeof(C) == 1) __builtin_prefetch(sa + bucket[c0] + kStreamAhead, 1);
  };
  if constexpr (sizeof(C) == 1) {
    // In this scan a bucket holds its L-type entries from its start, each
    // placed before the scan reaches it (by an entry of a smaller suffix),
    // and its seeds at its end; the slots between them stay empty until
    // the right-to-left scan.  So the scan reads a bucket's L-type part up
    // to its head pointer (which the part's own entries may still move:
    // when the scan reaches it, no entry left can place into the bucket, as
    // a seed places only into larger buckets), then jumps to its seeds.
    // Empty slots change neither the group count nor anything else.
    T lo = 0;
    for (unsigned c = 0; c < 256; ++c) {
      const T hi = lo + v.counts[c];
      for (T i = lo; i < bucket[c]; ++i) left_to_right(i);
      for (T i = seeds[c]; i < hi; ++i) left_to_right(i);
      lo = hi;
    }
  } else {
    for (T i = 0; i < n; ++i) left_to_right(i);
  }
  [[maybe_unused]] T first_s[named ? 256 : 1];
  if constexpr (named) std::copy(bucket, bucket + 256, first_s);
  find_buckets(v, true);
  start_groups();
  d = 1;
  T gathered = 0;
  T gathered_group = 0;
  // Whether the slot above held an S-type entry, and an L-type one marked.
  bool above_s = false;
  bool above_l_marked = false;
  // One slot; is_s is the entry's own type, which only naming reads.
  auto right_to_left = [&](T slot, bool is_s) __attribute__((always_inline)) {
    if (slot >= kAhead) {
      prefetch_before(s, n, (sa[slot - kAhead] & ~group) ^ pred);
      if constexpr (sizeof(C) > 1) prefetch_bucket(s, n, bucket, sa[slot - kBucketAhead] ^ pred);
    }
    const T e = sa[slot];
    const T j = e & ~marks;
    if constexpr (named) {
      const bool is_marked = (e & group) != 0;
      d += above_l_marked || (is_s ? is_marked : above_s) ? 1u : 0u;
      above_s = is_s;
      above_l_marked = !is_s && is_marked;
    }
    if ((e & pred) != 0) {
      if constexpr (!named) sa[slot] = j;
      const T p = j - 1;
      if (p >= n - 1) return;  // never an empty slot, as said above
      const C c0 = s[p];
      sa[--bucket[c0]] = entry(p, true) | mark_group(c0, d);
      if constexpr (sizeof(C) == 1) __builtin_prefetch(sa + bucket[c0] - kStreamAhead, 1);
    } else if (named && is_s && j != 0) {
      sa[n - 1 - gathered++] = j | (gathered_group != d ? group : 0);
      gathered_group = d;
    }
  };
  if constexpr (named) {
    // Bucket by bucket from the top: its S-type entries lie at and above
    // the first S-type slot, its L-type ones below it, so each part's own
    // type is a constant of its loop.
    T hi = n;
    for (unsigned c = 256; c-- > 0;) {
      const T lo = hi - v.counts[c];
      for (T slot = hi; slot-- > first_s[c];) right_to_left(slot, true);
      for (T slot = first_s[c]; slot-- > lo;) right_to_left(slot, false);
      hi = lo;
    }
  } else {
    for (T slot = n; slot-- > 0;) right_to_left(slot, false);
  }
  return gathered;
}

// The last induction, once the LMS suffixes are sorted and seeded.
template <typename C, typename T>
void induce_by_predecessor(const level<C, T>& v) noexcept {
  predecessor_scans<false>(v);
}

// The byte level's first sort, seeded by seed_lms_suffixes<true>: returns
// n1, the sorted LMS suffixes gathered with their group marks (see
// induce<true>).
template <typename T>
T induce_named(const level<std::uint8_t, T>& v) noexcept {
  return predecessor_scans<true>(v);
}

// How a level is counted, classified, seeded, induced, named and placed:
// here on the calling thread; the parallel engine brings a driver with the
// same members that spreads them over threads.  level_counts may keep the symbol counts of a
// level below the byte level (released, innermost first, by
// release_counts); this one keeps none and counts again when needed.
struct serial_driver {
  // Bytes are counted into four tables, one per byte of each group of four:
  // a run of one value (zeros in a binary) would otherwise make every
  // increment wait for the one before it.
  template <typename C, typename T>
  void count(const C* s, T n, T* counts) noexcept {
    T i = 0;
    if constexpr (sizeof(C) == 1) {
      T lanes[4][256] = {};
      for (; n - i >= 4; i += 4) {
        ++lanes[0][s[i]];
        ++lanes[1][s[i + 1]];
        ++lanes[2][s[i + 2]];
        ++lanes[3][s[i + 3]];
      }
      for (unsigned c = 0; c < 256; ++c) {
        counts[c] += lanes[0][c] + lanes[1][c] + lanes[2][c] + lanes[3][c];
      }
    }
    for (; i < n; ++i) ++counts[s[i]];
  }
  template <typename C, typename T>
  const T* level_counts(const level<C, T>&) noexcept {
    return nullptr;
  }
  template <typename C, typename T>
  void release_counts(const level<C, T>&) noexcept {}
  template <typename C, typename T>
  void classify(const level<C, T>& v) noexcept {
    induced_sort_steps::classify(v);
  }
  // The byte level is named in the scans of its first sort; the last
  // induction reads the predecessor marks where they pay.
  template <bool gather_lms, typename C, typename T>
  T induce(const level<C, T>& v) noexcept {
    if constexpr (gather_lms && sizeof(C) == 1) {
      if (names_in_scans(v)) return induce_named(v);
    }
    if constexpr (!gather_lms) {
      if (induces_by_predecessor(v)) {
        induce_by_predecessor(v);
        return 0;
      }
    }
    return induced_sort_steps::induce<gather_lms>(v);
  }
  template <typename C, typename T>
  void seed(const level<C, T>& v, T empty) noexcept {
    if constexpr (sizeof(C) == 1) {
      if (names_in_scans(v)) return seed_lms_suffixes<true>(v, kGroupMark<T> - 1);
    }
    seed_lms_suffixes(v, empty);
  }
  template <typename C, typename T>
  T name(const level<C, T>& v, T n1, T empty, T* unique) noexcept {
    if constexpr (sizeof(C) == 1) {
      if (names_in_scans(v)) return name_lms_substrings<true>(v, n1, empty, unique);
    }
    return name_lms_substrings(v, n1, empty, unique);
  }
  template <typename C, typename T>
  void place(const level<C, T>& v, T n1, T empty) noexcept {
    place_lms_suffixes(v, n1, empty);
  }
  // A pass over count positions cut into shares(count) shares (at most
  // kMaxShares), given to f(share, from, to) in order or at once; mark(p)
  // sets *p to 1 where shares of one pass may mark the same word.
  static constexpr unsigned kMaxShares = 1;
  template <typename T>
  unsigned shares(T) const noexcept {
    return 1;
  }
  template <typename T, typename F>
  void for_shares(T count, const F& f) noexcept {
    f(0u, T{0}, count);
  }
  template <typename T>
  static void mark(T* p) noexcept {
    *p = 1;
  }
};

// The LMS suffixes at the ends of their buckets, in position order from
// the top down; every other slot empty.
// With `marked`, the lowest seed of each bucket starts the bucket's one
// group of seeds (see induce_named).
template <bool marked = false, typename C, typename T>
void seed_lms_suffixes(const level<C, T>& v, T empty) noexcept {
  for (T i = 0; i < v.n; ++i) v.sa[i] = empty;
  find_buckets(v, true);
  v.types().for_each_lms(v.n, [&](T i) noexcept { v.sa[--v.bucket[v.s[i]]] = i; });
  if constexpr (marked) {
    T end = 0;
    for (T c = 0; c < v.k; ++c) {
      end += v.counts[c];
      if (v.bucket[c] != end) v.sa[v.bucket[c]] |= kGroupMark<T>;
    }
  }
}

// Step 2: the LMS substrings in sorted order, gathered into sa[n - n1 ..
// n-1]; returns n1.
template <typename C, typename T, typename Driver>
T sort_lms_substrings(const level<C, T>& v, T empty, Driver& driver) noexcept {
  driver.seed(v, empty);
  return driver.template induce<true>(v);
}

// Step 3: names for the n1 sorted LMS substrings (equal ones share a name),
// and the reduced string of the names in position order, left in sa[n - n1
// .. n-1]; the sorted substrings end in sa[0 .. n1-1].  Returns the number of
// names.  The LMS positions are at least 2 apart, so name slots n1 + pos / 2
// are apart.  In three parts, so that a driver can name in parallel:
// lay_out_names, then the naming loop (same_lms_substring), then
// gather_names.

// The lengths of the LMS substrings that start in type-bit words first ..
// end-1 (see lay_out_names).
template <typename C, typename T>
void set_lms_lengths(const level<C, T>& v, T n1, T first, T end) noexcept {
  T* const sa = v.sa;
  const T n = v.n;
  T last = 0;  // not an LMS position
  const type_bits<T> types = v.types();
  types.for_each_lms_in(first, end, [&](T i) noexcept {
    if (last != 0) sa[n1 + last / 2] = i - last + 1;
    last = i;
  });
  if (last != 0) {
    const T next = types.first_lms_in(end, type_bits<T>::word_count(n));
    sa[n1 + last / 2] = next != 0 ? next - last + 1 : n - last + 1;
  }
}

// The sorted LMS substrings to sa[0 .. n1-1], and the length of each in its
// name slot, from its start to the next LMS position inclusive.  The last
// one runs into the sentinel: its length n - pos + 1 passes the end, which
// makes it unlike every other.  The other name slots are left as they are:
// gather_names reads the slots of LMS positions only.
// With `marked` (the substrings told apart in the scans), no lengths.
template <bool marked = false, typename C, typename T>
void lay_out_names(const level<C, T>& v, T n1, T) noexcept {
  T* const sa = v.sa;
  const T n = v.n;
  for (T i = 0; i < n1; ++i) sa[i] = sa[n - n1 + i];
  if constexpr (!marked) set_lms_lengths(v, n1, T{0}, type_bits<T>::word_count(n));
}

// Two LMS substrings are equal exactly when their lengths and bytes are:
// the types follow from the bytes, right to left, from the S-type end that
// both share.
template <typename C, typename T>
inline bool same_lms_substring(const level<C, T>& v, T pos, T length, T previous,
                               T previous_length) noexcept {
  bool same = length == previous_length && length <= v.n - pos && length <= v.n - previous;
  T d = 0;
  if constexpr (sizeof(C) == 1) {
    // Bytes eight at a time; the last one to eight of them in one word too
    // where both texts have eight bytes left to load.
    for (; same && length - d > 8; d += 8)
      same = load64(v.s + pos + d) == load64(v.s + previous + d);
    if (same && d < length && v.n - (pos + d) >= 8 && v.n - (previous + d) >= 8) {
      const std::uint64_t a = load64(v.s + pos + d);
      const std::uint64_t b = load64(v.s + previous + d);
      return a == b || first_difference(a, b) >= length - d;
    }
  }
  for (; same && d < length; ++d) same = v.s[pos + d] == v.s[previous + d];
  return same;
}

// The names, in position order, packed into sa[n - n1 .. n-1]: the LMS
// positions from the type bits, top down.  The name of the position with t
// LMS positions above it goes to slot n - 1 - t; it is read from n1 + pos / 2
// and pos <= n - 1 - 2 t (LMS positions are 2 apart), with n1 <= (n - 1) / 2,
// so no slot is written before it is read.
template <typename C, typename T>
void gather_names(const level<C, T>& v, T n1, T) noexcept {
  T* const sa = v.sa;
  T j = v.n;
  v.types().for_each_lms_down(v.n, [&](T pos) noexcept { sa[--j] = sa[n1 + pos / 2]; });
}

// The naming loop and gather_names, after lay_out_names.  With a count
// `unique` to fill, it also leaves each name's head, the sorted index of
// its first substring, in sa[name] (a slot whose substring has been read,
// since name <= i), and counts the substrings equal to no other.
//
// With `marked`, each substring carries the mark of the scans instead of a
// length: set where it is unlike the next one in sorted order.
template <bool marked = false, typename C, typename T>
T name_lms_substrings_laid_out(const level<C, T>& v, T n1, T empty, T* unique = nullptr) noexcept {
  T* const sa = v.sa;
  constexpr T mark = marked ? kGroupMark<T> : 0;
  T names = 0;
  T previous = 0;
  T previous_length = 0;    // no LMS substring is this short
  bool unlike_next = true;  // the substring before, in sorted order
  T head = 0;
  T alone = 0;
  for (T i = 0; i < n1; ++i) {
    if (i + kAhead < n1) {
      const T ahead = sa[i + kAhead] & ~mark;
      __builtin_prefetch(sa + n1 + ahead / 2);
      if constexpr (!marked) __builtin_prefetch(v.s + ahead);
    }
    const T e = sa[i];
    const T pos = e & ~mark;
    T length = 0;
    bool differs;
    if constexpr (marked) {
      sa[i] = pos;
      differs = unlike_next;
      unlike_next = (e & mark) != 0;
    } else {
      length = sa[n1 + pos / 2];
      differs = !same_lms_substring(v, pos, length, previous, previous_length);
    }
    if (differs) {
      if (unique != nullptr) {
        alone += names != 0 && head == i - 1 ? 1u : 0u;
        sa[names] = i;
        head = i;
      }
      ++names;
      previous = pos;
      previous_length = length;
    }
    sa[n1 + pos / 2] = names - 1;
  }
  if (unique != nullptr) *unique = alone + (n1 != 0 && head == n1 - 1 ? 1u : 0u);
  gather_names(v, n1, empty);
  return names;
}

template <bool marked = false, typename C, typename T>
T name_lms_substrings(const level<C, T>& v, T n1, T empty, T* unique = nullptr) noexcept {
  lay_out_names<marked>(v, n1, empty);
  return name_lms_substrings_laid_out<marked>(v, n1, empty, unique);
}

template <typename C, typename T, typename Driver>
bool sais(const C* s, T* sa, T n, T k, arena_stack& arena, T* byte_tables, Driver& driver) noexcept;

// Step 4: the order of the LMS suffixes, into sa[0 .. n1-1] as ranks in the
// reduced string s1 = sa[n - n1 .. n-1]: recursively when names repeat, else
// read off directly.  Where naming counted the unique names and found them
// many, the recursion sorts a shorter string (sort_reduced_by_heads).
template <typename T, typename Driver>
bool sort_reduced_by_heads(T* sa, T n, T n1, T names, arena_stack& arena, Driver& driver) noexcept;

// Whether the shorter recursion pays: where at least a third of the names
// are unique (a fifth cost more than it saved).
template <typename T>
constexpr bool sorts_by_heads(T n1, T names, T unique) noexcept {
  return names < n1 && unique >= n1 / 3;
}

template <typename T, typename Driver>
bool sort_reduced_string(T* sa, T n, T n1, T names, T unique, arena_stack& arena,
                         Driver& driver) noexcept {
  T* const s1 = sa + (n - n1);
  if (sorts_by_heads(n1, names, unique))
    return sort_reduced_by_heads(sa, n, n1, names, arena, driver);
  if (names < n1) return sais<T, T>(s1, sa, n1, names, arena, nullptr, driver);
  for (T i = 0; i < n1; ++i) sa[s1[i]] = i;
  return true;
}

// Marks a head in s1 as the name of a substring equal to no other.  Heads
// are below n1 <= n / 2, so the top bit is free.
template <typename T>
inline constexpr T kUniqueHead = T{1} << (sizeof(T) * 8 - 1);

// sort_reduced_string where naming left each name's head in sa[name].  A
// suffix of s1 that starts with a unique name sorts by that name alone, and
// every comparison of two suffixes ends at the first unique name either
// meets.  So a unique name right after another unique one (or at the start)
// is dropped from the string sorted recursively, s2: the kept suffixes
// compare there as they do in s1, and each dropped one takes the slot of its
// name's head.  The suffixes that share a name come out of the recursion
// next to each other (they start with the same symbol) and fill the slots
// from its head on; every other unique name is alone in its slot.
//
// Space: s1 stays at the top, rewritten to heads (kUniqueHead marking the
// unique ones); s2 lies right above n1, renumbered densely through a table
// in sa[0 .. n1-1]; the recursion sorts s2 into sa[0 .. n2-1], whose order,
// mapped to positions of s1, is then copied to where s2 was, so that the
// slots are filled from a copy.  Where s2 does not fit between them
// (2 n1 + n2 >= n), s1 is renumbered densely again and sorted whole.
//
// Every pass runs through driver.for_shares (see serial_driver): it writes
// only slots that its share alone writes, or a sink of its own, and reads
// only what is not written in the same pass (or its share wrote).  Branch-
// free: which names are unique follows no pattern, so a position that is
// not kept writes to the sink.
template <typename T, typename Driver>
bool sort_reduced_by_heads(T* sa, T n, T n1, T names, arena_stack& arena, Driver& driver) noexcept {
  constexpr T unique = kUniqueHead<T>;
  T* const s1 = sa + (n - n1);
  driver.for_shares(n1, [&](unsigned, T from, T to) noexcept {
    for (T i = from; i < to; ++i) {
      if (i + kAhead < to) __builtin_prefetch(sa + s1[i + kAhead]);
      const T name = s1[i];
      const T next_head = name + 1 < names ? sa[name + 1] : n1;
      s1[i] = sa[name] | (next_head - sa[name] == 1 ? unique : 0u);
    }
  });
  // Whether position i is kept: not a unique name right after another (the
  // start counts as one).
  auto kept = [s1](T i) noexcept {
    const T before = i != 0 ? s1[i - 1] : unique;
    return (s1[i] & before & unique) == 0;
  };
  // The table over heads: heads marked with 1 (by any share: the driver's
  // mark), then numbered densely in order by number_marked, which returns
  // how many there are.
  T* const table = sa;
  const unsigned shares = driver.shares(n1);
  auto clear_table = [&]() noexcept {
    driver.for_shares(
        n1, [&](unsigned, T from, T to) noexcept { std::fill(table + from, table + to, T{0}); });
  };
  auto number_marked = [&]() noexcept {
    T before[Driver::kMaxShares + 1];
    before[0] = 0;
    if (shares > 1) {
      driver.for_shares(n1, [&](unsigned t, T from, T to) noexcept {
        T sum = 0;
        for (T g = from; g < to; ++g) sum += table[g];
        before[t + 1] = sum;
      });
      for (unsigned t = 0; t < shares; ++t) before[t + 1] += before[t];
    }
    T total = 0;
    driver.for_shares(n1, [&](unsigned t, T from, T to) noexcept {
      T next = before[t];
      for (T g = from; g < to; ++g) {
        const T used = table[g];
        table[g] = next;
        next += used;
      }
      if (t + 1 == shares) total = next;
    });
    return total;
  };
  // The heads of the kept positions marked; at[t] is where share t's first
  // kept position goes in s2, at[shares] is n2.
  T at[Driver::kMaxShares + 1];
  at[0] = 0;
  clear_table();
  driver.for_shares(n1, [&](unsigned t, T from, T to) noexcept {
    T sink;
    T count = 0;
    for (T i = from; i < to; ++i) {
      if (i + kAhead < to) __builtin_prefetch(table + (s1[i + kAhead] & ~unique));
      const bool keep = kept(i);
      Driver::mark(keep ? table + (s1[i] & ~unique) : &sink);
      count += keep ? 1u : 0u;
    }
    at[t + 1] = count;
  });
  for (unsigned t = 0; t < shares; ++t) at[t + 1] += at[t];
  const T n2 = at[shares];
  if (n1 >= n - n1 - n2) {
    clear_table();
    driver.for_shares(n1, [&](unsigned, T from, T to) noexcept {
      for (T i = from; i < to; ++i) Driver::mark(table + (s1[i] & ~unique));
    });
    number_marked();
    driver.for_shares(n1, [&](unsigned, T from, T to) noexcept {
      for (T i = from; i < to; ++i) s1[i] = table[s1[i] & ~unique];
    });
    return sais<T, T>(s1, sa, n1, names, arena, nullptr, driver);
  }
  const T k2 = number_marked();
  T* const s2 = sa + n1;
  // Writes f(i) to s2 for each kept position i, in order.
  auto pack_kept = [&](auto f) noexcept {
    driver.for_shares(n1, [&](unsigned t, T from, T to) noexcept {
      T sink;
      for (T i = from, j = at[t]; i < to; ++i) {
        const bool keep = kept(i);
        *(keep ? s2 + j : &sink) = f(i, to);
        j += keep ? 1u : 0u;
      }
    });
  };
  pack_kept([&](T i, T to) noexcept {
    if (i + kAhead < to) __builtin_prefetch(table + (s1[i + kAhead] & ~unique));
    return table[s1[i] & ~unique];
  });
  if (!sais<T, T>(s2, sa, n2, k2, arena, nullptr, driver)) return false;
  // The kept suffixes in order as positions of s1, then copied above n1.
  pack_kept([](T i, T) noexcept { return i; });
  driver.for_shares(n2, [&](unsigned, T from, T to) noexcept {
    for (T r = from; r < to; ++r) {
      if (r + kAhead < to) __builtin_prefetch(s2 + sa[r + kAhead]);
      sa[r] = s2[sa[r]];
    }
  });
  driver.for_shares(n2, [&](unsigned, T from, T to) noexcept {
    std::memcpy(sa + n1 + from, sa + from, static_cast<std::size_t>(to - from) * sizeof(T));
  });
  // A shared name's members fill the slots from its head on: the one read
  // at r takes head + r - start, where start is where its run began (the
  // first r of that head; a unique name's suffix is never inside a run).  A
  // share whose first run began in shares before it takes that run's start
  // from the last start found below it.
  const T* const sorted = sa + n1;
  const unsigned runs = driver.shares(n2);
  T run_start[Driver::kMaxShares];
  if (runs > 1) {
    driver.for_shares(n2, [&](unsigned t, T from, T to) noexcept {
      T last = n2;  // none
      for (T r = to; r-- > from;) {
        const T head = s1[sorted[r]];
        const T before = r != 0 ? s1[sorted[r - 1]] : unique;
        if ((head & unique) == 0 && head != before) {
          last = r;
          break;
        }
      }
      run_start[t] = last;
    });
    T open = 0;
    for (unsigned t = 0; t < runs; ++t) {
      const T last = run_start[t];
      run_start[t] = open;
      open = last != n2 ? last : open;
    }
  }
  driver.for_shares(n2, [&](unsigned t, T from, T to) noexcept {
    T sink;
    T start = runs > 1 ? run_start[t] : 0;
    T before = from != 0 ? s1[sorted[from - 1]] : unique;
    for (T r = from; r < to; ++r) {
      if (r + kAhead < to) __builtin_prefetch(s1 + sorted[r + kAhead]);
      const T e = sorted[r];
      const T head = s1[e];
      const bool shared = (head & unique) == 0;
      start = shared && head != before ? r : start;
      *(shared ? sa + (head + (r - start)) : &sink) = e;
      before = head;
    }
  });
  driver.for_shares(n1, [&](unsigned, T from, T to) noexcept {
    T sink;
    for (T i = from; i < to; ++i) {
      if (i + kAhead < to) __builtin_prefetch(sa + (s1[i + kAhead] & ~unique), 1);
      const T head = s1[i];
      *((head & unique) != 0 ? sa + (head & ~unique) : &sink) = i;
    }
  });
  return true;
}

// Step 5: the sorted LMS suffixes at the ends of their buckets, everything
// else empty.  sa[0 .. n1-1] holds their ranks in the reduced string, whose
// space is reused for the LMS positions in position order.  The lookup of
// slots from .. to-1 is apart so that a driver can share it out.
template <typename C, typename T>
void list_lms_positions(const level<C, T>& v, T n1) noexcept {
  T* const s1 = v.sa + (v.n - n1);
  T j = 0;
  v.types().for_each_lms(v.n, [&](T i) noexcept { s1[j++] = i; });
}

template <typename C, typename T>
void look_up_lms_positions(const level<C, T>& v, T n1, T from, T to) noexcept {
  T* const sa = v.sa;
  const T* const s1 = sa + (v.n - n1);
  for (T i = from; i < to; ++i) {
    if (i + kAhead < to) __builtin_prefetch(s1 + sa[i + kAhead]);
    sa[i] = s1[sa[i]];
  }
}

// The move itself, once sa[n1 .. n-1] is empty and the bucket ends found;
// apart so that a driver can share out the rest.
template <typename C, typename T>
void move_sorted_lms(const level<C, T>& v, T n1, T empty) noexcept {
  T* const sa = v.sa;
  for (T i = n1; i-- > 0;) {
    if (i >= kAhead) __builtin_prefetch(v.s + sa[i - kAhead]);
    const T j = sa[i];
    sa[i] = empty;
    sa[--v.bucket[v.s[j]]] = j;
  }
}

template <typename C, typename T>
void move_lms_to_bucket_ends(const level<C, T>& v, T n1, T empty) noexcept {
  for (T i = n1; i < v.n; ++i) v.sa[i] = empty;
  find_buckets(v, true);
  move_sorted_lms(v, n1, empty);
}

// move_lms_to_bucket_ends at the byte level, given lms[c], the number of
// LMS suffixes that start with byte c.  Sorted, those of one bucket form one
// run of sa[0 .. n1-1], so they move as 256 runs, from the top bucket down,
// and no byte is read at a sorted position.  A run only moves up: run c
// starts at most where bucket c does, as each bucket below it holds its
// LMS suffixes; so the part of bucket c below its moved run holds no run
// yet to move and is emptied at once.
template <typename C, typename T>
void move_lms_runs(const level<C, T>& v, T n1, const T* lms, T empty) noexcept {
  T* const sa = v.sa;
  T from = n1;  // where the runs not yet moved end
  T end = v.n;  // where bucket c ends
  for (unsigned c = 256; c-- > 0;) {
    const T count = lms[c];
    const T start = end - v.counts[c];
    from -= count;
    const T to = end - count;
    if (count != 0 && to != from) {
      std::memmove(sa + to, sa + from, static_cast<std::size_t>(count) * sizeof(T));
    }
    std::fill(sa + start, sa + to, empty);
    v.bucket[c] = to;
    end = start;
  }
}

template <typename C, typename T>
void place_lms_suffixes(const level<C, T>& v, T n1, T empty) noexcept {
  if constexpr (sizeof(C) == 1) {
    // The positions listed as list_lms_positions does, counted per byte.
    T lms[256] = {};
    T* const s1 = v.sa + (v.n - n1);
    T j = 0;
    v.types().for_each_lms(v.n, [&](T i) noexcept {
      s1[j++] = i;
      ++lms[v.s[i]];
    });
    look_up_lms_positions(v, n1, T{0}, n1);
    move_lms_runs(v, n1, lms, empty);
  } else {
    list_lms_positions(v, n1);
    look_up_lms_positions(v, n1, T{0}, n1);
    move_lms_to_bucket_ends(v, n1, empty);
  }
}

// The most a level of m positions below the byte level takes from the
// arena: its type bits and at most m bucket pointers, with alignment.  A
// level's own descendants are at most half as long and need less, so a
// level and all below it need at most twice this, with kLevelSlack.
template <typename T>
constexpr std::uint64_t level_bytes(T m) noexcept {
  return std::uint64_t{m} * sizeof(T) + std::uint64_t{m} / 8 + 64;
}

// More than the alignment padding of every level's blocks, however deep.
constexpr std::uint64_t kLevelSlack = 64 * 64 * 8;

// Takes the level's type bits and, below the byte level, its bucket
// pointers from the arena; false when they do not fit.
template <typename C, typename T>
bool take_level_space(level<C, T>& v, arena_stack& arena, T* byte_tables) noexcept {
  v.words = static_cast<std::uint64_t*>(arena.take(type_words(v.n) * 8));
  if (v.words == nullptr) return false;
  if (byte_tables != nullptr) {
    v.bucket = byte_tables + 256;
  } else {
    v.bucket = static_cast<T*>(arena.take(static_cast<std::size_t>(v.k) * sizeof(T)));
    if (v.bucket == nullptr) return false;
  }
  return true;
}

// Sorts the n suffixes of s (symbols 0 .. k-1) into sa[0 .. n-1].
// byte_tables: 512 counters for the byte alphabet, null below the top level.
template <typename C, typename T, typename Driver>
bool sais(const C* s, T* sa, T n, T k, arena_stack& arena, T* byte_tables,
          Driver& driver) noexcept {
  constexpr T kEmpty = ~T{0};
  if (n == 0) return true;
  if (n == 1) {
    sa[0] = 0;
    return true;
  }
  level<C, T> v{s, sa, n, k, nullptr, nullptr, nullptr};
  const arena_stack::mark before_counts = arena.save();
  // The byte alphabet keeps its counts.  Larger alphabets keep the driver's,
  // or their own where the arena has room for them beside all that this
  // level and the ones below it can need; else they are counted again
  // whenever their buckets are needed.
  if (byte_tables != nullptr) {
    std::memset(byte_tables, 0, 256 * sizeof(T));
    driver.count(s, n, byte_tables);
    v.counts = byte_tables;
  } else {
    v.counts = driver.level_counts(v);
    const std::uint64_t bytes = std::uint64_t{k} * sizeof(T);
    if (v.counts == nullptr && arena.left() >= bytes + 2 * level_bytes<T>(n) + kLevelSlack) {
      T* const counts = static_cast<T*>(arena.take(static_cast<std::size_t>(bytes)));
      std::memset(counts, 0, static_cast<std::size_t>(bytes));
      driver.count(s, n, counts);
      v.counts = counts;
    }
  }
  const arena_stack::mark start = arena.save();
  if (!take_level_space(v, arena, byte_tables)) return false;
  driver.classify(v);
  const T n1 = sort_lms_substrings(v, kEmpty, driver);
  T unique = 0;
  const T names = driver.name(v, n1, kEmpty, &unique);
  // The reduced string does not need this level's space: where the arena
  // could not otherwise hold the next level's, it is given back for the
  // recursion and taken again afterwards (the type bits recomputed).
  const bool give_back = names < n1 && arena.left() < level_bytes<T>(n1);
  if (give_back) arena.restore(start);
  if (!sort_reduced_string(sa, n, n1, names, unique, arena, driver)) return false;
  if (give_back) {
    if (!take_level_space(v, arena, byte_tables)) return false;
    driver.classify(v);
  }
  driver.place(v, n1, kEmpty);
  driver.template induce<false>(v);
  if (byte_tables == nullptr) driver.release_counts(v);
  arena.restore(before_counts);
  return true;
}

// The whole sort with a given driver for the byte level (induced_sort
// uses serial_driver).
template <typename index_t, typename Driver>
bool induced_sort_with(index_t* suffix_array, const std::uint8_t* old_data, index_t n, void* arena,
                       std::size_t arena_bytes, Driver& driver) noexcept {
  arena_stack work(arena, arena_bytes);
  suffix_array[0] = n;
  index_t byte_tables[512];
  return sais<std::uint8_t, index_t>(old_data, suffix_array + 1, n, 256, work, byte_tables, driver);
}

}  // namespace packdiff::induced_sort_steps

#endif  // PACKDIFF_DIFF_INDUCED_SORT_STEPS_H
