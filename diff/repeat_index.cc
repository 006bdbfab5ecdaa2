// The stretch lists of the repeat index and the stretches it keeps.
#include "diff/repeat_index.h"

#include <cstddef>
#include <cstdint>

namespace packdiff {
namespace {

// The last of a list's stretches that starts at or before pos, or null.
const repeat_span* last_starting_by(const repeat_span* spans, std::size_t count,
                                    std::uint64_t pos) noexcept {
  std::size_t lo = 0;
  std::size_t hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (spans[mid].start <= pos) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 ? spans + lo - 1 : nullptr;
}

}  // namespace

repeat_index::repeat_index(const std::uint8_t* data, std::uint64_t size, repeat_span* space,
                           std::size_t capacity_per_list) noexcept
    : data_(data),
      size_(size),
      space_(space),
      capacity_(space != nullptr ? capacity_per_list : 0),
      wide_room_(space != nullptr ? space + kMaxPeriod * capacity_per_list : nullptr),
      wide_capacity_(capacity_) {}

void repeat_index::own_wide_room(repeat_span* space, std::size_t capacity_per_list) noexcept {
  wide_room_ = space;
  wide_capacity_ = space != nullptr ? capacity_per_list : 0;
  for (wide_list& w : wide_lists_) w = wide_list{};
  candidate_period_ = 0;
  candidate_read_ = 0;
}

repeat_index::span_list repeat_index::list_stretches(std::uint64_t p, repeat_span* out,
                                                     std::size_t capacity) const noexcept {
  span_list list;
  list.built = true;
  if (capacity == 0 || size_ >= (std::uint64_t{1} << 32) || size_ < 16) return list;
  // A stretch of 32 or more positions holds a whole aligned 8-byte block, so
  // only blocks are compared until one agrees with the block p bytes before;
  // its stretch is then measured both ways.  Counts by bit length pick a
  // longer minimum length should the stretches not fit.
  std::size_t by_bits[65] = {};
  std::size_t count = 0;
  const std::uint64_t first_block = p <= 8 ? 8 : (p + 7) / 8 * 8;
  const auto measure = [&](std::uint64_t min_length, bool store) {
    for (std::uint64_t w = first_block; w + 8 <= size_; w += 8) {
      if (load64(data_ + w) != load64(data_ + w - p)) continue;
      const std::uint64_t start = period_start(*this, p, w, w);
      const std::uint64_t end = w + 8 + period_run(*this, p, w + 8, size_ - (w + 8));
      if (end - start >= min_length) {
        if (store && count < capacity) {
          out[count] = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
        }
        ++count;
        ++by_bits[std::bit_width(end - start)];
      }
      w = end / 8 * 8;
    }
  };
  std::uint64_t min_length = 32;
  measure(min_length, true);
  if (count > capacity) {
    // Stretches at least 2^k long have a bit length above k.
    unsigned k = 6;
    for (;; ++k) {
      std::size_t longer = 0;
      for (unsigned bits = k + 1; bits <= 64; ++bits) longer += by_bits[bits];
      if (longer <= capacity) break;
    }
    min_length = std::uint64_t{1} << k;
    count = 0;
    measure(min_length, true);
  }
  list.spans = out;
  list.count = count;
  list.min_length = min_length;
  return list;
}

void repeat_index::build(unsigned p) noexcept {
  lists_[p - 1] = list_stretches(p, space_ + (p - 1) * capacity_, capacity_);
}

std::uint64_t repeat_index::find_extent(unsigned p, std::uint64_t pos) noexcept {
  span_list& list = lists_[p - 1];
  if (!list.built) build(p);
  // The relation holds at pos + p .. pos + 7; the stretch holding them
  // decides how far the pattern goes.
  const std::uint64_t first = pos + p;
  if (list.min_length != 0) {
    const repeat_span* s = last_starting_by(list.spans, list.count, first);
    if (s != nullptr && first < s->end) {
      cached_period_ = p;
      cached_start_ = s->start;
      cached_end_ = s->end;
      return cached_end_ - pos;
    }
    // Not listed, so that stretch is shorter than min_length: comparing its
    // words costs less than measuring it on both sides.
    return 0;
  }
  // No room for lists: measured.
  const std::uint64_t j = pos + 8 + period_run(*this, p, pos + 8, size_ - (pos + 8));
  cached_period_ = p;
  cached_start_ = first;
  cached_end_ = j;
  return j - pos;
}

repeat_index::wide_stretch* repeat_index::kept_holding(std::uint64_t p, std::uint64_t pos,
                                                       reach r) noexcept {
  const auto holds = [&](const wide_stretch& w) noexcept {
    if (w.period == 0 || (p != 0 && w.period != p) || pos < w.start) return false;
    if (pos < w.end) return true;
    return pos == w.end && (r == reach::to_end || (r == reach::known_end && w.ends));
  };
  // The probes of one search, and the searches after, mostly ask about the
  // stretch they asked about last.
  if (holds(wide_[last_kept_])) return &wide_[last_kept_];
  for (unsigned k = 0; k < kWideStretches; ++k) {
    if (holds(wide_[k])) {
      last_kept_ = k;
      return &wide_[k];
    }
  }
  return nullptr;
}

repeat_index::wide_stretch repeat_index::wide_holding(std::uint64_t p, std::uint64_t pos,
                                                      bool to_end) noexcept {
  if (const wide_stretch* w = kept_holding(p, pos, to_end ? reach::to_end : reach::inside)) {
    return *w;
  }
  for (const wide_list& w : wide_lists_) {
    if (w.period == 0 || (p != 0 && w.period != p)) continue;
    const repeat_span* s = last_starting_by(w.list.spans, w.list.count, pos);
    if (s != nullptr && (pos < s->end || (to_end && pos == s->end))) {
      return {w.period, s->start, s->end, true};
    }
  }
  return {};
}

std::uint64_t repeat_index::next_wide_start(std::uint64_t p, std::uint64_t pos) noexcept {
  std::uint64_t first = kNoStretch;
  for (const wide_stretch& w : wide_) {
    if (w.period == p && w.start > pos && w.start - pos <= p && w.start < first) first = w.start;
  }
  for (const wide_list& w : wide_lists_) {
    if (w.period != p) continue;
    const repeat_span* s = last_starting_by(w.list.spans, w.list.count, pos);
    const repeat_span* next = s != nullptr ? s + 1 : w.list.spans;
    if (next < w.list.spans + w.list.count && next->start - pos <= p && next->start < first) {
      first = next->start;
    }
  }
  return first;
}

repeat_index::wide_extent repeat_index::wide_list_extent(std::uint64_t p,
                                                         std::uint64_t pos) noexcept {
  for (wide_list& w : wide_lists_) {
    if (w.period != p) continue;
    w.used = ++wide_uses_;
    const repeat_span* s = last_starting_by(w.list.spans, w.list.count, pos);
    if (s != nullptr && pos <= s->end) return {true, true, s->end};
    return {true, false, 0};
  }
  return {false, false, 0};
}

void repeat_index::note_wide_read(std::uint64_t p, std::uint64_t count) noexcept {
  if (wide_capacity_ == 0 || size_ >= (std::uint64_t{1} << 32) || size_ < 16) return;
  // A listed period's reading is of stretches too short for its list.
  for (const wide_list& w : wide_lists_) {
    if (w.period == p) return;
  }
  // One candidate with a count that the others' reading wears down: a
  // period read more than all others together reaches the size first.
  if (candidate_period_ == p) {
    candidate_read_ += count;
  } else if (candidate_read_ >= count) {
    candidate_read_ -= count;
    return;
  } else {
    candidate_period_ = p;
    candidate_read_ = count - candidate_read_;
  }
  if (candidate_read_ < size_) return;
  // Reading that much cost about what listing the stretches does (a word
  // compare per 8 bytes of the image, and the stretches measured once).
  wide_list* slot = &wide_lists_[0];
  for (wide_list& w : wide_lists_) {
    if (w.period == 0) {
      slot = &w;
      break;
    }
    if (w.used < slot->used) slot = &w;
  }
  const auto k = static_cast<std::size_t>(slot - wide_lists_);
  *slot = {p, ++wide_uses_, list_stretches(p, wide_room_ + k * wide_capacity_, wide_capacity_)};
  candidate_period_ = 0;
  candidate_read_ = 0;
}

}  // namespace packdiff
