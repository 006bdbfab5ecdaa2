// The batched searches of the parallel scan's true scan.
#ifndef PACKDIFF_PARALLEL_DIFF_SEARCH_BATCHES_H
#define PACKDIFF_PARALLEL_DIFF_SEARCH_BATCHES_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "diff/record_scan.h"
#include "parallel/threads/pod_buffer.h"
#include "parallel/threads/thread_group.h"

namespace packdiff::parallel_scan_detail {

// The match search for the true scan where it goes on by itself: the scan
// there mostly probes position after position, so the searches of the
// positions ahead are made in batches on all threads (the search is a pure
// function of the position, so a result is the same whoever makes it).  A
// batch takes the positions from the one asked for on that the caller does
// not hold already (a run's kept probes); it doubles while the scan uses it
// up and starts small again where the scan jumps.  A small batch is only
// marked out: each of its positions is searched when the scan asks for it,
// so that a scan that jumps after each search (long matches, where a search
// can take milliseconds) makes no search the one-thread scan does not.
//
// A large batch follows a scan that probed position after position, mostly
// on short matches; where it meets a long match the scan usually jumps over
// it, and the positions inside it, which the one-thread scan never probes,
// cost about the match's length each (1 MiB of zeros inserted into random
// bytes: a whole batch of such searches after the run).  So the threads stop
// searching a batch past its first match longer than twice the longest one
// the scan took from the batch before (plus kCutSlack): the positions after
// it are left to be searched when the scan asks for them, as in a small
// batch.  Where the scan does probe on through long matches, the next batch
// expects them and is searched whole again.
template <typename MakeSearch>
class search_batches {
 public:
  using search_type = decltype(std::declval<const MakeSearch&>()());

  search_batches(const MakeSearch& make_search, std::int64_t end, unsigned threads) noexcept
      : make_search_(make_search), own_(make_search()), end_(end) {
    if (threads > 1) helpers_.start(threads - 1, work, this);
  }
  ~search_batches() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    helpers_.join();
  }
  search_batches(const search_batches&) = delete;
  search_batches& operator=(const search_batches&) = delete;

