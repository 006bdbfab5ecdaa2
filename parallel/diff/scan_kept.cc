// The budget and the probe log of the parallel scan's runs.
#include "parallel/diff/scan_kept.h"

#include <algorithm>
#include <bit>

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
  if (results_.size() == room_) {
    // From a small room up, by a quarter at a time: a log of streaks that
    // follow a rule needs only a few results, and the room it draws but
    // does not fill is taken from the other runs.  (The buffer may reserve
    // more than the room; the log fills only the room it drew.)
    const std::size_t grown = room_ < 64 ? 64 : room_ + std::max<std::size_t>(64, room_ / 4);
    if (!draw(probes_left, grown - room_)) return false;
    room_ = grown;
    if (!results_.reserve(grown)) return false;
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

bool probe_log::push_bit(bool apart, kept_allowance& bytes) noexcept {
  const std::size_t word = bit_count_ / 64;
  if (word == bits_.size() && !push_kept(bits_, std::uint64_t{0}, bytes)) return false;
  if (apart) bits_[word] |= std::uint64_t{1} << (bit_count_ % 64);
  ++bit_count_;
  return true;
}

std::uint32_t probe_log::ones(std::size_t from, std::size_t to) const noexcept {
  std::uint32_t count = 0;
  while (from < to) {
    const std::size_t word = from / 64;
    const unsigned low = from % 64;
    const std::size_t span = std::min<std::size_t>(64 - low, to - from);
    std::uint64_t bits = bits_[word] >> low;
    if (span < 64) bits &= (std::uint64_t{1} << span) - 1;
    count += static_cast<std::uint32_t>(std::popcount(bits));
    from += span;
  }
  return count;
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
      result predicted;
      const bool on_rule = last.at(results_[last.first], last.count, &predicted) && predicted == r;
      if (on_rule) {
        if (!push_bit(false, bytes)) return false;
        apart_run_ = 0;
      } else {
        // The result's room first, so that nothing below fails once its
        // bit is set.
        if (!push_result(r, probes_left, bytes)) return false;
        if (!push_bit(true, bytes)) {
          results_.resize(results_.size() - 1);
          return false;
        }
        ++apart_run_;
      }
      ++last.count;
      end_ = pos + 1;
      if (apart_run_ == kRepeat) {
        // The last kRepeat positions leave the streak for one of their own,
        // their results one per position.
        last.count -= kRepeat;
        for (std::uint32_t i = 0; i < kRepeat; ++i) {
          --bit_count_;
          bits_[bit_count_ / 64] &= ~(std::uint64_t{1} << (bit_count_ % 64));
        }
        const bool emptied = last.count == 0;
        const streak own{pos - (kRepeat - 1), 0,
                         static_cast<std::uint32_t>(results_.size() - kRepeat), kRepeat, listed()};
        if (emptied) {
          last = own;
        } else if (!push_kept(streaks_, own, bytes)) {
          // Kept as they were, apart from the rule.
          last.count += kRepeat;
          bit_count_ += kRepeat;
          for (std::size_t k = bit_count_ - kRepeat; k < bit_count_; ++k)
            bits_[k / 64] |= std::uint64_t{1} << (k % 64);
          return false;
        }
        apart_run_ = 0;
        trailing_ = 1;
        trailing_rule_ = listed();
      }
      return true;
    }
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
      const std::size_t first_bit = bit_count_;
      for (std::uint32_t i = 0; i < kRepeat; ++i) {
        if (!push_bit(false, bytes)) {
          bit_count_ = first_bit;
          return false;
        }
      }
      const std::size_t kept_at = results_.size() - (kRepeat - 1);
      const streak ruled{pos - (kRepeat - 1), first_bit, static_cast<std::uint32_t>(kept_at),
                         kRepeat, steps};
      if (last.count == kRepeat - 1) {
        last = ruled;
      } else {
        if (!push_kept(streaks_, ruled, bytes)) {
          bit_count_ = first_bit;
          return false;
        }
        streaks_[streaks_.size() - 2].count -= kRepeat - 1;
      }
      results_.resize(kept_at + 1);
      apart_run_ = 0;
      end_ = pos + 1;
      return true;
    }
    if (!push_result(r, probes_left, bytes)) return false;
    ++last.count;
    end_ = pos + 1;
    return true;
  }
  // A new streak: its result's room first, so that nothing below fails once
  // the streak is kept.
  if (!push_result(r, probes_left, bytes)) return false;
  if (!push_kept(streaks_,
                 streak{pos, 0, static_cast<std::uint32_t>(results_.size() - 1), 1, listed()},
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
  bytes.give_back(results_.size() * sizeof(result) + streaks_.size() * sizeof(streak) +
                  bits_.size() * sizeof(std::uint64_t));
  results_.resize(0);
  streaks_.resize(0);
  bits_.resize(0);
  bit_count_ = 0;
  end_ = -1;
  trailing_ = 0;
  trailing_rule_ = listed();
  apart_run_ = 0;
}

bool probe_log::reader::find(std::int64_t pos, match* found) noexcept {
  if (log_ == nullptr) return false;
  const pod_buffer<streak>& streaks = log_->streaks_;
  while (s_ < streaks.size() && streaks[s_].first_pos + std::int64_t{streaks[s_].count} <= pos) {
    ++s_;
    counted_ = apart_ = 0;
  }
  if (s_ == streaks.size() || pos < streaks[s_].first_pos) return false;
  const streak& s = streaks[s_];
  const auto offset = static_cast<std::uint32_t>(pos - s.first_pos);
  result r{};
  if (s.steps == listed()) {
    r = log_->results_[s.first + std::size_t{offset}];
  } else if (!log_->bit(s.first_bit + offset)) {
    s.at(log_->results_[s.first], offset, &r);
  } else {
    apart_ += log_->ones(s.first_bit + counted_, s.first_bit + offset);
    counted_ = offset;
    r = log_->results_[s.first + 1 + std::size_t{apart_}];
  }
  *found = match{r.length, r.position};
  return true;
}

}  // namespace packdiff::parallel_scan_detail
