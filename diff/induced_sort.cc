// Suffix sorting by induced sorting on the calling thread (the steps are in
// induced_sort_steps.h).
#include "diff/induced_sort.h"

#include "diff/induced_sort_steps.h"

namespace packdiff {

// Sorts by handing the caller's buffers to the shared steps with a one-share driver, and returns
// their false when the arena runs short.
template <typename index_t>
bool induced_sort(index_t* suffix_array, const std::uint8_t* old_data, index_t n, void* arena,
                  std::size_t arena_bytes) noexcept {
  // Stateless, but named because the steps take the driver by non-const reference.
  induced_sort_steps::serial_driver driver;
  return induced_sort_steps::induced_sort_with(suffix_array, old_data, n, arena, arena_bytes,
                                               driver);
}

// The header declares these two extern, so callers link to the bodies emitted here; another index
// type needs its own line.
template bool induced_sort<std::uint32_t>(std::uint32_t*, const std::uint8_t*, std::uint32_t, void*,
                                          std::size_t) noexcept;
template bool induced_sort<std::uint64_t>(std::uint64_t*, const std::uint8_t*, std::uint64_t, void*,
                                          std::size_t) noexcept;

}  // namespace packdiff
