// Huge-page advice for large heap blocks.
#ifndef PACKDIFF_COMMON_HUGE_PAGES_H
#define PACKDIFF_COMMON_HUGE_PAGES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace packdiff {

// Asks the kernel to back the 2 MiB-aligned interior of a large heap block
// with huge pages: the suffix sort and the match search touch their arrays at
// random, and whole-file buffers are filled at once, so far fewer page faults
// and TLB misses are taken.  Only advice: nothing changes if it is refused.
inline void advise_huge_pages(void* block, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (block == nullptr || size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

}  // namespace packdiff

#endif  // PACKDIFF_COMMON_HUGE_PAGES_H
