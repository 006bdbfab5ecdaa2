// Starting and joining the engine's worker threads (see thread_group.h).
#include "parallel/threads/thread_group.h"

namespace packdiff {

void* thread_group::run(void* record) noexcept {
  const auto* what = static_cast<const launch*>(record);
  what->body(what->context);
  return nullptr;
}

unsigned thread_group::start(unsigned count, void (*body)(void*), void* context) noexcept {
  // Every thread of one start() reads the same record, so it is rewritten
  // only when no thread is left.
  join();
  launch_ = launch{body, context};
  while (count_ < count && count_ < kMaxThreads) {
    if (pthread_create(&threads_[count_], nullptr, run, &launch_) != 0) break;
    ++count_;
  }
  return count_;
}

void thread_group::join() noexcept {
  while (count_ > 0) pthread_join(threads_[--count_], nullptr);
}

}  // namespace packdiff
