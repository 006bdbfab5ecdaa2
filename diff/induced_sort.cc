// Suffix sorting by induced sorting (G. Nong, S. Zhang and W. H. Chan, "Two
// efficient algorithms for linear time suffix array construction", 2011:
// SA-IS), with 32-bit indices.
//
// Algorithm.  Every suffix is S-type (smaller than the suffix one further
// on) or L-type; an S-type suffix right after an L-type one is an LMS suffix.
// Placing the LMS suffixes at the ends of their first-byte buckets and
// inducing the L-type suffixes left to right and the S-type suffixes right to
// left sorts the LMS substrings.  Naming them gives a string of at most half
// the length, sorted recursively unless all names differ; its order places
// the LMS suffixes exactly, and one more induction sorts everything.  The
// empty suffix is a virtual sentinel below every byte.
//
// The order of distinct suffixes is unique, so the result equals that of the
// prefix-doubling sort, entry for entry.
//
// Optimizations.  The induction scans tell the types apart from the bytes
// and the bucket pointers rather than the type bits, and fetch the text of
// the entry a few slots ahead; the first right-to-left scan also collects
// the sorted LMS suffixes; LMS positions come from the type bits a word at a
// time; LMS substrings are named by comparing their lengths, then bytes.
//
// Cost.  O(n) time.  The suffix array itself holds every level's suffix
// array and reduced string; the arena holds one bit per position and, below
// the top level, one 32-bit bucket counter per name: at most
// n / 4 + 2 n + 64 bytes per level, about 4.25 n + 1 KiB in all.  The
// recursion is at most log2(n) levels deep, each frame a few words; the two
// 256-entry tables of the byte level live in the caller's frame.
#include "induced_sort.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace packdiff {
namespace {

constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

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
  void restore(mark m) noexcept {
    at_ = m.at;
    left_ = m.left;
  }

 private:
  unsigned char* at_;
  std::size_t left_;
};

// One bit per position: set for S-type.
class type_bits {
 public:
  explicit type_bits(std::uint64_t* words) noexcept : words_(words) {}
  bool is_s(std::uint32_t i) const noexcept { return ((words_[i >> 6] >> (i & 63)) & 1u) != 0; }
  // Calls f(i) for each LMS position i (S-type, i > 0, i - 1 L-type) below n
  // in increasing order, a word at a time.  The bits at n and above are clear.
  template <typename F>
  void for_each_lms(std::uint32_t n, F f) const noexcept {
    std::uint64_t before = 1;  // position 0 has no L-type suffix before it
    const std::uint32_t word_count = n / 64 + (n % 64 != 0 ? 1u : 0u);  // n + 63 may wrap
    for (std::uint32_t w = 0; w < word_count; ++w) {
      const std::uint64_t bits = words_[w];
      std::uint64_t lms = bits & ~((bits << 1) | before);
      before = bits >> 63;
      while (lms != 0) {
        f(w * 64 + static_cast<std::uint32_t>(std::countr_zero(lms)));
        lms &= lms - 1;
      }
    }
  }

 private:
  std::uint64_t* words_;
};

// Bucket starts (ends == false) or ends of the k symbols in bucket[0 .. k-1],
// from the fixed counts when there are some, else by counting s again.
template <typename C>
void find_buckets(const C* s, std::uint32_t n, std::uint32_t k, const std::uint32_t* counts,
                  std::uint32_t* bucket, bool ends) noexcept {
  if (counts != nullptr) {
    std::memcpy(bucket, counts, std::size_t{k} * sizeof(std::uint32_t));
  } else {
    std::memset(bucket, 0, std::size_t{k} * sizeof(std::uint32_t));
    for (std::uint32_t i = 0; i < n; ++i) ++bucket[s[i]];
  }
  std::uint32_t sum = 0;
  for (std::uint32_t c = 0; c < k; ++c) {
    sum += bucket[c];
    bucket[c] = ends ? sum : sum - bucket[c];
  }
}

// How far ahead of the scan the text of a future entry is fetched: far
// enough to hide a miss, near enough that the entry is usually final.
constexpr std::uint32_t kAhead = 32;

