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
// Cost.  O(n) time.  The suffix array itself holds every level's suffix
// array and reduced string; the arena holds one bit per position and, below
// the top level, one 32-bit bucket counter per name: at most
// n / 4 + 2 n + 64 bytes per level, about 4.25 n + 1 KiB in all.  The
// recursion is at most log2(n) levels deep, each frame a few words; the two
// 256-entry tables of the byte level live in the caller's frame.
#include "induced_sort.h"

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
  void set_s(std::uint32_t i) noexcept { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  bool is_lms(std::uint32_t i) const noexcept { return i > 0 && is_s(i) && !is_s(i - 1); }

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

// Induces the L-type suffixes from the LMS ones placed at bucket ends, then
// the S-type suffixes from the L-type ones.
template <typename C>
void induce(const C* s, std::uint32_t* sa, std::uint32_t n, std::uint32_t k, const type_bits& t,
            const std::uint32_t* counts, std::uint32_t* bucket) noexcept {
  find_buckets(s, n, k, counts, bucket, false);
  // Suffix n - 1 is L-type and follows the sentinel in the left-to-right scan.
  sa[bucket[s[n - 1]]++] = n - 1;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t j = sa[i];
    if (j != kEmpty && j > 0 && !t.is_s(j - 1)) sa[bucket[s[j - 1]]++] = j - 1;
  }
  find_buckets(s, n, k, counts, bucket, true);
  for (std::uint32_t i = n; i-- > 0;) {
    const std::uint32_t j = sa[i];
    if (j != kEmpty && j > 0 && t.is_s(j - 1)) sa[--bucket[s[j - 1]]] = j - 1;
  }
}

// True when the LMS substrings at a and b (both LMS positions) are equal.
template <typename C>
bool same_lms_substring(const C* s, std::uint32_t n, const type_bits& t, std::uint32_t a,
                        std::uint32_t b) noexcept {
  for (std::uint32_t d = 0;; ++d) {
    // The substring that reaches the sentinel is unlike every other.
    if (a + d == n || b + d == n) return false;
    if (s[a + d] != s[b + d] || t.is_s(a + d) != t.is_s(b + d)) return false;
    if (d > 0) {
      const bool end_a = t.is_lms(a + d);
      const bool end_b = t.is_lms(b + d);
      if (end_a || end_b) return end_a && end_b;
    }
  }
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
  std::memset(words, 0, (std::size_t{n} + 63) / 64 * 8);
  type_bits t(words);
  // Suffix n - 1 is L-type: the sentinel after it is smaller.
  for (std::uint32_t i = n - 1; i-- > 0;) {
    if (s[i] < s[i + 1] || (s[i] == s[i + 1] && t.is_s(i + 1))) t.set_s(i);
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
  for (std::uint32_t i = 1; i < n; ++i) {
    if (t.is_lms(i)) sa[--bucket[s[i]]] = i;
  }
  induce(s, sa, n, k, t, counts, bucket);

  // Stage 2: name them in sorted order; equal substrings share a name.  The
  // LMS positions are at least 2 apart, so name slots n1 + pos / 2 are apart.
  std::uint32_t n1 = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (t.is_lms(sa[i])) sa[n1++] = sa[i];
  }
  for (std::uint32_t i = n1; i < n; ++i) sa[i] = kEmpty;
  std::uint32_t names = 0;
  std::uint32_t previous = kEmpty;
  for (std::uint32_t i = 0; i < n1; ++i) {
    const std::uint32_t pos = sa[i];
    if (previous == kEmpty || !same_lms_substring(s, n, t, pos, previous)) {
      ++names;
      previous = pos;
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
  for (std::uint32_t i = 1, j = 0; i < n; ++i) {
    if (t.is_lms(i)) s1[j++] = i;
  }
  for (std::uint32_t i = 0; i < n1; ++i) sa1[i] = s1[sa1[i]];
  for (std::uint32_t i = n1; i < n; ++i) sa[i] = kEmpty;
  find_buckets(s, n, k, counts, bucket, true);
  for (std::uint32_t i = n1; i-- > 0;) {
    const std::uint32_t j = sa[i];
    sa[i] = kEmpty;
    sa[--bucket[s[j]]] = j;
  }
  induce(s, sa, n, k, t, counts, bucket);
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
