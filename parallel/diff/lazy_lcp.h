// The prefix lengths of the old image's suffixes (diff/suffix_lcp.h), built
// for all threads only once some thread's searches have proved costly, and
// only where they fit the diff's memory bound.
//
// The plain search costs about its match's length per search, and a scan
// can make a search at every position of a long match (two nearly equal
// copies in the old image: the scan steps through the match position by
// position, each search as long as what is left of it), which makes it
// quadratic.  The search over the prefix lengths (diff/lcp_search.h) finds
// the same matches comparing each byte about once along the scan, but its
// structures cost about 8.5 bytes per old byte (suffix_lcp::bytes_needed)
// and a pass over the image to build.  So each thread counts the bytes its
// comparisons read beyond what it knew (its diagonal agreements step over
// most of a near copy's), and once that passes the budget (so many bytes
// per byte of both images, which real file pairs stay far below), the
// structures are built, once, by the first thread to ask, while any other
// that asks meanwhile waits; every search from then on uses them.
//
// Memory.  The diff must stay within its bound (memory_limit below): the
// structures are built only where what the process holds at that moment
// (its resident set, which holds the mapped images, the suffix array, the
// stretch lists in use, the records kept and the bzip2 coders at work),
// what may still grow beside them (reserve) and their own bytes fit under
// it.  Where they do not fit, or the heap refuses them, the plain search
// goes on: the same records, at its own cost (quadratic on near copies of
// long stretches).
#ifndef PACKDIFF_PARALLEL_DIFF_LAZY_LCP_H
#define PACKDIFF_PARALLEL_DIFF_LAZY_LCP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "diff/suffix_lcp.h"

namespace packdiff {

// What the process holds now: its resident set, where /proc tells it; else
// fallback.
std::uint64_t resident_bytes(std::uint64_t fallback) noexcept;

class lazy_lcp {
 public:
  // memory_limit: the bytes the process may hold with the structures built,
  // of which reserve, and what growth_left (if given) says at that moment,
  // are kept free for what grows after; held(fallback) says what it holds
  // (resident_bytes, or a test's figure), fallback being the engine's own
  // estimate.
  struct memory_rule {
    std::uint64_t limit;
    std::uint64_t reserve;
    std::uint64_t estimate;
    std::uint64_t (*held)(std::uint64_t estimate) noexcept;
    const std::atomic<std::size_t>* growth_left = nullptr;
  };

  lazy_lcp(const std::uint32_t* suffix_array, const std::uint8_t* old_data, std::uint32_t old_size,
           std::uint64_t new_size, std::uint64_t per_byte, const memory_rule& memory) noexcept
      : suffix_array_(suffix_array),
        old_data_(old_data),
        old_size_(old_size),
        budget_(per_byte == 0
                    ? 0
                    : per_byte * (std::uint64_t{old_size} + new_size) + (std::uint64_t{1} << 20)),
        memory_(memory) {}
  ~lazy_lcp() {
    if (built_.load(std::memory_order_relaxed) != nullptr) built_.load()->~suffix_lcp();
    std::free(space_);
  }
  lazy_lcp(const lazy_lcp&) = delete;
  lazy_lcp& operator=(const lazy_lcp&) = delete;

  std::uint64_t budget() const noexcept { return budget_; }

  // The structures once built, else null.
  const suffix_lcp* ready() const noexcept { return built_.load(std::memory_order_acquire); }

  // Builds them, unless built or refused before; null where refused.
  const suffix_lcp* build() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (tried_) return built_.load(std::memory_order_relaxed);
    tried_ = true;
    const std::size_t bytes = suffix_lcp::bytes_needed(old_size_);
    if (bytes == 0 || !fits(bytes)) return nullptr;
    space_ = std::malloc(bytes);
    if (space_ == nullptr) return nullptr;
    auto* built = new (&storage_) suffix_lcp(suffix_array_, old_data_, old_size_, space_);
    built_.store(built, std::memory_order_release);
    return built;
  }

 private:
  bool fits(std::uint64_t bytes) const noexcept {
    const std::uint64_t held = memory_.held(memory_.estimate);
    const std::uint64_t growth =
        memory_.growth_left != nullptr ? memory_.growth_left->load(std::memory_order_relaxed) : 0;
    const std::uint64_t reserve = memory_.reserve + growth;
    return reserve >= memory_.reserve && held <= memory_.limit && memory_.limit - held >= reserve &&
           memory_.limit - held - reserve >= bytes;
  }

  const std::uint32_t* suffix_array_;
  const std::uint8_t* old_data_;
  std::uint32_t old_size_;
  std::uint64_t budget_;
  memory_rule memory_;
  std::mutex mutex_;
  bool tried_ = false;  // under mutex_
  void* space_ = nullptr;
  alignas(suffix_lcp) unsigned char storage_[sizeof(suffix_lcp)];
  std::atomic<const suffix_lcp*> built_{nullptr};
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_DIFF_LAZY_LCP_H
