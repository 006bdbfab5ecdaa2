// Waiting for a word to change, for a team whose members wait often and
// briefly: the waiter spins for up to 50 microseconds before it sleeps on
// the word (a futex on Linux), so a hand-over costs no system call, and no
// wake-up, when it comes within that.  Waking a sleeping member costs tens
// of microseconds, and the sort hands work over hundreds of times a level.
// The spin is short because the machine may be busy with other work: a
// member that spins holds a processor that a member it waits for, or
// another process, could run on: beside other busy processes a long spin
// costs several times a short one, and on an idle machine the two are alike
// (see bench/RESULTS.md).  The bound is in time, not in pauses: a pause
// takes from a cycle to some 50 ns (under a hypervisor that traps it).  A
// team larger than the processors it may run on does not spin at all.
#ifndef PACKDIFF_PARALLEL_THREADS_SPIN_WAIT_H
#define PACKDIFF_PARALLEL_THREADS_SPIN_WAIT_H

#include <atomic>
#include <chrono>

namespace packdiff {

// Returns once word holds something other than value (read with acquire
// ordering); spins first when `spins`.  The writer that changes the word
// must call notify_all on it.
inline void wait_for_change(const std::atomic<unsigned>& word, unsigned value,
                            bool spins) noexcept {
  constexpr std::chrono::microseconds kSpinTime{50};
  if (spins) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned spin = 1;; ++spin) {
      if (word.load(std::memory_order_acquire) != value) return;
      if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
      __asm__ __volatile__("yield");
#endif
    }
  }
  while (word.load(std::memory_order_acquire) == value) {
    word.wait(value, std::memory_order_acquire);
  }
}

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_SPIN_WAIT_H
