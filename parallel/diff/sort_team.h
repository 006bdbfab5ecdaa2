// The team of threads the parallel suffix sort runs on: helpers that wait
// at a spinning barrier for the next job, the calling thread as member 0,
// each member's share of a range and its symbol counts.  Also the types the
// parts of the sort share.
#ifndef PACKDIFF_PARALLEL_DIFF_SORT_TEAM_H
#define PACKDIFF_PARALLEL_DIFF_SORT_TEAM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/owners.h"
#include "diff/induced_sort_steps.h"
#include "parallel/threads/spin_barrier.h"
#include "parallel/threads/thread_group.h"

namespace packdiff::team_sort {

namespace steps = induced_sort_steps;
using index = std::uint32_t;
using byte_level = steps::level<std::uint8_t, index>;
using name_level = steps::level<index, index>;

constexpr index kEmpty = ~index{0};

struct alignas(64) thread_counts {
  index of[257];
};

class team {
 public:
  team() noexcept = default;
  team(const team&) = delete;
  team& operator=(const team&) = delete;
  ~team() { stop(); }

  // Starts up to threads - 1 helpers (threads <= thread_group::kMaxThreads);
  // false when the counts cannot be had.
  bool start(unsigned threads) noexcept;
  void stop() noexcept;

  unsigned size() const noexcept { return size_; }
  // Whether the members may spin while they wait: only where each has a
  // processor of its own.
  bool spins() const noexcept { return size_ <= processors_; }

  void sync() noexcept { barrier_->arrive_and_wait(); }

  // Runs f(t) on every thread t of the team (this one is 0); returns when
  // all are done.
  template <typename F>
  void on_every_thread(F& f) noexcept {
    call_context_ = &f;
    call_ = [](void* context, unsigned t) noexcept { (*static_cast<F*>(context))(t); };
    sync();
    f(0);
    sync();
  }

  // Thread t's share of [lo, hi), the first share lowest.
  void share(unsigned t, index lo, index hi, index* from, index* to) const noexcept {
    const std::uint64_t span = hi - lo;
    *from = lo + static_cast<index>(span * t / size_);
    *to = lo + static_cast<index>(span * (t + 1) / size_);
  }

  // What threads 0 .. t-1 counted of symbol c.
  index counts_before(unsigned t, unsigned c) const noexcept {
    index before = 0;
    for (unsigned u = 0; u < t; ++u) before += counts_[u].of[c];
    return before;
  }

  void sum_counts(index* out, unsigned symbols) const noexcept {
    for (unsigned c = 0; c < symbols; ++c) out[c] = counts_before(size_, c);
  }

  // Thread t's share of the n positions of a level in whole words of type
  // bits: words *first .. *end-1.
  void word_share(unsigned t, index n, index* first, index* end) const noexcept {
    const index words = steps::type_bits<index>::word_count(n);
    share(t, 0, words, first, end);
  }

  // Member t's symbol counts.
  thread_counts& counts(unsigned t) const noexcept { return counts_[t]; }

 private:
  static void helper_main(void* self) noexcept;

  void (*call_)(void*, unsigned) = nullptr;
  void* call_context_ = nullptr;
  thread_group group_;
  std::optional<spin_barrier> barrier_;
  std::atomic<bool> ready_{false};
  std::atomic<unsigned> next_helper_{0};
  unsigned size_ = 1;
  unsigned processors_ = 1;
  bool stopped_ = false;
  // The job, written by thread 0 before the barrier that starts it.
  bool quit_ = false;
  std::unique_ptr<thread_counts[], heap_freer> counts_;
};

}  // namespace packdiff::team_sort

#endif  // PACKDIFF_PARALLEL_DIFF_SORT_TEAM_H
