// What the comparisons of a scan have learnt about where the new image
// agrees with the old one, kept along diagonals (old position - new
// position) for the searches and records after.
//
// A scan probes position after position inside a long match wherever the
// old image holds it twice, nearly alike (two close copies of one file): a
// search at each position, each comparing what is left of the match again,
// one byte shorter per position.  Every such comparison lies on a diagonal
// that an earlier one measured: new[s .. e) agrees with old[s + d .. e + d)
// for each s between the earlier position and e.  So a long agreement (the
// search keeps those it had to read word by word) is kept as (d, first
// position, e), and a comparison on d from a position in that range starts
// at e: what it returns is what comparing from the start returns, so every
// decision, and the result, is the same; only the bytes are read once.
//
// The records use the same knowledge: a record's backward extension starts
// with a run of equal pairs that the next record's forward extension walks
// again, and, where the new image repeats itself, the run also tells the
// pairs of the next backward extension one repeat below (known_before_
// shifted).  The extensions then skip what is known, with the same lengths.
//
// A fixed table of agreements in the scan's frame (about 3 KiB), two places
// for each diagonal: asking and keeping cost a few tests whatever the image
// (a run of zeros makes every probe's agreement long), and an image with
// more long agreements at a time than there is room for loses some, which
// only costs their reading again.  The room is for a repeat of long blocks
// with edits here and there: each search ends among the old copies of the
// rest's block, one diagonal each, and meets the same ones again at the next
// position, a few dozen at a time.  A scan may use fewer places.  Nothing
// is kept between scans.
#ifndef PACKDIFF_DIFF_DIAGONAL_AGREEMENTS_H
#define PACKDIFF_DIFF_DIAGONAL_AGREEMENTS_H

#include <bit>
#include <cstdint>
#include <initializer_list>

#include "common/byte_words.h"

namespace packdiff {

class diagonal_agreements {
 public:
  // Agreements shorter than this are not kept: reading them again costs
  // less than keeping them.
  static constexpr std::uint64_t kLearnFrom = 64;
  // Room for this many agreements, two places for each diagonal by a hash
  // of it.
  static constexpr unsigned kKept = 128;

  // Two places per diagonal among `places` (a power of two, 2 to kKept).
  explicit diagonal_agreements(unsigned places = kKept) noexcept
      : shift_(64 - static_cast<unsigned>(std::countr_zero(places))) {}

  bool empty() const noexcept { return kept_end_ == 0 && run_.end == 0; }

  // What known says, from the searches' agreements alone: for a search,
  // which never meets the records' run, one test where every agreement
  // kept ends at or before s.
  std::uint64_t known_kept(std::uint64_t o, std::uint64_t s) const noexcept {
    if (s >= kept_end_) return 0;
    return kept_reach(o - s, s);
  }

  // How many bytes from new position s on are known to agree with the old
  // image from old position o on: 0 where nothing is known.
  std::uint64_t known(std::uint64_t o, std::uint64_t s) const noexcept {
    const std::uint64_t d = o - s;
    const std::uint64_t kept = kept_reach(d, s);
    if (run_.diagonal == d && run_.start <= s && s < run_.end && run_.end - s > kept) {
      return run_.end - s;
    }
    return kept;
  }

  // How many bytes just before new position s are known to agree with
  // those just before old position o: 0 where nothing is known.
  std::uint64_t known_before(std::uint64_t o, std::uint64_t s) const noexcept {
    const std::uint64_t d = o - s;
    std::uint64_t best = 0;
    if (run_.diagonal == d && run_.start < s && s <= run_.end) best = s - run_.start;
    const unsigned k = slot(d);
    for (const agreement& a : {kept_[k], kept_[k ^ 1]}) {
      if (a.diagonal == d && a.start < s && s <= a.end && s - a.start > best) best = s - a.start;
    }
    return best;
  }

  // new[s .. s + length) agrees with old[o .. o + length): joined to a kept
  // agreement on the same diagonal that it overlaps or touches, else kept in
  // one of the diagonal's two places, in place of the one that ends first.
  void learn(std::uint64_t o, std::uint64_t s, std::uint64_t length) noexcept {
    if (length < kLearnFrom) return;
    const std::uint64_t d = o - s;
    const std::uint64_t end = s + length;
    const unsigned k = slot(d);
    for (const unsigned place : {k, k ^ 1}) {
      agreement& a = kept_[place];
      if (a.end != 0 && a.diagonal == d && a.start <= end && s <= a.end) {
        if (s < a.start) a.start = s;
        if (end > a.end) a.end = end;
        if (end > kept_end_) kept_end_ = end;
        return;
      }
    }
    kept_[kept_[k ^ 1].end < kept_[k].end ? k ^ 1 : k] = {d, s, end};
    if (end > kept_end_) kept_end_ = end;
  }

