// The team of threads the parallel suffix sort runs on: helpers that wait
// for the next job, the calling thread among them, the team's shares of a
// range and each share's symbol counts.  Also the types the parts of the
// sort share.
//
// A job is cut into as many shares as the team has members, and each share
// is taken by whichever member is free, the calling thread included: a
// member descheduled by other work on the machine holds up the job only if
// it took a share, and a member that comes late finds the shares taken.
// So the team never waits for all its members to arrive; the calling thread
// waits only for the shares to be done.
#ifndef PACKDIFF_PARALLEL_DIFF_SORT_TEAM_H
#define PACKDIFF_PARALLEL_DIFF_SORT_TEAM_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/owners.h"
#include "diff/induced_sort_steps.h"
#include "parallel/threads/spin_wait.h"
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

  // Runs f(t) once for every share t (0 .. size() - 1), each on whichever
  // member is free, this thread among them; returns when all are done.  A
  // share must not wait for another (one member may run several in turn).
  template <typename F>
  void on_every_thread(F& f) noexcept {
    call_context_ = &f;
    call_ = [](void* context, unsigned t) noexcept { (*static_cast<F*>(context))(t); };
    post();
    take_shares();
    for (unsigned done; (done = done_.load(std::memory_order_acquire)) != size_;) {
      wait_for_change(done_, done, spins());
    }
  }

  // Share t of [lo, hi), the first share lowest.
  void share(unsigned t, index lo, index hi, index* from, index* to) const noexcept {
    const std::uint64_t span = hi - lo;
    *from = lo + static_cast<index>(span * t / size_);
    *to = lo + static_cast<index>(span * (t + 1) / size_);
  }

  // What shares 0 .. t-1 counted of symbol c.
  index counts_before(unsigned t, unsigned c) const noexcept {
    index before = 0;
    for (unsigned u = 0; u < t; ++u) before += counts_[u].of[c];
    return before;
  }

  void sum_counts(index* out, unsigned symbols) const noexcept {
    for (unsigned c = 0; c < symbols; ++c) out[c] = counts_before(size_, c);
  }

  // Share t of the n positions of a level in whole words of type bits:
  // words *first .. *end-1.
  void word_share(unsigned t, index n, index* first, index* end) const noexcept {
    const index words = steps::type_bits<index>::word_count(n);
    share(t, 0, words, first, end);
  }

  // Share t's symbol counts.
  thread_counts& counts(unsigned t) const noexcept { return counts_[t]; }

 private:
  static void helper_main(void* self) noexcept;
  // Opens the job in call_ to the members.
  void post() noexcept;
  // Runs shares of the job open until none is left to take.
  void take_shares() noexcept;

  // The job, written by the calling thread before post() publishes it.
  void (*call_)(void*, unsigned) = nullptr;
  void* call_context_ = nullptr;
  thread_group group_;
  unsigned size_ = 1;
  unsigned processors_ = 1;
  unsigned jobs_ = 0;  // jobs posted, on the calling thread
  // The open job: its number above, the next share to take below; the
  // shares done; the number of the last job posted, on which idle helpers
  // wait (with the stop signal).
  alignas(64) std::atomic<std::uint64_t> job_{0};
  alignas(64) std::atomic<unsigned> done_{0};
  alignas(64) std::atomic<unsigned> posted_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> ready_{false};
  std::unique_ptr<thread_counts[], heap_freer> counts_;
};

}  // namespace packdiff::team_sort

#endif  // PACKDIFF_PARALLEL_DIFF_SORT_TEAM_H
