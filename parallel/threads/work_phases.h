// Work cut into phases of items, run by a team without meetings of the
// whole team: a member takes the next item of the phase that is open, and
// the member that finishes a phase's last item runs the step that opens the
// next phase (or ends the work).  A member that is descheduled holds up
// nobody unless it holds an item: its share of a phase goes to the members
// that run, where a barrier per phase would make the whole team wait for
// the last one to arrive.  Members with nothing to take spin briefly, then
// sleep on the generation word (a futex on Linux) until a phase opens.
//
// The step between two phases runs on one member while every item of the
// phase before is done and no item of the next one has been taken, so it
// may read and write whatever the items share; everything an item or a step
// wrote before opening a phase is visible to every item of that phase.
#ifndef PACKDIFF_PARALLEL_THREADS_WORK_PHASES_H
#define PACKDIFF_PARALLEL_THREADS_WORK_PHASES_H

#include <atomic>
#include <cstdint>

#include "parallel/threads/spin_wait.h"

namespace packdiff {

class work_phases {
 public:
  work_phases() noexcept = default;
  work_phases(const work_phases&) = delete;
  work_phases& operator=(const work_phases&) = delete;

  // Whether idle members spin before they sleep: only where every member
  // has a processor of its own, since a spinning member holds a processor
  // that a member holding an item may be waiting for.
  void set_spinning(bool spins) noexcept { spins_ = spins; }

  // Opens a phase of `items` items (0 < items < 2^32), or ends the work
  // when items is 0.  Called before the members run, and then only by the
  // step between two phases.
  void open(std::uint32_t items) noexcept {
    done_.store(0, std::memory_order_relaxed);
    state_.store(std::uint64_t{items} << 32, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
  }

  // Runs items until the work ends: item(k) for item k of the open phase,
  // and on the member that finishes a phase's last item, between(), which
  // must open the next phase or end the work.  Every member of the team
  // calls it; it returns once the work has ended.
  template <typename Item, typename Between>
  void run(Item& item, Between& between) noexcept {
    for (;;) {
      const unsigned generation = generation_.load(std::memory_order_acquire);
      // A member that comes late only counts past the end of the phase:
      // each member takes at most one past it before it waits.
      const std::uint64_t taken = state_.fetch_add(1, std::memory_order_acq_rel);
      const auto items = static_cast<std::uint32_t>(taken >> 32);
      const auto k = static_cast<std::uint32_t>(taken);
      if (items == 0) return;
      if (k < items) {
        item(k);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == items) between();
        continue;
      }
      wait_for_change(generation_, generation, spins_);
    }
  }

 private:
  // The open phase: its item count above, the next item to take below.
  alignas(64) std::atomic<std::uint64_t> state_{0};
  alignas(64) std::atomic<std::uint32_t> done_{0};
  alignas(64) std::atomic<unsigned> generation_{0};
  bool spins_ = true;
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_WORK_PHASES_H