  // The same for the run of equal bytes that a record's backward extension
  // starts with, which the next record's forward extension walks again:
  // kept apart from the searches' agreements, which a long repeat makes so
  // many that they would push it out, until the next run.
  void learn_run(std::uint64_t o, std::uint64_t s, std::uint64_t length) noexcept {
    run_ = length < kLearnFrom ? agreement{} : agreement{o - s, s, s + length};
  }

  // How many bytes just before new position s are known to agree with
  // those just before old position o through the kept run and the new
  // image's own repeat: where the run lies on the diagonal t bytes above
  // (t > 0), new[j] meets the old byte that new[j - t] met in the run, so
  // the two agree where new[j] equals new[j - t].  That the new image
  // repeats so is measured at most down to new position floor, and kept:
  // the records of a repeat against its phase shift come one period apart,
  // each with its run on the diagonal one period above its own, and so
  // measure only the bytes between them.
  std::uint64_t known_before_shifted(const std::uint8_t* new_data, std::uint64_t o, std::uint64_t s,
                                     std::uint64_t floor) noexcept {
    if (run_.end == 0) return 0;
    const std::uint64_t t = run_.diagonal - (o - s);
    if (t == 0 || t >= s || s - t > run_.end || s - t <= run_.start) return 0;
    if (floor < run_.start + t) floor = run_.start + t;
    if (floor >= s) return 0;
    // new[j] == new[j - t] for j in [self_.start, self_.end).
    // What lies below floor serves nothing here: begun afresh rather than
    // read up to s from there.
    if (self_.shift != t || self_.end > s || self_.end < floor || self_.start >= s) {
      self_ = {t, s, s};
    }
    // Up to s first; a difference there leaves what is above it.
    std::uint64_t j = self_.end;
    while (j < s && s - j >= 8 && load64(new_data + j) == load64(new_data + j - t)) j += 8;
    while (j < s && new_data[j] == new_data[j - t]) ++j;
    if (j < s) {
      // Differs at j: what holds lies above it; measured from s down.
      self_ = {t, s, s};
    } else {
      self_.end = s;
    }
    // Then down to floor, where not measured yet.
    std::uint64_t k = self_.start;
    while (k > floor && k - floor >= 8 && load64(new_data + k - 8) == load64(new_data + k - 8 - t))
      k -= 8;
    while (k > floor && new_data[k - 1] == new_data[k - 1 - t]) --k;
    self_.start = k;
    // Measured before below floor, where the run may not reach.
    return k > floor ? s - k : s - floor;
  }

  // The words the comparisons read past what was known, so far: what the
  // searches cost, for an engine that may change its search when they grow
  // costly.
  void count_read(std::uint64_t words) noexcept { words_read_ += words; }
  std::uint64_t words_read() const noexcept { return words_read_; }

  // Drops the run where it ends at or before new position s: a scan whose
  // records have reached s never asks about it again.
  void forget_before(std::uint64_t s) noexcept {
    if (run_.end <= s) run_ = agreement{};
  }

 private:
  unsigned slot(std::uint64_t d) const noexcept {
    return static_cast<unsigned>((d * 0x9E3779B97F4A7C15u) >> shift_);
  }
  struct agreement {
    std::uint64_t diagonal = 0;  // old position - new position, modulo 2^64
    std::uint64_t start = 0;     // new positions start .. end - 1 agree
    std::uint64_t end = 0;       // 0: none
  };
  // How far from new position s on the kept agreements of diagonal d reach.
  std::uint64_t kept_reach(std::uint64_t d, std::uint64_t s) const noexcept {
    const unsigned k = slot(d);
    std::uint64_t best = 0;
    for (const agreement& a : {kept_[k], kept_[k ^ 1]}) {
      if (a.diagonal == d && a.start <= s && s < a.end && a.end - s > best) best = a.end - s;
    }
    return best;
  }
  agreement kept_[kKept];
  unsigned shift_;
  std::uint64_t kept_end_ = 0;  // no agreement kept ends above it
  std::uint64_t words_read_ = 0;
  agreement run_;
  struct repeat {
    std::uint64_t shift = 0;  // 0: none
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  repeat self_;
};

// It lives in a scan's frame.
static_assert(sizeof(diagonal_agreements) <= 4096);

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_DIAGONAL_AGREEMENTS_H
