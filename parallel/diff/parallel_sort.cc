// The suffix sort of the parallel engine: the library's induced sort with a
// driver that runs each level's counting, classification, seeding, four
// induction scans, naming and LMS lookup on a team of threads.  Packing the
// names is shared out but for one move of a run per thread, and at the byte
// level the sorted LMS suffixes move to their buckets as 256 runs; below it
// each thread moves its share of them from a copy.  The passes that leave
// unique names out of the recursion run in a share per thread as well.
// Every level shorter than the layout's min_parallel_size stays on the
// calling thread.
//
// The team and its per-thread counts live in sort_team.h, the passes cut into
// a share per thread in sort_shared_steps.h, the byte level's induction in
// blocks in sort_byte_induction.h, that of the levels of names in
// sort_name_induction.h, the kept counts of the levels of names in
// sort_name_counts.h; this file drives them through the steps of the
// library's induced sort.
#include "parallel/diff/parallel_sort.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "common/huge_pages.h"
#include "common/owners.h"
#include "diff/induced_sort.h"
#include "diff/induced_sort_steps.h"
#include "parallel/diff/sort_byte_induction.h"
#include "parallel/diff/sort_name_counts.h"
#include "parallel/diff/sort_name_induction.h"
#include "parallel/diff/sort_shared_steps.h"
#include "parallel/diff/sort_team.h"
#include "parallel/threads/thread_group.h"

namespace packdiff::team_sort {
namespace {

// The driver's members (see serial_driver): the byte level and the levels
// of names below it each have their own way; levels too short to share stay
// on this thread.
class team_driver {
 public:
  team_driver(const sort_layout& layout, std::uint64_t old_size) noexcept
      : layout_(layout),
        kept_(old_size),
        shared_(team_, layout_, kept_),
        bytes_(team_, layout_, shared_),
        names_(team_, layout_, shared_) {}
  team_driver(const team_driver&) = delete;
  team_driver& operator=(const team_driver&) = delete;
  ~team_driver() { stop(); }

  // Starts up to threads - 1 helpers; false when the cache cannot be had.
  bool start(unsigned threads) noexcept {
    if (threads > thread_group::kMaxThreads) threads = thread_group::kMaxThreads;
    return bytes_.reserve(threads) && team_.start(threads);
  }

  void stop() noexcept { team_.stop(); }

