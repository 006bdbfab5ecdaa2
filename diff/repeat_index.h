// Where an image repeats itself with a period: the stretches of each short
// period listed, those of longer periods kept as the searches measure them.
#ifndef PACKDIFF_DIFF_REPEAT_INDEX_H
#define PACKDIFF_DIFF_REPEAT_INDEX_H

#include <cstddef>
#include <cstdint>

#include "common/byte_words.h"

namespace packdiff {

// Periods up to this many bytes are stepped over.
inline constexpr unsigned kMaxPeriod = 7;
// Longer periods, up to this many bytes, are found in long agreements and
// stepped over too.
inline constexpr unsigned kMaxWidePeriod = 1u << 20;
// Longer periods an index lists whole, besides the short ones, and the
// lists it has room for in all.
inline constexpr unsigned kWideLists = 2;
inline constexpr unsigned kSpanLists = kMaxPeriod + kWideLists;

// One maximal stretch of positions i = start .. end-1 where data[i] equals
// data[i - period], for the period of the list that holds it.
struct repeat_span {
  std::uint32_t start;
  std::uint32_t end;
};

// An image with the places where it repeats itself with a short period: for
// each period 1 .. kMaxPeriod, the list of its maximal stretches at least
// min_length long (32, or 64, 128, ... when they would not fit), built when
// first needed.  Also the last stretch looked up, which the searches of one
// scan mostly ask about again.  Works in the capacity_per_list * kSpanLists
// entries at space; with no space, stretches are found by reading the bytes.
// And for longer periods (kMaxPeriod + 1 .. kMaxWidePeriod) a few
// stretches, measured by the searches that meet them (see wide_at), and the
// lists of the periods whose measuring has cost a pass over the image (see
// note_wide_read), at most kWideLists at a time.
class repeat_index {
 public:
  repeat_index(const std::uint8_t* data, std::uint64_t size, repeat_span* space,
               std::size_t capacity_per_list) noexcept;

  // For a copy that shares the short lists: room of its own for the lists
  // of longer periods, kWideLists * capacity_per_list entries at space (none
  // with capacity 0), and none built yet.
  void own_wide_room(repeat_span* space, std::size_t capacity_per_list) noexcept;

  // For a position whose next 8 bytes (all inside the image) repeat with
  // period p (1 .. kMaxPeriod): how many bytes from pos on continue that
  // pattern, at least 8; or 0 where the stretch is too short for its list
  // (shorter than its minimum length), so not worth measuring.
  std::uint64_t extent(unsigned p, std::uint64_t pos) noexcept {
    if (p == cached_period_ && cached_start_ <= pos + p && pos + 8 <= cached_end_) {
      return cached_end_ - pos;
    }
    return find_extent(p, pos);
  }

