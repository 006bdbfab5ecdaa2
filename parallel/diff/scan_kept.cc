// The budget and the probe log of the parallel scan's runs.
#include "parallel/diff/scan_kept.h"

namespace packdiff::parallel_scan_detail {

bool draw(std::atomic<std::size_t>& left, std::size_t amount) noexcept {
  std::size_t now = left.load(std::memory_order_relaxed);
  do {
    if (now < amount) return false;
  } while (!left.compare_exchange_weak(now, now - amount, std::memory_order_relaxed));
  return true;
}

bool kept_allowance::take(std::size_t bytes) noexcept {
  if (bytes > local_) {
    const std::size_t short_by = bytes - local_;
    const std::size_t slice = slice_ > short_by ? slice_ : short_by;
    if (draw(shared_, slice)) {
      local_ += slice;
    } else if (draw(shared_, short_by)) {
      local_ = bytes;
    } else {
      return false;
    }
  }
  local_ -= bytes;
  return true;
}

bool probe_log::push_result(const result& r, std::atomic<std::size_t>& probes_left,
                            kept_allowance& bytes) noexcept {
  if (results_.size() == results_.capacity()) {
    // From a small room up: a log of streaks that follow a rule needs only
    // a few results, and the room it draws is taken from the other runs.
    const std::size_t grown = results_.capacity() < 64 ? 64 : 2 * results_.capacity();
    const std::size_t more = grown - results_.capacity();
    if (!draw(probes_left, more) || !results_.reserve(grown)) return false;
  }
  return results_.size() < UINT32_MAX && bytes.take(sizeof(result)) && results_.push_back(r);
}

probe_log::rule probe_log::follows(const result& from, const result& to) noexcept {
  const std::int64_t position_step = std::int64_t{to.position} - std::int64_t{from.position};
  const std::int64_t length_step = std::int64_t{to.length} - std::int64_t{from.length};
  if (position_step == 0 && length_step == 0) return rule{0, 0};
  if (position_step == 1 && (length_step == 0 || length_step == -1)) {
    return rule{1, static_cast<std::int8_t>(length_step)};
  }
  return listed();
}

bool probe_log::keep(std::int64_t pos, const match& found, std::atomic<std::size_t>& probes_left,
                     kept_allowance& bytes) noexcept {
  if (found.length < 0 || found.length > UINT32_MAX || found.position < 0 ||
      found.position > UINT32_MAX) {
    return false;
  }
  const result r{static_cast<std::uint32_t>(found.length),
                 static_cast<std::uint32_t>(found.position)};
  if (pos == end_ && streaks_[streaks_.size() - 1].count < UINT32_MAX) {
    streak& last = streaks_[streaks_.size() - 1];
    if (last.steps != listed()) {
      // A rule that shortens the match never takes it below 0.
      const result& first = results_[last.first];
      const bool reaches = last.steps.length_step >= 0 || first.length >= last.count;
      if (reaches && last.at(first, last.count) == r) {
        ++last.count;
        end_ = pos + 1;
        return true;
      }
    } else {
      const rule steps = follows(results_[results_.size() - 1], r);
      if (steps == listed()) {
        trailing_ = 1;
      } else if (steps == trailing_rule_) {
        ++trailing_;
      } else {
        trailing_ = 2;
      }
      trailing_rule_ = steps;
      if (trailing_ == kRepeat) {
        // The last kRepeat - 1 positions and this one become a streak that
        // follows the rule, which keeps the first of their results.
        const std::size_t kept_at = results_.size() - (kRepeat - 1);
        const streak ruled{pos - (kRepeat - 1), static_cast<std::uint32_t>(kept_at), kRepeat,
                           steps};
        if (last.count == kRepeat - 1) {
          last = ruled;
        } else {
          if (!push_kept(streaks_, ruled, bytes)) return false;
          streaks_[streaks_.size() - 2].count -= kRepeat - 1;
        }
        results_.resize(kept_at + 1);
        end_ = pos + 1;
        return true;
      }
      if (!push_result(r, probes_left, bytes)) return false;
      ++last.count;
      end_ = pos + 1;
      return true;
    }
  }
  // A new streak: its result's room first, so that nothing below fails once
  // the streak is kept.
  if (!push_result(r, probes_left, bytes)) return false;
  if (!push_kept(streaks_,
                 streak{pos, static_cast<std::uint32_t>(results_.size() - 1), 1, listed()},
                 bytes)) {
    results_.resize(results_.size() - 1);
    return false;
  }
  trailing_ = 1;
  trailing_rule_ = listed();
  end_ = pos + 1;
  return true;
}

void probe_log::forget(kept_allowance& bytes) noexcept {
  bytes.give_back(results_.size() * sizeof(result) + streaks_.size() * sizeof(streak));
  results_.resize(0);
  streaks_.resize(0);
  end_ = -1;
  trailing_ = 0;
  trailing_rule_ = listed();
}

bool probe_log::reader::find(std::int64_t pos, match* found) noexcept {
  if (log_ == nullptr) return false;
  const pod_buffer<streak>& streaks = log_->streaks_;
  while (s_ < streaks.size() && streaks[s_].first_pos + std::int64_t{streaks[s_].count} <= pos)
    ++s_;
  if (s_ == streaks.size() || pos < streaks[s_].first_pos) return false;
  const streak& s = streaks[s_];
  const auto offset = static_cast<std::uint32_t>(pos - s.first_pos);
  const result r = s.steps == listed() ? log_->results_[s.first + std::size_t{offset}]
                                       : s.at(log_->results_[s.first], offset);
  *found = match{r.length, r.position};
  return true;
}

}  // namespace packdiff::parallel_scan_detail