  match operator()(std::int64_t pos) const noexcept {
    return self().find(pos, [](std::int64_t) { return false; });
  }
  // held(p) tells the positions the caller has the results of; it is asked
  // about positions in increasing order, and pos is never one of them.
  template <typename Held>
  match find(std::int64_t pos, Held held) noexcept {
    if (helpers_.size() == 0) return own_(pos);
    while (next_ < positions_.size() && positions_[next_] < pos) ++next_;
    if (next_ < positions_.size() && positions_[next_] == pos) return take(next_);
    // The scan used the last batch up when it took the last result and the
    // positions between that batch's end and pos are all held.
    bool used_up = last_taken_ && pos >= window_end_ && pos - window_end_ <= kLarge;
    for (std::int64_t p = window_end_; used_up && p < pos; ++p) used_up = held(p);
    batch_ = used_up ? (batch_ * 2 < kLarge ? batch_ * 2 : kLarge) : kSmall;
    positions_.clear();
    next_ = 0;
    last_taken_ = false;
    std::int64_t p = pos;
    for (;
         p < end_ && p - pos < 4 * kLarge && static_cast<std::int64_t>(positions_.size()) < batch_;
         ++p) {
      if ((p == pos || !held(p)) && !positions_.push_back(p)) break;
    }
    window_end_ = p;
    const std::size_t count = positions_.size();
    if (count == 0 || !results_.resize(count)) {
      positions_.clear();
      window_end_ = pos;
      return own_(pos);
    }
    for (std::size_t i = 0; i < count; ++i) results_[i] = kNotSearched;
    const std::int64_t long_match = 2 * longest_taken_ + kCutSlack;
    longest_taken_ = 0;
    if (count > kSmall) {
      // Blocks small enough that every thread has a few: a batch the scan
      // jumps out of early costs a few searches on each.
      const std::size_t threads = helpers_.size() + 1;
      const std::size_t block = count / (4 * threads);
      {
        // A helper that woke late for the last batch must be out of it
        // before the counters are set for this one.
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return active_ == 0; });
        block_ = block < 1 ? 1 : block > kBlock ? kBlock : block;
        job_count_ = count;
        long_match_ = long_match;
        cut_.store(count, std::memory_order_relaxed);
        claimed_.store(0, std::memory_order_relaxed);
        blocks_left_ = (count + block_ - 1) / block_;
        ++generation_;
      }
      ready_.notify_all();
      run_blocks(own_, count, block_);
      // No helper may still be inside this batch when the next one starts.
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return blocks_left_ == 0 && active_ == 0; });
    }
    return take(0);
  }

 private:
  static constexpr std::int64_t kSmall = 16;
  static constexpr std::int64_t kLarge = 16384;
  static constexpr std::size_t kBlock = 16;
  static constexpr std::int64_t kCutSlack = 16;
  static constexpr match kNotSearched{-1, -1};

  search_batches& self() const noexcept { return const_cast<search_batches&>(*this); }

  match take(std::size_t i) noexcept {
    last_taken_ = i + 1 == positions_.size();
    if (results_[i].length < 0) results_[i] = own_(positions_[i]);
    if (results_[i].length > longest_taken_) longest_taken_ = results_[i].length;
    return results_[i];
  }

  // Claims blocks of the batch and fills their results, none past the first
  // long match found (cut_, lowered by whichever thread finds one first).
  void run_blocks(const search_type& search, std::size_t count, std::size_t block) noexcept {
    std::size_t finished = 0;
    for (;;) {
      const std::size_t first = claimed_.fetch_add(block, std::memory_order_relaxed);
      if (first >= count) break;
      const std::size_t last = first + block < count ? first + block : count;
      for (std::size_t i = first; i < last && i <= cut_.load(std::memory_order_relaxed); ++i) {
        results_[i] = search(positions_[i]);
        if (results_[i].length <= long_match_) continue;
        std::size_t cut = cut_.load(std::memory_order_relaxed);
        while (i < cut && !cut_.compare_exchange_weak(cut, i, std::memory_order_relaxed)) {
        }
        break;
      }
      ++finished;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    blocks_left_ -= finished;
    if (blocks_left_ == 0 && active_ == 0) done_.notify_one();
  }

  static void work(void* context) noexcept {
    auto& batches = *static_cast<search_batches*>(context);
    const search_type search = batches.make_search_();
    std::uint64_t seen = 0;
    for (;;) {
      std::size_t count = 0;
      std::size_t block = 0;
      {
        std::unique_lock<std::mutex> lock(batches.mutex_);
        batches.ready_.wait(lock, [&] { return batches.stopping_ || batches.generation_ != seen; });
        if (batches.stopping_) return;
        seen = batches.generation_;
        count = batches.job_count_;
        block = batches.block_;
        ++batches.active_;
      }
      batches.run_blocks(search, count, block);
      const std::lock_guard<std::mutex> lock(batches.mutex_);
      if (--batches.active_ == 0 && batches.blocks_left_ == 0) batches.done_.notify_one();
    }
  }

  const MakeSearch& make_search_;
  const search_type own_;
  const std::int64_t end_;
  pod_buffer<std::int64_t> positions_;  // of the batch, increasing
  pod_buffer<match> results_;
  std::size_t next_ = 0;         // the first position not passed yet
  std::int64_t window_end_ = 0;  // one past the last position the batch looked at
  bool last_taken_ = false;
  std::int64_t batch_ = kSmall;
  std::int64_t longest_taken_ = 0;  // of the results taken since the batch began

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  std::size_t job_count_ = 0;
  std::size_t block_ = kBlock;  // positions a claim takes
  std::size_t blocks_left_ = 0;
  std::int64_t long_match_ = 0;  // longer matches cut the batch
  unsigned active_ = 0;          // helpers inside a batch
  bool stopping_ = false;
  std::atomic<std::size_t> claimed_{0};
  std::atomic<std::size_t> cut_{0};  // no position past it is searched
  thread_group helpers_;
};

}  // namespace packdiff::parallel_scan_detail

#endif  // PACKDIFF_PARALLEL_DIFF_SEARCH_BATCHES_H
