// Fork-join over a shared counter: items taken one at a time by whichever
// thread is free, for work whose items cost unevenly.
#ifndef PACKDIFF_PARALLEL_THREADS_PARALLEL_FOR_H
#define PACKDIFF_PARALLEL_THREADS_PARALLEL_FOR_H

#include <atomic>
#include <cstddef>

#include "parallel/threads/thread_group.h"

namespace packdiff {

// Runs body(k) once for every k in [0, count), on up to `threads` threads
// (never more than count; the calling thread is one of them, and it alone
// runs them all when no helper can be started), each taking the next k
// from the counter until none is left.  Returns once every item is done:
// no thread outlives the call.
template <typename Body>
void parallel_for(std::size_t count, unsigned threads, const Body& body) noexcept {
  struct job {
    const Body* body;
    std::size_t count;
    std::atomic<std::size_t> next{0};
  } work{&body, count};
  const auto run = [](void* context) noexcept {
    auto& w = *static_cast<job*>(context);
    for (std::size_t k; (k = w.next.fetch_add(1, std::memory_order_relaxed)) < w.count;) {
      (*w.body)(k);
    }
  };
  thread_group helpers;
  const std::size_t wanted = threads < count ? threads : count;
  if (wanted > 1) helpers.start(static_cast<unsigned>(wanted - 1), run, &work);
  run(&work);
}

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_PARALLEL_FOR_H
