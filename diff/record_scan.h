// The scan that turns the old and the new image into records, over any
// match search.
//
// The new image is scanned left to right; at each probed position the match
// search finds a match in the old image.  The scan keeps an alignment, the
// distance between old and new position of the last record's match, and
// counts how many bytes of each new match already agree with the old image
// under that alignment.  A record starts only where a match is longer than
// that count by more than 8 bytes, or where the new image ends.  Each record
// covers the new bytes from the end of the previous record up to the start
// of the new match: an approximate match continuing the previous alignment
// (add section, stored as byte differences), the bytes matching nothing
// (insert section, stored as they are), and a move of the old position to
// where the next record's add section begins.  The two extensions of the
// approximate matches are chosen to maximise twice the equal bytes minus the
// length; where they overlap, the overlap is split at the best-scoring point.
// Every byte of output is fixed by these rules, so the scan is written step
// for step and must stay so.
#ifndef PACKDIFF_DIFF_RECORD_SCAN_H
#define PACKDIFF_DIFF_RECORD_SCAN_H

#include <cstdint>

#include "diff/diagonal_agreements.h"
#include "diff/match_search.h"
#include "diff/record_extensions.h"
#include "diff/write_chunked.h"
#include "format/patch_format.h"
#include "packdiff.h"

namespace packdiff {

struct diff_images {
  const std::uint8_t* old_data;
  std::int64_t old_size;
  const std::uint8_t* new_data;
  std::int64_t new_size;
};

// Where the scan stands at the start of each step of its outer loop.  The
// scan is a deterministic function of this state and the two images: two
// scans that reach the same state write the same records from there on.
struct scan_state {
  std::int64_t new_pos = 0;
  std::int64_t match_len = 0;
  std::int64_t match_pos = 0;
  std::int64_t last_new = 0;
  std::int64_t last_old = 0;
  std::int64_t last_delta = 0;
  friend bool operator==(const scan_state&, const scan_state&) = default;
};

// One record as positions: its add section pairs new_data[new_start ..] with
// old_data[old_start ..], its insert section follows in the new image.
struct record_span {
  std::int64_t new_start;
  std::int64_t old_start;
  std::int64_t add_length;
  std::int64_t insert_length;
  std::int64_t old_move;
};

// How many pairs from (s, o) on, at most count, the agreements know to be
// equal; or before (s, o), going back.
inline std::int64_t agreed_from(const diagonal_agreements* agreements, std::int64_t o,
                                std::int64_t s, std::int64_t count) noexcept {
  if (agreements == nullptr || agreements->empty()) return 0;
  const std::uint64_t k =
      agreements->known(static_cast<std::uint64_t>(o), static_cast<std::uint64_t>(s));
  return k < static_cast<std::uint64_t>(count) ? static_cast<std::int64_t>(k) : count;
}
inline std::int64_t agreed_before(const diagonal_agreements* agreements, std::int64_t o,
                                  std::int64_t s, std::int64_t count) noexcept {
  if (agreements == nullptr || agreements->empty()) return 0;
  const std::uint64_t k =
      agreements->known_before(static_cast<std::uint64_t>(o), static_cast<std::uint64_t>(s));
  return k < static_cast<std::uint64_t>(count) ? static_cast<std::int64_t>(k) : count;
}

// Length of the forward extension from (last_new, last_old): the shortest
// length maximising 2 * (equal bytes) - length, 0 if none scores above 0.
// It walks the diagonal on which the last record's backward extension ended,
// whose equal bytes the agreements may hold.
// *agreed receives how many of its pairs were known to be equal.
inline std::int64_t forward_extension(const diff_images& in, const scan_state& st,
                                      const diagonal_agreements* agreements,
                                      std::int64_t* agreed) noexcept {
  const std::int64_t to_new = st.new_pos - st.last_new;
  const std::int64_t to_old = in.old_size - st.last_old;
  const std::int64_t count = to_new < to_old ? to_new : to_old;
  *agreed = 0;
  if (count <= 0) return 0;
  *agreed = agreed_from(agreements, st.last_old, st.last_new, count);
  return forward_score_length(in.old_data + st.last_old, in.new_data + st.last_new, count, *agreed);
}

// Length of the backward extension from (new_pos, match_pos), by the same
// rule, reaching back at most to last_new and to old position 0.  Where the
// pairs it starts with are equal, and so many that the agreements keep them,
// they are kept: the next record's forward extension walks them again.
inline std::int64_t backward_extension(const diff_images& in, const scan_state& st,
                                       diagonal_agreements* agreements) noexcept {
  const std::int64_t to_new = st.new_pos - st.last_new;
  const std::int64_t count = to_new < st.match_pos ? to_new : st.match_pos;
  if (count <= 0) return 0;
  std::int64_t agreed = agreed_before(agreements, st.match_pos, st.new_pos, count);
  if (agreements != nullptr && agreed < count) {
    const std::uint64_t shifted = agreements->known_before_shifted(
        in.new_data, static_cast<std::uint64_t>(st.match_pos),
        static_cast<std::uint64_t>(st.new_pos), static_cast<std::uint64_t>(st.new_pos - count));
    if (shifted > static_cast<std::uint64_t>(agreed)) agreed = static_cast<std::int64_t>(shifted);
  }
  std::int64_t run = 0;
  const std::int64_t len = backward_score_length(in.old_data + st.match_pos,
                                                 in.new_data + st.new_pos, count, agreed, &run);
  if (agreements != nullptr) {
    agreements->learn_run(static_cast<std::uint64_t>(st.match_pos - run),
                          static_cast<std::uint64_t>(st.new_pos - run),
                          static_cast<std::uint64_t>(run));
  }
  return len;
}

// The record from last_new up to the backward extension of the current
// match; moves last_new, last_old and last_delta on.  With agreements (the
// scan's own), the extensions use and add to them.
inline record_span next_record(const diff_images& in, scan_state& st,
                               diagonal_agreements* agreements = nullptr) noexcept {
  std::int64_t fwd_agreed = 0;
  std::int64_t fwd_len = forward_extension(in, st, agreements, &fwd_agreed);
  std::int64_t back_len = st.new_pos < in.new_size ? backward_extension(in, st, agreements) : 0;

  // Both extensions claim the same new bytes: the first split_len of them
  // stay forward, the rest go backward; the earliest best split wins.
  if (st.last_new + fwd_len > st.new_pos - back_len) {
    const std::int64_t overlap_len = (st.last_new + fwd_len) - (st.new_pos - back_len);
    const std::int64_t from = st.new_pos - back_len;
    const std::int64_t forward_partner = st.last_old + fwd_len - overlap_len;
    const std::int64_t backward_partner = st.match_pos - back_len;
    // Bytes known to equal both partners leave the split where it is: the
    // forward partners of those the forward extension knew, the backward
    // ones of the run its backward extension began with.
    const std::int64_t forward_known = st.last_new + fwd_agreed - from;
    std::int64_t agreed = forward_known < overlap_len ? forward_known : overlap_len;
    agreed = agreed > 0 ? agreed_from(agreements, backward_partner, from, agreed) : 0;
    const std::int64_t split_len =
        overlap_split(in.new_data + from, in.old_data + forward_partner,
                      in.old_data + backward_partner, overlap_len, agreed);
    fwd_len += split_len - overlap_len;
    back_len -= split_len;
  }

  const record_span r{st.last_new, st.last_old, fwd_len,
                      (st.new_pos - back_len) - (st.last_new + fwd_len),
                      (st.match_pos - back_len) - (st.last_old + fwd_len)};
  st.last_new = st.new_pos - back_len;
  st.last_old = st.match_pos - back_len;
  st.last_delta = st.match_pos - st.new_pos;
  if (agreements != nullptr && !agreements->empty()) {
    agreements->forget_before(static_cast<std::uint64_t>(st.last_new));
  }
  return r;
}

// to[k] = added[k] - base[k] for k < count.  The pointers are the
// arguments' own, so that the stores into to need not reload them and the
// loop runs many bytes a step.
inline void subtract_bytes(const std::uint8_t* added, const std::uint8_t* base, std::int64_t count,
                           std::uint8_t* to) noexcept {
  for (std::int64_t k = 0; k < count; ++k) to[k] = static_cast<std::uint8_t>(added[k] - base[k]);
}

// subtract_bytes as a step of write_record.
struct plain_subtract {
  void operator()(const std::uint8_t* added, const std::uint8_t* base, std::int64_t count,
                  std::uint8_t* to) const noexcept {
    subtract_bytes(added, base, count, to);
  }
};

// Writes one record: the control record, the add section as differences,
// the insert section as it stands, each section through scratch (the
// insert section straight from the new image without copy_insert: the same
// write calls, the same bytes, and scratch touched only as far as the
// longest add section).  subtract(added, base, count, to) computes the
// differences as subtract_bytes does (the parallel engine shares out long
// sections).  False when a write failed.
template <bool copy_insert = true, typename Subtract = plain_subtract>
bool write_record(const diff_images& in, const record_span& r, std::uint8_t* scratch,
                  bsdiff_sink* sink, const Subtract& subtract = {}) noexcept {
  std::uint8_t control[kControlSize];
  encode_offset(r.add_length, control + kAddLengthAt);
  encode_offset(r.insert_length, control + kInsertLengthAt);
  encode_offset(r.old_move, control + kOldMoveAt);
  if (write_chunked(sink, control, kControlSize) != 0) return false;

  subtract(in.new_data + r.new_start, in.old_data + r.old_start, r.add_length, scratch);
  if (write_chunked(sink, scratch, r.add_length) != 0) return false;

  const std::uint8_t* inserted = in.new_data + r.new_start + r.add_length;
  if constexpr (!copy_insert) return write_chunked(sink, inserted, r.insert_length) == 0;
  for (std::int64_t k = 0; k < r.insert_length; ++k) scratch[k] = inserted[k];
  return write_chunked(sink, scratch, r.insert_length) == 0;
}

// True when the new byte at pos equals the old byte under alignment delta.
inline bool aligned_byte(const diff_images& in, std::int64_t pos, std::int64_t delta) noexcept {
  return pos + delta < in.old_size && in.old_data[pos + delta] == in.new_data[pos];
}

// Steps of the scan from st while st.new_pos is below both the end of the
// new image and stop; search(new_pos) is the match search over the whole
// suffix array.  Each record goes to on_record(record, state after it), and
// the state at the start of each step to on_step(state); either returns
// false to end the scan there.  give_up(new_pos), asked before each probe,
// may end it too, with st set back to the start of the step it was in.
// False when one of them did.  agreements, where given, are those of the
// search's comparisons, which the records' extensions use and add to.
template <typename Search, typename OnRecord, typename OnStep, typename GiveUp>
bool scan_until(const diff_images& in, const Search& search, scan_state& st, std::int64_t stop,
                OnRecord on_record, OnStep on_step, GiveUp give_up,
                diagonal_agreements* agreements = nullptr) noexcept {
  while (st.new_pos < in.new_size && st.new_pos < stop) {
    if (!on_step(static_cast<const scan_state&>(st))) return false;
    const scan_state step = st;
    std::int64_t aligned_count = 0;
    st.new_pos += st.match_len;
    std::int64_t count_end = st.new_pos;
    while (st.new_pos < in.new_size) {
      if (give_up(st.new_pos)) {
        st = step;
        return false;
      }
      const match found = search(st.new_pos);
      st.match_len = found.length;
      st.match_pos = found.position;
      // The counted window only grows within a pass.
      for (; count_end < st.new_pos + st.match_len; ++count_end) {
        if (aligned_byte(in, count_end, st.last_delta)) ++aligned_count;
      }
      if ((st.match_len == aligned_count && st.match_len != 0) ||
          st.match_len > aligned_count + 8) {
        break;
      }
      if (aligned_byte(in, st.new_pos, st.last_delta)) --aligned_count;
      ++st.new_pos;
    }
    if (st.match_len != aligned_count || st.new_pos == in.new_size) {
      const record_span r = next_record(in, st, agreements);
      if (!on_record(r, st)) return false;
    }
  }
  return true;
}

template <typename Search, typename OnRecord, typename OnStep>
bool scan_until(const diff_images& in, const Search& search, scan_state& st, std::int64_t stop,
                OnRecord on_record, OnStep on_step) noexcept {
  return scan_until(in, search, st, stop, on_record, on_step,
                    [](std::int64_t) noexcept { return false; });
}

// The whole scan, writing each record to the sink, with the search's
// agreements, if any.  False when a write failed.
template <typename Search>
bool scan(const diff_images& in, const Search& search, std::uint8_t* scratch, bsdiff_sink* sink,
          diagonal_agreements* agreements = nullptr) noexcept {
  scan_state st;
  return scan_until(
      in, search, st, in.new_size,
      [&](const record_span& r, const scan_state&) { return write_record(in, r, scratch, sink); },
      [](const scan_state&) { return true; }, [](std::int64_t) noexcept { return false; },
      agreements);
}

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_RECORD_SCAN_H
