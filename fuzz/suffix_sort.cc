// Fuzz target: the library's induced sort at both index widths and the
// reference doubling sort on inputs of up to 2 KiB, and the command-line
// tool's parallel sort (two or three threads, blocks cut tiny so that short
// inputs reach every path) on one in eight of those of up to 512 bytes.  The doubling sort's array
// is proved to be the suffix array by a linear check (below) rather than by sorting whole suffixes,
// whose cost grows with the square of a repetitive input and held the target to a few dozen inputs
// a second; its group array must come back as the inverse, and the other sorts must give the same
// array.  The induced sort works in exactly the group-array block's size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "diff/induced_sort.h"
#include "parallel/diff/parallel_sort.h"
#include "reference/doubling_sort.h"

namespace {

// Whether sa (n + 1 entries) is the suffix array of text, the empty suffix
// first.  It is exactly when sa is a permutation of 0..n that starts with
// n and orders each neighbouring pair of suffixes by their first bytes and,
// where those agree, by the places that the suffixes one byte further on
// hold in sa: suffixes with equal first bytes compare as their remainders.
bool is_suffix_array(const std::vector<std::int64_t>& sa, const std::vector<std::uint8_t>& text) {
  const std::size_t n = text.size();
  if (sa.size() != n + 1) return false;
  std::vector<std::int64_t> place(n + 1, -1);
  for (std::size_t r = 0; r <= n; ++r) {
    const std::int64_t p = sa[r];
    if (p < 0 || p > static_cast<std::int64_t>(n)) return false;
    if (place[static_cast<std::size_t>(p)] != -1) return false;
    place[static_cast<std::size_t>(p)] = static_cast<std::int64_t>(r);
  }
  if (sa[0] != static_cast<std::int64_t>(n)) return false;
  for (std::size_t r = 1; r < n; ++r) {
    const auto a = static_cast<std::size_t>(sa[r]);
    const auto b = static_cast<std::size_t>(sa[r + 1]);
    if (text[a] != text[b] ? text[a] > text[b] : place[a + 1] > place[b + 1]) return false;
  }
  return true;
}

constexpr std::size_t kTeamInput = 512;

template <typename index_t>
bool induced_matches(const std::vector<std::uint8_t>& old_data,
                     const std::vector<std::int64_t>& want) {
  std::vector<index_t> sa(old_data.size() + 1);
  std::vector<std::uint64_t> arena(old_data.size() + 1);
  if (!packdiff::induced_sort<index_t>(sa.data(), old_data.data(),
                                       static_cast<index_t>(old_data.size()), arena.data(),
                                       arena.size() * 8)) {
    return false;
  }
  return std::vector<std::int64_t>(sa.begin(), sa.end()) == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;
  const std::vector<std::uint8_t> old_data(data, data + size);
  const auto n = static_cast<std::int64_t>(size);
  // Exact sizes, so that AddressSanitizer sees any access beyond n + 1.
  std::vector<std::int64_t> suffix_array(size + 1);
  std::vector<std::int64_t> group_array(size + 1);
  packdiff::reference::sort_suffixes(suffix_array.data(), group_array.data(), old_data.data(), n);
  if (!is_suffix_array(suffix_array, old_data)) std::abort();
  const std::vector<std::int64_t>& want = suffix_array;
  for (std::size_t r = 0; r <= size; ++r) {
    if (group_array[static_cast<std::size_t>(suffix_array[r])] != static_cast<std::int64_t>(r)) {
      std::abort();
    }
  }
  if (!induced_matches<std::uint32_t>(old_data, want)) std::abort();
  if (!induced_matches<std::uint64_t>(old_data, want)) std::abort();
  // The team meets at a barrier many times a level, whatever the length,
  // and costs some twenty times the other sorts together: it sorts one in
  // eight of the inputs of up to kTeamInput bytes (by a hash of the bytes,
  // so that no byte value is favoured), with its blocks of 32 slots a thread
  // many to a scan there already, on two or three threads.
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (size > kTeamInput || hash % 8 != 0) return 0;
  std::vector<std::uint32_t> sa(size + 1);
  const unsigned threads = 2 + (hash >> 3) % 2;
  if (!packdiff::parallel_sort_suffixes(
          sa.data(), old_data.data(), static_cast<std::uint32_t>(size), threads, {0, 32, 1, 16}) ||
      std::vector<std::int64_t>(sa.begin(), sa.end()) != want) {
    std::abort();
  }
  return 0;
}
