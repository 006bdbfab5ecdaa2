// What the speculative runs of the parallel scan keep for the splice: their
// steps, their records and the results of their probes, within a budget
// the runs share.
#ifndef PACKDIFF_PARALLEL_DIFF_SCAN_KEPT_H
#define PACKDIFF_PARALLEL_DIFF_SCAN_KEPT_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "diff/record_scan.h"
#include "parallel/threads/pod_buffer.h"

namespace packdiff::parallel_scan_detail {

// What the runs may still keep: probe results, and bytes of every kind.
struct kept_budget {
  std::atomic<std::size_t> probes;
  std::atomic<std::size_t> bytes;
};

// Takes amount from left when that much is left.
bool draw(std::atomic<std::size_t>& left, std::size_t amount) noexcept;

// A run's share of the budget's bytes, drawn from it a slice at a time (a
// run keeps a few bytes every few bytes of its stretch).  What a run keeps
// is counted as it keeps it: the room its buffers reserve beyond that is
// never touched.  A slice is at most a quarter of the budget shared out
// over all the runs there is room for, so that what the runs leave unused
// of their last slices is at most that quarter.
class kept_allowance {
 public:
  kept_allowance(std::atomic<std::size_t>& shared, std::size_t budget, std::size_t runs) noexcept
      : shared_(shared), slice_(std::clamp(budget / 4 / (runs ? runs : 1), kLeast, kMost)) {}
  bool take(std::size_t bytes) noexcept;
  // Bytes taken before and no longer kept, for this run to take again.
  void give_back(std::size_t bytes) noexcept { local_ += bytes; }

 private:
  static constexpr std::size_t kLeast = 256;
  static constexpr std::size_t kMost = std::size_t{64} << 10;
  std::atomic<std::size_t>& shared_;
  const std::size_t slice_;
  std::size_t local_ = 0;
};

// Appends value to a run's buffer, if the allowance takes it.
template <typename T>
bool push_kept(pod_buffer<T>& buffer, const T& value, kept_allowance& allowance) noexcept {
  return allowance.take(sizeof(T)) && buffer.push_back(value);
}

// A step of a run: the trajectory fields of its state (new_pos as an offset
// from the run's start; last_delta is the one the record before it set, or
// the fresh state's 0), and how many of the run's records came before it.
struct kept_step {
  std::uint32_t new_offset;
  std::uint32_t match_len;
  std::uint32_t records_before;
};

// A record of a run: the trajectory fields of the state just before it
// (new_pos as an offset from the run's start), its add length and how far
// back from the match it ends (the backward extension).  Its start is where
// the record before it ended, so the run's records are read in order from
// the state where they start (a step of the run, or the true state).  A
// record or step with a value that does not fit in 32 bits is not kept: the
// run ends there.
struct kept_record {
  std::uint32_t new_offset;
  std::uint32_t match_len;
  std::uint32_t match_pos;
  std::uint32_t add_length;
  std::uint32_t back_length;

  // The record as the scan would write it from at (whose last_new and
  // last_old are where it starts); at becomes the state right after it.
  record_span read(std::int64_t run_start, scan_state& at) const noexcept {
    const std::int64_t new_pos = run_start + std::int64_t{new_offset};
    const std::int64_t new_end = new_pos - std::int64_t{back_length};
    const std::int64_t old_end = std::int64_t{match_pos} - std::int64_t{back_length};
    const record_span r{at.last_new, at.last_old, add_length, new_end - (at.last_new + add_length),
                        old_end - (at.last_old + add_length)};
    at = after(run_start);
    return r;
  }
  // The state right after the record.
  scan_state after(std::int64_t run_start) const noexcept {
    const std::int64_t new_pos = run_start + std::int64_t{new_offset};
    return {new_pos,
            match_len,
            match_pos,
            new_pos - std::int64_t{back_length},
            std::int64_t{match_pos} - std::int64_t{back_length},
            std::int64_t{match_pos} - new_pos};
  }
};

// The results of a run's searches in streaks of consecutive positions, 8
// bytes each (the engine's old images have 32-bit positions), taking room
// from the budget shared by the runs as the log grows.  Where kRepeat or
// more positions in a row find results that follow one rule, one result and
// a streak of its own hold them all.  The rules: the same result at every
// position (inside a long run of one byte in the new image, zeros padding an
// image out, every search finds the same match); the same match one byte on,
// one shorter (inside a long match, which each search after its first finds
// again from one byte further on: two near copies in the old image, where
// the scan probes position after position through megabytes of it); and the
// same diagonal at the same length (a match as long as the search can see).
// A log of one result per position would spend the budget on a few MiB of
// such stretches, leaving the true scan to search the rest again.
//
// A streak that follows a rule goes on past results that do not (the
// search ends beside another copy of a repeated block at some positions,
// with a shorter match, and at the next position finds the long one
// again): a bit per position tells them, and those results are kept after
// the streak's first, in order.  kRepeat of them in a row end the streak
// there and start a streak of results one per position.
class probe_log {
 public:
  // False, and the probe not kept, when the budget is spent, the heap
  // refuses or the result does not fit; positions must only grow.
  bool keep(std::int64_t pos, const match& found, std::atomic<std::size_t>& probes_left,
            kept_allowance& bytes) noexcept;

  // Forgets every result kept, giving their bytes back to the run's
  // allowance (the room already drawn for results stays the log's).
  void forget(kept_allowance& bytes) noexcept;

