// A fixed set of POSIX threads that all run one body, joined together.
//
// pthread_create reports failure as a result, where std::thread would throw
// (and, in code built without exceptions, abort): the engines ask for T
// threads, get however many the system grants, and do the rest of the work
// with those or on the calling thread.  The owner must make the body return
// (by its own stop signal) before join() or the destructor, which joins
// every thread started, so that no thread outlives its owner.
#ifndef PACKDIFF_PARALLEL_THREADS_THREAD_GROUP_H
#define PACKDIFF_PARALLEL_THREADS_THREAD_GROUP_H

#include <pthread.h>

#include <cstddef>

namespace packdiff {

class thread_group {
 public:
  static constexpr unsigned kMaxThreads = 256;

  thread_group() noexcept = default;
  thread_group(const thread_group&) = delete;
  thread_group& operator=(const thread_group&) = delete;
  ~thread_group() { join(); }

  // Starts up to count threads (at most kMaxThreads), each running
  // body(context), and returns how many were started.  Any threads of an
  // earlier start() are joined first.
  unsigned start(unsigned count, void (*body)(void*), void* context) noexcept;
  // Waits for every thread started so far.
  void join() noexcept;
  unsigned size() const noexcept { return count_; }

 private:
  struct launch {
    void (*body)(void*);
    void* context;
  };
  static void* run(void* record) noexcept;
  launch launch_{};
  pthread_t threads_[kMaxThreads]{};
  unsigned count_ = 0;
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_THREAD_GROUP_H
