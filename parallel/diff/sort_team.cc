// Starting and stopping the sort's team, and handing out its jobs.
#include "parallel/diff/sort_team.h"

#include <cstdlib>

#include "parallel/threads/free_processors.h"

namespace packdiff::team_sort {

bool team::start(unsigned threads) noexcept {
  counts_.reset(
      static_cast<thread_counts*>(std::aligned_alloc(64, threads * sizeof(thread_counts))));
  if (!counts_) return false;
  const unsigned helpers = group_.start(threads - 1, &team::helper_main, this);
  size_ = helpers + 1;
  processors_ = usable_processors();
  ready_.store(true, std::memory_order_release);
  ready_.notify_all();
  return true;
}

void team::stop() noexcept {
  if (!quit_.load(std::memory_order_relaxed) && ready_.load(std::memory_order_relaxed)) {
    quit_.store(true, std::memory_order_release);
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_all();
  }
  group_.join();
}

void team::post() noexcept {
  done_.store(0, std::memory_order_relaxed);
  job_.store(std::uint64_t{++jobs_} << 32, std::memory_order_release);
  posted_.fetch_add(1, std::memory_order_release);
  posted_.notify_all();
}

void team::take_shares() noexcept {
  for (;;) {
    // A member that comes late only counts past the last share: each takes
    // at most one past it before it waits for the next job.
    const auto k = static_cast<std::uint32_t>(job_.fetch_add(1, std::memory_order_acq_rel));
    if (k >= size_) return;
    call_(call_context_, k);
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_) done_.notify_all();
  }
}

void team::helper_main(void* self) noexcept {
  auto* members = static_cast<team*>(self);
  members->ready_.wait(false, std::memory_order_acquire);
  unsigned seen = 0;
  for (;;) {
    wait_for_change(members->posted_, seen, members->spins());
    seen = members->posted_.load(std::memory_order_acquire);
    if (members->quit_.load(std::memory_order_acquire)) return;
    members->take_shares();
  }
}

}  // namespace packdiff::team_sort