// Hint that s[p - 1] and s[p] are read soon; p may be any value, even one
// not yet final (a hint never faults, and out-of-range p fetches s[0]).
template <typename C>
inline void prefetch_before(const C* s, std::uint32_t n, std::uint32_t p) noexcept {
  const std::uint32_t q = p - 1;
  __builtin_prefetch(s + (q < n ? q : 0));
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
template <bool gather_lms, typename C>
std::uint32_t induce(const C* s, std::uint32_t* sa, std::uint32_t n, std::uint32_t k,
                     const type_bits& t, const std::uint32_t* counts,
                     std::uint32_t* bucket) noexcept {
  find_buckets(s, n, k, counts, bucket, false);
  // Suffix n - 1 is L-type and follows the sentinel in the left-to-right scan.
  sa[bucket[s[n - 1]]++] = n - 1;
  const std::uint32_t lead = n > kAhead ? n - kAhead : 0;
  auto induce_l = [&](std::uint32_t i) noexcept {
    const std::uint32_t j = sa[i];
    // j in 1 .. n-1; empty slots wrap to 2^32 - 2.
    if (j - 1 < n - 1) {
      const C c0 = s[j - 1];
      if (c0 >= s[j]) sa[bucket[c0]++] = j - 1;
    }
  };
  std::uint32_t i = 0;
  for (; i < lead; ++i) {
    prefetch_before(s, n, sa[i + kAhead]);
    induce_l(i);
  }
  for (; i < n; ++i) induce_l(i);

  find_buckets(s, n, k, counts, bucket, true);
  std::uint32_t lms = 0;
  auto induce_s = [&](std::uint32_t slot) noexcept {
    const std::uint32_t j = sa[slot];
    if (j - 1 < n - 1) {
      const C c0 = s[j - 1];
      const C c1 = s[j];
      // The byte level's 256 bucket pointers stay in the nearest cache; the
      // names of deeper levels are too many, and there the type bit is nearer.
      auto j_is_s = [&]() noexcept { return sizeof(C) == 1 ? slot >= bucket[c1] : t.is_s(j); };
      if (c0 < c1 || (c0 == c1 && j_is_s())) {
        sa[--bucket[c0]] = j - 1;
      } else if (gather_lms && c0 > c1 && j_is_s()) {
        // At most one per slot scanned, so the target is at or above slot.
        sa[n - 1 - lms++] = j;
      }
    }
  };
  for (i = n; i > kAhead;) {
    --i;
    prefetch_before(s, n, sa[i - kAhead]);
    induce_s(i);
  }
  while (i-- > 0) induce_s(i);
  return lms;
}

// Sorts the n suffixes of s (symbols 0 .. k-1) into sa[0 .. n-1].
// byte_tables: 512 counters for the byte alphabet, null below the top level.
template <typename C>
bool sais(const C* s, std::uint32_t* sa, std::uint32_t n, std::uint32_t k, arena_stack& arena,
          std::uint32_t* byte_tables) noexcept {
  if (n == 0) return true;
  if (n == 1) {
    sa[0] = 0;
    return true;
  }
  const arena_stack::mark start = arena.save();
  auto* words = static_cast<std::uint64_t*>(arena.take((std::size_t{n} + 63) / 64 * 8));
  if (words == nullptr) return false;
  type_bits t(words);
  {
    // Suffix n - 1 is L-type: the sentinel after it is smaller.  The bits
    // of one word are gathered in a register, right to left.
    std::uint32_t i = n - 1;
    std::uint64_t word = 0;
    bool next_s = false;
    for (;;) {
      if (i % 64 == 0) {
        words[i / 64] = word;
        if (i == 0) break;
        word = 0;
      }
      --i;
      const bool is_s = s[i] < s[i + 1] || (s[i] == s[i + 1] && next_s);
      word |= std::uint64_t{is_s} << (i % 64);
      next_s = is_s;
    }
  }

  // The byte alphabet keeps its counts; larger alphabets are counted again
  // whenever their buckets are needed.
  const std::uint32_t* counts = nullptr;
  std::uint32_t* bucket = nullptr;
  if (sizeof(C) == 1) {
    std::uint32_t* const byte_counts = byte_tables;
    std::memset(byte_counts, 0, 256 * sizeof(std::uint32_t));
    for (std::uint32_t i = 0; i < n; ++i) ++byte_counts[s[i]];
    counts = byte_counts;
    bucket = byte_tables + 256;
  } else {
    bucket = static_cast<std::uint32_t*>(arena.take(std::size_t{k} * sizeof(std::uint32_t)));
    if (bucket == nullptr) return false;
  }

  // Stage 1: sort the LMS substrings.
  for (std::uint32_t i = 0; i < n; ++i) sa[i] = kEmpty;
  find_buckets(s, n, k, counts, bucket, true);
  t.for_each_lms(n, [&](std::uint32_t i) noexcept { sa[--bucket[s[i]]] = i; });
  const std::uint32_t n1 = induce<true>(s, sa, n, k, t, counts, bucket);

  // Stage 2: name them in sorted order; equal substrings share a name.  The
  // LMS positions are at least 2 apart, so name slots n1 + pos / 2 are apart.
  for (std::uint32_t i = 0; i < n1; ++i) sa[i] = sa[n - n1 + i];
  for (std::uint32_t i = n1; i < n; ++i) sa[i] = kEmpty;
  // The length of each LMS substring, from its start to the next LMS
  // position inclusive, in its name slot.  The last one runs into the
  // sentinel: its length n - pos + 1 passes the end, which makes it unlike
  // every other.  Two LMS substrings are equal exactly when their lengths
  // and bytes are: the types follow from the bytes, right to left, from the
  // S-type end that both share.
  if (n1 > 0) {
    std::uint32_t last = 0;  // not an LMS position
    t.for_each_lms(n, [&](std::uint32_t i) noexcept {
      if (last != 0) sa[n1 + last / 2] = i - last + 1;
      last = i;
    });
    sa[n1 + last / 2] = n - last + 1;
  }
  std::uint32_t names = 0;
  std::uint32_t previous = 0;
  std::uint32_t previous_length = 0;  // no LMS substring is this short
  for (std::uint32_t i = 0; i < n1; ++i) {
    if (i + kAhead < n1) {
      const std::uint32_t ahead = sa[i + kAhead];
      __builtin_prefetch(sa + n1 + ahead / 2);
      __builtin_prefetch(s + ahead);
    }
    const std::uint32_t pos = sa[i];
    const std::uint32_t length = sa[n1 + pos / 2];
    bool same = length == previous_length && length <= n - pos && length <= n - previous;
    for (std::uint32_t d = 0; same && d < length; ++d) same = s[pos + d] == s[previous + d];
    if (!same) {
      ++names;
      previous = pos;
      previous_length = length;
    }
    sa[n1 + pos / 2] = names - 1;
  }
  // The reduced string, in position order, at the top of sa.
  std::uint32_t* const s1 = sa + (n - n1);
  for (std::uint32_t i = n, j = n; i-- > n1;) {
    if (sa[i] != kEmpty) sa[--j] = sa[i];
  }

  // Stage 3: order of the LMS suffixes, recursively when names repeat.
  std::uint32_t* const sa1 = sa;
  if (names < n1) {
    if (!sais(s1, sa1, n1, names, arena, nullptr)) return false;
  } else {
    for (std::uint32_t i = 0; i < n1; ++i) sa1[s1[i]] = i;
  }
  {
    std::uint32_t j = 0;
    t.for_each_lms(n, [&](std::uint32_t i) noexcept { s1[j++] = i; });
  }
  for (std::uint32_t i = 0; i < n1; ++i) {
    if (i + kAhead < n1) __builtin_prefetch(s1 + sa1[i + kAhead]);
    sa1[i] = s1[sa1[i]];
  }
  for (std::uint32_t i = n1; i < n; ++i) sa[i] = kEmpty;
  find_buckets(s, n, k, counts, bucket, true);
  for (std::uint32_t i = n1; i-- > 0;) {
    if (i >= kAhead) __builtin_prefetch(s + sa[i - kAhead]);
    const std::uint32_t j = sa[i];
    sa[i] = kEmpty;
    sa[--bucket[s[j]]] = j;
  }
  induce<false>(s, sa, n, k, t, counts, bucket);
  arena.restore(start);
  return true;
}

}  // namespace

bool sort_suffixes_32(std::uint32_t* suffix_array, const std::uint8_t* old_data, std::uint32_t n,
                      void* arena, std::size_t arena_bytes) noexcept {
  arena_stack work(arena, arena_bytes);
  suffix_array[0] = n;
  std::uint32_t byte_tables[512];
  return sais(old_data, suffix_array + 1, n, 256, work, byte_tables);
}

}  // namespace packdiff
