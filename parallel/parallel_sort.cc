// The suffix sort of the parallel engine.  For now the library's induced
// sort on the calling thread, in a work space from malloc: an induction
// whose byte-level scans run block by block on several threads gave the
// same array but was slower than this one on every thread count measured,
// since the single-thread scans hide their memory latency with prefetching
// and the blocks add two passes and two synchronisations each.
#include "parallel/parallel_sort.h"

#include <cstddef>
#include <cstdlib>

#include "diff/induced_sort.h"

namespace packdiff {

bool parallel_sort_suffixes(std::uint32_t* suffix_array, const std::uint8_t* old_data,
                            std::uint32_t n, unsigned threads) noexcept {
  (void)threads;
  const auto bytes = static_cast<std::size_t>(induced_sort_arena_bytes<std::uint32_t>(n));
  void* arena = std::malloc(bytes);
  if (arena == nullptr) return false;
  const bool sorted = induced_sort(suffix_array, old_data, n, arena, bytes);
  std::free(arena);
  return sorted;
}

}  // namespace packdiff
