// Fuzz target: the suffix sort against sorting whole suffixes naively, on
// inputs of up to 2 KiB; the group array must come back as its inverse.
#include "suffix_sort.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reference_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;
  const std::vector<std::uint8_t> old_data(data, data + size);
  const auto n = static_cast<std::int64_t>(size);
  // Exact sizes, so that AddressSanitizer sees any access beyond n + 1.
  std::vector<std::int64_t> suffix_array(size + 1);
  std::vector<std::int64_t> group_array(size + 1);
  packdiff::sort_suffixes(suffix_array.data(), group_array.data(), old_data.data(), n);
  if (suffix_array != packdiff::testing::naive_suffix_array(old_data)) std::abort();
  for (std::size_t r = 0; r <= size; ++r) {
    if (group_array[static_cast<std::size_t>(suffix_array[r])] != static_cast<std::int64_t>(r)) {
      std::abort();
    }
  }
  return 0;
}
