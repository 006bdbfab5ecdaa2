// A barrier for a fixed team that meets often and briefly: arrivals spin for
// up to 50 microseconds before they sleep on the generation word (a futex on
// Linux), so a meeting costs no system call, and no wake-up, when the team
// arrives within that.  Waking a sleeping member costs tens of microseconds,
// and the sort meets hundreds of times a level.  The spin is short because
// the machine may be busy with other work: a member that spins holds a
// processor that a member it waits for, or another process, could run on:
// beside other busy processes a long spin costs several times a short one,
// and on an idle machine the two are alike (see bench/RESULTS.md).  The
// bound is in time, not in pauses: a pause takes from a cycle to some 50 ns
// (under a hypervisor that traps it).  A team larger than the processors it
// may run on does not spin at all.
#ifndef PACKDIFF_PARALLEL_THREADS_SPIN_BARRIER_H
#define PACKDIFF_PARALLEL_THREADS_SPIN_BARRIER_H

#include <atomic>
#include <chrono>

namespace packdiff {

class spin_barrier {
 public:
  spin_barrier(unsigned count, unsigned processors) noexcept
      : count_(count), spins_(count <= processors) {}
  spin_barrier(const spin_barrier&) = delete;
  spin_barrier& operator=(const spin_barrier&) = delete;

  // Returns once all count members have arrived; everything a member wrote
  // before arriving is visible to every member after.
  void arrive_and_wait() noexcept {
    const unsigned generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.store(generation + 1, std::memory_order_release);
      generation_.notify_all();
      return;
    }
    if (spins_) {
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (unsigned spin = 1;; ++spin) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield");
#endif
      }
    }
    while (generation_.load(std::memory_order_acquire) == generation) {
      generation_.wait(generation, std::memory_order_acquire);
    }
  }

 private:
  static constexpr std::chrono::microseconds kSpinTime{50};
  const unsigned count_;
  const bool spins_;
  std::atomic<unsigned> arrived_{0};
  std::atomic<unsigned> generation_{0};
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_SPIN_BARRIER_H
