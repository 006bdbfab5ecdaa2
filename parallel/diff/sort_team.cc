// Starting and stopping the sort's team.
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
  barrier_.emplace(size_, processors_);
  ready_.store(true, std::memory_order_release);
  ready_.notify_all();
  return true;
}

void team::stop() noexcept {
  if (barrier_ && !stopped_) {
    stopped_ = true;
    quit_ = true;
    barrier_->arrive_and_wait();
  }
  group_.join();
}

void team::helper_main(void* self) noexcept {
  auto* members = static_cast<team*>(self);
  const unsigned t = members->next_helper_.fetch_add(1, std::memory_order_relaxed) + 1;
  members->ready_.wait(false, std::memory_order_acquire);
  for (;;) {
    members->barrier_->arrive_and_wait();
    if (members->quit_) return;
    members->call_(members->call_context_, t);
    members->sync();
  }
}

}  // namespace packdiff::team_sort