  // Builds the list of period p (1 .. kMaxPeriod) now.  The lists share
  // nothing: each may be built on a thread of its own.
  void build_list(unsigned p) noexcept {
    if (!lists_[p - 1].built) build(p);
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint64_t size() const noexcept { return size_; }

  // Stretches of a longer period p: data[i] == data[i - p] for every i in
  // [start, end); where `ends`, not at end (or end is the image's end),
  // else the bytes from end on are yet to be read.
  struct wide_stretch {
    std::uint64_t period = 0;  // 0: none
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool ends = false;
  };
  // The stretch kept or listed of period p, or of any period with p == 0,
  // that holds pos: start <= pos < end, or pos <= end too with to_end; a
  // listed one ends at its end.  Its start is where the period begins to
  // hold there.  Period 0: none.
  wide_stretch wide_holding(std::uint64_t p, std::uint64_t pos, bool to_end) noexcept;
  // The stretch kept for period p that holds pos and tells something from
  // it on, or null.
  const wide_stretch* wide_at(std::uint64_t p, std::uint64_t pos) noexcept {
    return kept_holding(p, pos, reach::known_end);
  }
  static constexpr std::uint64_t kNoStretch = ~std::uint64_t{0};
  // The first start of a stretch of period p kept or listed in (pos, pos +
  // p], or kNoStretch.
  std::uint64_t next_wide_start(std::uint64_t p, std::uint64_t pos) noexcept;
  // A stretch of period p that begins at s repeats the block of the p bytes
  // before s.  On the new image's index, what is known of such blocks
  // against the old image's: whether the block of the old image's stretch
  // at old_start, from its byte phase on, equals that of this image's at
  // new_start: 1 or 0, or -1 where not known.  Kept in a table of
  // kBlockPairs places by a hash of the four (positions of images of 4 GiB
  // or more are not kept).
  int block_agreement(std::uint64_t p, std::uint64_t old_start, std::uint64_t new_start,
                      std::uint64_t phase) const noexcept {
    if ((old_start | new_start) >> 32 != 0) return -1;
    const block_pair& k = blocks_[block_slot(p, old_start, new_start, phase)];
    if (k.period_agree >> 1 == p && k.old_start == old_start && k.new_start == new_start &&
        k.phase == phase)
      return static_cast<int>(k.period_agree & 1);
    return -1;
  }
  void note_block_agreement(std::uint64_t p, std::uint64_t old_start, std::uint64_t new_start,
                            std::uint64_t phase, bool agree) noexcept {
    if ((old_start | new_start) >> 32 != 0) return;
    blocks_[block_slot(p, old_start, new_start, phase)] = {
        static_cast<std::uint32_t>(old_start), static_cast<std::uint32_t>(new_start),
        static_cast<std::uint32_t>(phase), static_cast<std::uint32_t>(p << 1 | (agree ? 1 : 0))};
  }
  // What the last search of a rest that begins inside a run of one byte
  // value learnt, kept on the new image's index for the searches after it
  // (see find_match): over the suffix array and old image named, for a rest
  // of `run` bytes of `value` running to run_end (the new image's end, or a
  // byte of another value there), every probe's old suffix began with fewer
  // than `shorter` of them or with more than `run` (at least `run` where the
  // run ends the image); the result was slot lo's or hi's.  A candidate
  // `covers` the run where its suffix was of the second kind, else it shared
  // its length with the rest.
  struct run_search {
    const void* suffix_array = nullptr;  // null: none kept
    const std::uint8_t* old_data = nullptr;
    std::uint64_t old_size = 0;
    std::uint64_t run_end = 0;
    std::uint64_t run = 0;
    std::uint64_t shorter = 0;
    std::uint64_t lo_pos = 0;
    std::uint64_t lo_length = 0;
    std::uint64_t hi_pos = 0;
    std::uint64_t hi_length = 0;
    bool lo_covers = false;
    bool hi_covers = false;
    std::uint8_t value = 0;
  };
  run_search& last_run_search() noexcept { return last_run_search_; }

  // Whether any stretch of a longer period is kept or listed.
  bool has_wide() const noexcept { return wide_[0].period != 0 || wide_lists_[0].period != 0; }
  // Keeps a measured stretch: joined to a kept one of its period that it
  // overlaps or touches, else in place of the oldest.
  void keep_wide(const wide_stretch& m) noexcept {
    for (wide_stretch& w : wide_) {
      if (w.period == m.period && w.start <= m.end && m.start <= w.end) {
        if (m.end > w.end || (m.end == w.end && m.ends)) {
          w.end = m.end;
          w.ends = m.ends;
        }
        if (m.start < w.start) w.start = m.start;
        return;
      }
    }
    wide_[next_wide_] = m;
    next_wide_ = (next_wide_ + 1) % kWideStretches;
  }

  // The stretches of period p (kMaxPeriod + 1 .. kMaxWidePeriod) whole,
  // where the image has their list: where pos lies in one of them, or at its
  // end, that stretch's end; else the stretch from pos on is shorter than
  // the list's minimum length, and found by reading.
  struct wide_extent {
    bool listed;        // false: no list of period p
    bool found;         // pos lies in [start, end] of a listed stretch
    std::uint64_t end;  // that stretch's end, if found
  };
  wide_extent wide_list_extent(std::uint64_t p, std::uint64_t pos) noexcept;
  // Counts bytes read to measure period p where it has no list; once the
  // reading of one period adds up to the image's size (counted against the
  // others, so that one period must dominate), its list is built, in place
  // of the list used least recently.
  void note_wide_read(std::uint64_t p, std::uint64_t count) noexcept;

 private:
  static constexpr unsigned kWideStretches = 32;
  // How far past a stretch's start a position may lie to be held: before
  // its end, up to it, or up to it where it is known to end there.
  enum class reach { inside, to_end, known_end };
  // The kept stretch of period p (any with p == 0) that holds pos, or
  // null; the one found last is tried first.
  wide_stretch* kept_holding(std::uint64_t p, std::uint64_t pos, reach r) noexcept;
  struct span_list {
    const repeat_span* spans = nullptr;
    std::size_t count = 0;
    std::uint64_t min_length = 0;  // 0: no list, read the bytes
    bool built = false;
  };
  // 8 KiB: room for the pairs of a few hundred stretches.
  static constexpr unsigned kBlockPairs = 512;
  struct block_pair {
    std::uint32_t old_start = 0;
    std::uint32_t new_start = 0;
    std::uint32_t phase = 0;
    std::uint32_t period_agree = 0;  // period * 2 + agreement; 0: none
  };
  static std::size_t block_slot(std::uint64_t p, std::uint64_t old_start, std::uint64_t new_start,
                                std::uint64_t phase) noexcept {
    const std::uint64_t h = (old_start * 0x9E3779B97F4A7C15u) ^ (new_start * 0xC2B2AE3D27D4EB4Fu) ^
                            (phase * 0x165667B19E3779F9u) ^ p;
    return static_cast<std::size_t>(h >> 40) % kBlockPairs;
  }
  struct wide_list {
    std::uint64_t period = 0;  // 0: none
    std::uint64_t used = 0;    // when last used, in uses of any wide list
    span_list list;
  };
  std::uint64_t find_extent(unsigned p, std::uint64_t pos) noexcept;
  void build(unsigned p) noexcept;
  // Lists the maximal stretches of period p at least 32 long (or longer,
  // where they would not fit capacity) into out.
  span_list list_stretches(std::uint64_t p, repeat_span* out, std::size_t capacity) const noexcept;

  const std::uint8_t* data_;
  std::uint64_t size_;
  repeat_span* space_;
  std::size_t capacity_;
  span_list lists_[kMaxPeriod];
  unsigned cached_period_ = 0;
  std::uint64_t cached_start_ = 0;
  std::uint64_t cached_end_ = 0;
  wide_stretch wide_[kWideStretches];
  unsigned next_wide_ = 0;
  unsigned last_kept_ = 0;
  repeat_span* wide_room_;
  std::size_t wide_capacity_;
  wide_list wide_lists_[kWideLists];
  std::uint64_t wide_uses_ = 0;
  std::uint64_t candidate_period_ = 0;
  std::uint64_t candidate_read_ = 0;
  block_pair blocks_[kBlockPairs];
  run_search last_run_search_;
};

// The indexes of an old and a new image whose short lists share one raw
// block: share entries per list each, the old image's lists first.
struct image_indexes {
  repeat_index old_image;
  repeat_index new_image;
};

// The entries per list that a block of `bytes` gives each of the two
// indexes of image_indexes.
constexpr std::size_t repeat_share(std::size_t bytes) noexcept {
  return bytes / sizeof(repeat_span) / (2 * kSpanLists);
}

// The two indexes in the 2 * kSpanLists * share entries at space (none
// with share 0).
inline image_indexes index_images(const std::uint8_t* old_data, std::uint64_t old_size,
                                  const std::uint8_t* new_data, std::uint64_t new_size,
                                  repeat_span* space, std::size_t share) noexcept {
  return {repeat_index(old_data, old_size, space, share),
          repeat_index(new_data, new_size, space + share * kSpanLists, share)};
}

// How many positions from q on (at most cap) continue period p in the
// image: data[j] == data[j - p] for j = q, q + 1, ...; q >= p.
inline std::uint64_t period_run(const repeat_index& image, std::uint64_t p, std::uint64_t q,
                                std::uint64_t cap) noexcept {
  const std::uint8_t* const d = image.data();
  const std::uint64_t end = image.size() - q > cap ? q + cap : image.size();
  std::uint64_t j = q;
  for (; end - j >= 8; j += 8) {
    const std::uint64_t w = load64(d + j);
    const std::uint64_t v = load64(d + j - p);
    if (w != v) return j + first_difference(w, v) - q;
  }
  while (j < end && d[j] == d[j - p]) ++j;
  return j - q;
}

// Where the stretch of period p that holds q begins, looking back at most
// `most` positions (and never below p).
inline std::uint64_t period_start(const repeat_index& image, std::uint64_t p, std::uint64_t q,
                                  std::uint64_t most) noexcept {
  const std::uint8_t* const d = image.data();
  const std::uint64_t floor = q - p > most ? q - most : p;
  std::uint64_t j = q;
  while (j - floor >= 8 && load64(d + j - 8) == load64(d + j - 8 - p)) j -= 8;
  while (j > floor && d[j - 1] == d[j - 1 - p]) --j;
  return j;
}

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_REPEAT_INDEX_H
