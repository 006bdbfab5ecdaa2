// Fuzz target: the library's induced sort at both index widths, the
// command-line tool's parallel sort (three threads, blocks cut tiny so that
// short inputs reach every path) and the reference doubling sort, against
// sorting whole suffixes naively, on inputs of up to 2 KiB; the doubling
// sort's group array must come back as the inverse.  The induced sort works
// in exactly the group-array block's size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "diff/induced_sort.h"
#include "parallel/diff/parallel_sort.h"
#include "reference/doubling_sort.h"
#include "reference/reference_engine.h"

namespace {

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
  const std::vector<std::int64_t> want = packdiff::reference::naive_suffix_array(old_data);
  const auto n = static_cast<std::int64_t>(size);
  // Exact sizes, so that AddressSanitizer sees any access beyond n + 1.
  std::vector<std::int64_t> suffix_array(size + 1);
  std::vector<std::int64_t> group_array(size + 1);
  packdiff::reference::sort_suffixes(suffix_array.data(), group_array.data(), old_data.data(), n);
  if (suffix_array != want) std::abort();
  for (std::size_t r = 0; r <= size; ++r) {
    if (group_array[static_cast<std::size_t>(suffix_array[r])] != static_cast<std::int64_t>(r)) {
      std::abort();
    }
  }
  if (!induced_matches<std::uint32_t>(old_data, want)) std::abort();
  if (!induced_matches<std::uint64_t>(old_data, want)) std::abort();
  std::vector<std::uint32_t> sa(size + 1);
  if (!packdiff::parallel_sort_suffixes(sa.data(), old_data.data(),
                                        static_cast<std::uint32_t>(size), 3, {0, 32, 1, 16}) ||
      std::vector<std::int64_t>(sa.begin(), sa.end()) != want) {
    std::abort();
  }
  return 0;
}
