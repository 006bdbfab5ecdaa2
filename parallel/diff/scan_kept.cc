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

bool probe_log::keep(std::int64_t pos, const match& found, std::atomic<std::size_t>& probes_left,
                     kept_allowance& bytes) noexcept {
  if (found.length < 0 || found.length > UINT32_MAX || found.position < 0 ||
      found.position > UINT32_MAX) {
    return false;
  }
  if (results_.size() == results_.capacity()) {
    const std::size_t grown = results_.capacity() < 4096 ? 4096 : 2 * results_.capacity();
    const std::size_t more = grown - results_.capacity();
    if (!draw(probes_left, more) || !results_.reserve(grown)) return false;
  }
  // The result's room first: with its streak kept, nothing below fails.
  if (!bytes.take(sizeof(result))) return false;
  if (pos != end_ && !push_kept(streaks_, streak{pos, results_.size()}, bytes)) return false;
  end_ = pos + 1;
  return results_.push_back(
      result{static_cast<std::uint32_t>(found.length), static_cast<std::uint32_t>(found.position)});
}

bool probe_log::reader::find(std::int64_t pos, match* found) noexcept {
  if (log_ == nullptr) return false;
  const pod_buffer<streak>& streaks = log_->streaks_;
  while (s_ < streaks.size() && end_of(s_) <= pos) ++s_;
  if (s_ == streaks.size() || pos < streaks[s_].first_pos) return false;
  const result& r =
      log_->results_[streaks[s_].first + static_cast<std::size_t>(pos - streaks[s_].first_pos)];
  *found = match{r.length, r.position};
  return true;
}

std::int64_t probe_log::reader::end_of(std::size_t s) const noexcept {
  const std::size_t next =
      s + 1 < log_->streaks_.size() ? log_->streaks_[s + 1].first : log_->results_.size();
  return log_->streaks_[s].first_pos + static_cast<std::int64_t>(next - log_->streaks_[s].first);
}

}  // namespace packdiff::parallel_scan_detail