  // One past the last position kept (0 when none is).
  std::int64_t end() const noexcept { return end_ < 0 ? 0 : end_; }

  // Looks positions up in increasing order.
  class reader {
   public:
    explicit reader(const probe_log* log) noexcept : log_(log) {}
    bool find(std::int64_t pos, match* found) noexcept;

   private:
    const probe_log* log_;
    std::size_t s_ = 0;
    // In streak s_: the results apart from the rule at its first counted
    // positions.
    std::uint32_t counted_ = 0;
    std::uint32_t apart_ = 0;
  };

 private:
  static constexpr std::uint32_t kRepeat = 4;
  struct result {
    std::uint32_t length;
    std::uint32_t position;
    bool operator==(const result&) const = default;
  };
  // How a result follows the one a position before: by the rule with these
  // steps of position and length.
  struct rule {
    std::int8_t position_step;
    std::int8_t length_step;
    bool operator==(const rule&) const = default;
  };
  // The rule that takes `from` to `to`, if any (else listed()).
  static rule follows(const result& from, const result& to) noexcept;
  static constexpr rule listed() noexcept { return rule{0, 1}; }
  struct streak {
    std::int64_t first_pos;
    std::size_t first_bit;  // of a streak that follows a rule: its positions' bits
    std::uint32_t first;    // index of its first result
    std::uint32_t count;    // positions
    rule steps;             // listed(): a result per position; else results[first] on by it
    // The result at first_pos + i of a streak that follows a rule, if it
    // has one there (a rule that shortens the match never takes it below 0).
    bool at(const result& first_result, std::uint32_t i, result* r) const noexcept {
      if (steps.length_step < 0 && first_result.length < i) return false;
      *r = {static_cast<std::uint32_t>(first_result.length +
                                       static_cast<std::int64_t>(steps.length_step) * i),
            static_cast<std::uint32_t>(first_result.position +
                                       static_cast<std::int64_t>(steps.position_step) * i)};
      return true;
    }
  };
  bool push_result(const result& r, std::atomic<std::size_t>& probes_left,
                   kept_allowance& bytes) noexcept;
  // Appends a position's bit (true: apart from the rule).
  bool push_bit(bool apart, kept_allowance& bytes) noexcept;
  bool bit(std::size_t k) const noexcept { return (bits_[k / 64] >> (k % 64)) & 1; }
  // The bits set in [from, to).
  std::uint32_t ones(std::size_t from, std::size_t to) const noexcept;
  pod_buffer<result> results_;
  std::size_t room_ = 0;  // results drawn from the budget
  pod_buffer<streak> streaks_;
  pod_buffer<std::uint64_t> bits_;
  std::size_t bit_count_ = 0;
  std::int64_t end_ = -1;       // one past the last position kept
  std::uint32_t trailing_ = 0;  // results ending a listed streak that follow trailing_rule_
  rule trailing_rule_ = listed();
  std::uint32_t apart_run_ = 0;  // results apart from the rule ending the last streak
};

// A run's kept probes can serve the true scan wherever it probes the same
// positions, also past the run's stretch (a pass of the inner loop does not
// stop at a stretch's end).  This looks positions up, in increasing order,
// in the logs of the runs runs[order[from]], runs[order[from + 1]], ... :
// the first whose log goes past the position, and the one after it (the
// logs of neighbours overlap by up to the overlap).
template <typename Run>
class kept_lookup {
 public:
  kept_lookup(const Run* runs, const std::size_t* order, std::size_t from,
              std::size_t count) noexcept
      : runs_(runs),
        order_(order),
        count_(count),
        j_(from),
        first_(log(from)),
        second_(log(from + 1)) {}
  bool find(std::int64_t pos, match* found) noexcept {
    while (j_ < count_ && runs_[order_[j_]].probes.end() <= pos) {
      ++j_;
      first_ = second_;
      second_ = probe_log::reader(log(j_ + 1));
    }
    return first_.find(pos, found) || second_.find(pos, found);
  }

 private:
  const probe_log* log(std::size_t j) const noexcept {
    return j < count_ ? &runs_[order_[j]].probes : nullptr;
  }
  const Run* runs_;
  const std::size_t* order_;
  std::size_t count_;
  std::size_t j_;
  probe_log::reader first_;
  probe_log::reader second_;
};

// One speculative run, on cache lines of its own: its thread writes it at
// every step, record and kept probe.
struct alignas(64) stretch_run {
  pod_buffer<kept_step> steps;
  pod_buffer<kept_record> records;
  probe_log probes;
  // The last_delta of the run's state after its first `records` records.
  std::int64_t delta_after(std::size_t records_before) const noexcept {
    return records_before == 0 ? 0 : records[records_before - 1].after(start).last_delta;
  }
  // Gives back what the run keeps, once the splice is past it.
  void release() noexcept {
    steps = pod_buffer<kept_step>{};
    records = pod_buffer<kept_record>{};
    probes = probe_log{};
  }
  scan_state end;  // where it stopped: a state at the start of a step
  std::int64_t start = 0;
  std::int64_t stop = 0;  // where it was to stop, once done
  // Where it is to stop (a split lowers it) and about where it probes.
  std::atomic<std::int64_t> limit{0};
  std::atomic<std::int64_t> reached{0};
  bool running = false;  // under shared_work::split_mutex
};

}  // namespace packdiff::parallel_scan_detail

#endif  // PACKDIFF_PARALLEL_DIFF_SCAN_KEPT_H