  template <typename C, typename T>
  void count(const C* s, T n, T* counts) noexcept {
    if constexpr (std::is_same_v<C, std::uint8_t> && std::is_same_v<T, index>) {
      shared_.count(s, n, counts);
    } else {
      steps::serial_driver{}.count(s, n, counts);
    }
  }
  template <typename C, typename T>
  const T* level_counts(const steps::level<C, T>& v) noexcept {
    if constexpr (std::is_same_v<C, index> && std::is_same_v<T, index>) {
      return kept_.keep(v);
    } else {
      return nullptr;
    }
  }
  template <typename C, typename T>
  void release_counts(const steps::level<C, T>& v) noexcept {
    kept_.release(v.s);
  }
  template <typename C, typename T>
  void classify(const steps::level<C, T>& v) noexcept {
    if constexpr (std::is_same_v<C, std::uint8_t> && std::is_same_v<T, index>) {
      bytes_.classify(v);
    } else if constexpr (std::is_same_v<C, index> && std::is_same_v<T, index>) {
      if (v.n < layout_.min_parallel_size) return steps::classify(v);
      auto classify_share = [&](unsigned t) noexcept { shared_.classify_range(v, t); };
      team_.on_every_thread(classify_share);
    } else {
      steps::classify(v);
    }
  }
  template <typename C, typename T>
  void seed(const steps::level<C, T>& v, T empty) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (v.n >= layout_.min_parallel_size) return shared_.seed_lms_suffixes(v, empty);
    }
    steps::seed_lms_suffixes(v, empty);
  }
  template <typename C, typename T>
  T name(const steps::level<C, T>& v, T n1, T empty, T* unique) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (v.n >= layout_.min_parallel_size)
        return shared_.name_lms_substrings(v, n1, empty, unique);
    }
    return steps::name_lms_substrings(v, n1, empty, unique);
  }
  // Passes over levels of names as long as a level worth sharing are cut
  // into a share per thread.
  static constexpr unsigned kMaxShares = thread_group::kMaxThreads;
  template <typename T>
  unsigned shares(T count) const noexcept {
    return std::is_same_v<T, index> && team_.size() > 1 && count >= layout_.min_parallel_size
               ? team_.size()
               : 1;
  }
  template <typename T, typename F>
  void for_shares(T count, const F& f) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (shares(count) > 1) {
        auto run = [&](unsigned t) noexcept {
          index from, to;
          team_.share(t, 0, count, &from, &to);
          f(t, from, to);
        };
        return team_.on_every_thread(run);
      }
    }
    f(0u, T{0}, count);
  }
  template <typename T>
  static void mark(T* p) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      std::atomic_ref<index>(*p).store(1, std::memory_order_relaxed);
    } else {
      *p = 1;
    }
  }
  template <typename C, typename T>
  void place(const steps::level<C, T>& v, T n1, T empty) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (v.n >= layout_.min_parallel_size) return shared_.place_lms_suffixes(v, n1, empty);
    }
    steps::place_lms_suffixes(v, n1, empty);
  }
  template <bool gather_lms, typename C, typename T>
  T induce(const steps::level<C, T>& v) noexcept {
    if constexpr (std::is_same_v<C, std::uint8_t> && std::is_same_v<T, index>) {
      return bytes_.induce<gather_lms>(v);
    } else if constexpr (std::is_same_v<C, index> && std::is_same_v<T, index>) {
      if (v.n < layout_.min_parallel_size || v.n < layout_.min_parallel_names) {
        return steps::induce<gather_lms>(v);
      }
      return names_.induce<gather_lms>(v);
    } else {
      return steps::induce<gather_lms>(v);
    }
  }

 private:
  sort_layout layout_;
  team team_;
  name_counts kept_;
  shared_steps shared_;
  byte_induction bytes_;
  name_induction names_;
};

}  // namespace
}  // namespace packdiff::team_sort

namespace packdiff {

unsigned fit_sort_team(unsigned threads, std::uint64_t n) noexcept {
  constexpr std::uint64_t kBytesPerMember = std::uint64_t{1} << 18;
  const std::uint64_t by_work = std::max<std::uint64_t>(1, n / kBytesPerMember);
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, by_work)));
}

bool parallel_sort_suffixes(std::uint32_t* suffix_array, const std::uint8_t* old_data,
                            std::uint32_t n, unsigned threads, const sort_layout& layout) noexcept {
  // A short image sorts on this thread in the room bsdiff gives it, 8 (n + 1)
  // bytes, in which it keeps every level's type bits instead of computing
  // them again.
  const bool short_image = n < layout.min_parallel_image;
  const bool alone =
      short_image || threads <= 1 || n < layout.min_parallel_size || layout.block_per_thread == 0;
  const std::size_t least = static_cast<std::size_t>(induced_sort_arena_bytes<std::uint32_t>(n));
  const std::size_t bytes = short_image ? std::max(least, 8 * (std::size_t{n} + 1)) : least;
  const std::unique_ptr<void, heap_freer> arena{std::malloc(bytes)};
  if (!arena) return false;
  advise_huge_pages(arena.get(), bytes);
  if (alone) return induced_sort(suffix_array, old_data, n, arena.get(), bytes);
  team_sort::team_driver team(layout, n);
  if (!team.start(threads)) return false;
  const bool sorted =
      induced_sort_steps::induced_sort_with(suffix_array, old_data, n, arena.get(), bytes, team);
  team.stop();
  return sorted;
}

}  // namespace packdiff
