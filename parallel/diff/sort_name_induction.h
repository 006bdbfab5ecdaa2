// The induction scans of the levels of names on the team, in blocks whose
// buckets are shared out among the threads.
#ifndef PACKDIFF_PARALLEL_DIFF_SORT_NAME_INDUCTION_H
#define PACKDIFF_PARALLEL_DIFF_SORT_NAME_INDUCTION_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/owners.h"
#include "parallel/diff/parallel_sort.h"
#include "parallel/diff/sort_shared_steps.h"
#include "parallel/diff/sort_team.h"
#include "parallel/threads/work_phases.h"

namespace packdiff::team_sort {

class name_induction {
 public:
  name_induction(team& members, const sort_layout& layout, shared_steps& steps) noexcept
      : team_(members), layout_(layout), steps_(steps) {}

  // A level of names has too many buckets to count per thread; there the
  // buckets are shared out instead.  Take a block of slots [lo, hi) of the
  // left-to-right scan.  A bucket whose head is at or beyond hi when the
  // block starts (a far bucket) receives only entries beyond the block;
  // heads lie in their buckets, so they are ordered as the names, and the
  // far buckets are the names from the first such head up.  Moves into far
  // buckets never change the block, and the order in which the single scan
  // makes them is, bucket by bucket, slot order.  So a block goes:
  //
  //  1. the members read the block's slots, chunk by chunk (the text and
  //     type of each entry: the slow, scattered reads) and note each move
  //     into a near bucket, and, sorted by the range of names it falls in,
  //     each move into a far one;
  //  2. one member alone makes the near moves in slot order, as the single
  //     scan would.  Those that land inside the block fill slots that were
  //     empty when read, and are taken in their turn, their moves worked
  //     out then;
  //  3. the far moves into each range of names are made by one member, in
  //     slot order: those noted in step 1 and those of the entries step 2
  //     placed.
  //
  // The right-to-left scans are the mirror image (tails at or below lo,
  // the names up to the last such tail).  There a slot can also hold a
  // seed that the block overwrites before the scan gets to it: an S-type
  // entry below its bucket's tail (the S-type entries of a bucket above its
  // tail are final, and no other S-type entry is in it).  A seed is an LMS
  // suffix, whose only move is to be gathered, so step 1 passes over the
  // entries to be gathered that lie below their tails.  The LMS suffixes
  // gathered go to the top of sa in slot order, into slots the scan has
  // passed: once step 2 has listed those of the entries it placed, each
  // chunk of the block knows where its first goes, and step 3 writes them
  // chunk by chunk on whichever member is free.  There are as many ranges
  // of names as members, each holding about as many of the moves, taken
  // from a sample of the block before.  Each slot is written by one member
  // in one step and read in a later one, so the array is the single scan's,
  // by construction.
  template <bool gather_lms>
  index induce(const name_level& v) noexcept {
    if (team_.size() < 2 || !name_space(v.n)) return steps::induce<gather_lms>(v);
    names_ = &v;
    steps_.find_buckets(v, false);
    v.sa[v.bucket[v.s[v.n - 1]]++] = v.n - 1;
    position_ = 0;
    run_scan<false, false>();
    steps_.find_buckets(v, true);
    position_ = v.n;
    gathered_ = 0;
    run_scan<true, gather_lms>();
    return gathered_;
  }

 private:
  // A move noted in a block: the slot (from the block's first), its entry
  // and the entry's move; an LMS suffix gathered: the slot and the entry.
  struct name_move {
    index at;
    index j;
    index m;
  };
  struct name_entry {
    index at;
    index j;
  };
  // What a chunk noted, and where its gathered LMS suffixes go: the first
  // (counted from the top of sa) and its range of those step 2 placed.
  struct chunk_tally {
    index nears;
    index gathers;
    index first_gathered;
    index placed_from;
    index placed_to;
  };
  // Blocks are noted in chunks, taken by whichever thread is free.
  static constexpr index kNameChunk = 2048;
  static constexpr unsigned kSamples = 8;  // per chunk

  // The work space of the scans of names, taken once, for blocks of up to
  // `longest` slots (the first level of names is the longest) and of at
  // most kMaxNameShares threads' worth, which keeps it within a few
  // megabytes however many threads there are (52 bytes a slot); false when
  // the heap refuses it.
  static constexpr unsigned kMaxNameShares = 16;
  bool name_space(index longest) noexcept {
    if (near_) return true;
    const index per_thread = layout_.name_block_per_thread != 0 ? layout_.name_block_per_thread
                                                                : layout_.block_per_thread;
    chunk_ = std::min<index>(per_thread, kNameChunk);
    const std::uint64_t shares = std::min(team_.size(), kMaxNameShares);
    const auto slots =
        static_cast<std::size_t>(std::min<std::uint64_t>(shares * per_thread, longest));
    name_block_ = static_cast<index>(slots);
    const std::size_t chunks = slots / chunk_ + 1;
    auto take = [](std::size_t count, std::size_t size) noexcept {
      return std::malloc(count * size + 1);
    };
    owner_step_ = 1;
    while (owner_step_ * 2 < team_.size()) owner_step_ *= 2;
    near_.reset(static_cast<name_move*>(take(slots, sizeof(name_move))));
    far_.reset(
        static_cast<name_move*>(take(std::size_t{team_.size()} * chunk_, sizeof(name_move))));
    binned_.reset(static_cast<name_move*>(take(slots, sizeof(name_move))));
    placed_far_.reset(static_cast<name_move*>(take(slots, sizeof(name_move))));
    gathered_entries_.reset(static_cast<name_entry*>(take(slots, sizeof(name_entry))));
    placed_gathered_.reset(static_cast<name_entry*>(take(slots, sizeof(name_entry))));
    tallies_.reset(static_cast<chunk_tally*>(take(chunks, sizeof(chunk_tally))));
    owners_.reset(static_cast<std::uint8_t*>(take(std::size_t{team_.size()} * chunk_, 1)));
    bin_at_.reset(static_cast<index*>(take(chunks * (team_.size() + 1), sizeof(index))));
    samples_.reset(static_cast<index*>(take(chunks * (kSamples + 1), sizeof(index))));
    pending_.reset(static_cast<std::uint64_t*>(std::calloc(slots / 64 + 1, sizeof(std::uint64_t))));
    if (!near_ || !far_ || !binned_ || !placed_far_ || !gathered_entries_ || !placed_gathered_ ||
        !tallies_ || !owners_ || !bin_at_ || !samples_ || !pending_) {
      near_.reset();
      return false;
    }
    return true;
  }

  // The steps of the blocks are phases of items that any member takes
  // (work_phases), with no meeting of the team between them: a member
  // descheduled by other work on the machine holds up the others only while
  // it holds an item.  The notes are a phase of chunks; the member that
  // notes the last one makes the near moves (step 2); the far moves of each
  // range of names and the gathered LMS suffixes of each chunk are the
  // items of step 3; the member that finishes step 3 plans the next block.
  template <bool right_to_left, bool gather_lms>
  void run_scan() noexcept {
    sampled_ = 0;
    if (!plan<right_to_left>()) return;
    far_step_ = false;
    phases_.set_spinning(team_.spins());
    phases_.open(chunks_);
    auto between = [&]() noexcept {
      if (!far_step_) {
        near_moves<right_to_left, gather_lms>();
        far_step_ = true;
        return phases_.open(team_.size() + (gather_lms ? chunks_ : 0));
      }
      far_step_ = false;
      phases_.open(plan<right_to_left>() ? chunks_ : 0);
    };
    auto member = [&](unsigned t) noexcept {
      auto item = [&, t](std::uint32_t k) noexcept {
        if (!far_step_) return note_chunk<right_to_left, gather_lms>(t, k);
        if (k < team_.size()) return far_moves<right_to_left>(k);
        write_gathered(k - team_.size());
      };
      phases_.run(item, between);
    };
    team_.on_every_thread(member);
  }

  // The next block, its near and far names and the threads' ranges of far
  // names; false when the scan is done.
  template <bool right_to_left>
  bool plan() noexcept {
    const name_level& v = *names_;
    const index most = name_block_ > 0 ? name_block_ : 1;
    if (!right_to_left) {
      if (position_ >= v.n) return false;
      lo_ = position_;
      hi_ = v.n - position_ > most ? position_ + most : v.n;
      position_ = hi_;
    } else {
      if (position_ == 0) return false;
      hi_ = position_;
      lo_ = position_ > most ? position_ - most : 0;
      position_ = lo_;
    }
    // The first name whose head is at or beyond hi (whose tail is above lo).
    const index* const pointers = v.bucket;
    const index* const end = pointers + v.k;
    const auto first = static_cast<index>((right_to_left ? std::upper_bound(pointers, end, lo_)
                                                         : std::lower_bound(pointers, end, hi_)) -
                                          pointers);
    const index far_lo = right_to_left ? 0 : first;
    const index far_hi = right_to_left ? first : v.k;
    near_lo_ = right_to_left ? first : 0;
    near_count_names_ = right_to_left ? v.k - first : first;
    // The far moves sampled in the block before, within the far names.
    index* const pool = samples_.get();
    unsigned taken = 0;
    for (index c = 0; c < sampled_; ++c) {
      const index* const mine = samples_.get() + std::size_t{c} * (kSamples + 1);
      for (index r = 0; r < mine[kSamples]; ++r) {
        if (mine[r] - far_lo < far_hi - far_lo) pool[taken++] = mine[r];
      }
    }
    std::sort(pool, pool + taken);
    split_[0] = far_lo;
    for (unsigned t = 1; t < team_.size(); ++t) {
      split_[t] =
          taken > 0
              ? pool[std::uint64_t{taken} * t / team_.size()]
              : far_lo + static_cast<index>(std::uint64_t{far_hi - far_lo} * t / team_.size());
    }
    split_[team_.size()] = far_hi;
    chunks_ = (hi_ - lo_ - 1) / chunk_ + 1;
    sampled_ = chunks_;
    return true;
  }

  // The range of far names that m falls in: the last t with split_[t] <= m.
  unsigned owner_of(index m) const noexcept {
    unsigned owner = 0;
    for (unsigned step = owner_step_; step > 0; step >>= 1) {
      const unsigned probe = owner + step;
      owner = probe < team_.size() && split_[probe] <= m ? probe : owner;
    }
    return owner;
  }

  // Step 1 for chunk c on thread t (whose scratch it uses).
  template <bool right_to_left, bool gather_lms>
  void note_chunk(unsigned t, index c) noexcept {
    const name_level& v = *names_;
    const index from = lo_ + c * chunk_;
    const index to = hi_ - from > chunk_ ? from + chunk_ : hi_;
    name_move* const near = near_.get() + std::size_t{c} * chunk_;
    name_move* const far = far_.get() + std::size_t{t} * chunk_;
    // Counted on the stack: the chunks' counts share cache lines, and other
    // threads note the neighbouring chunks at the same time.
    index bins[thread_group::kMaxThreads + 1];
    std::fill(bins, bins + team_.size() + 1, index{0});
    const index near_lo = near_lo_;
    const index near_names = near_count_names_;
    name_entry* const gathered = gathered_entries_.get() + std::size_t{c} * chunk_;
    index nears = 0;
    index fars = 0;
    index gathers = 0;
    const index lead = to - from > steps::kAhead ? to - steps::kAhead : from;
    std::uint8_t* const owners = owners_.get() + std::size_t{t} * chunk_;
    for (index i = from; i < to; ++i) {
      if (i < lead) steps::prefetch_rule<right_to_left>(v, v.sa[i + steps::kAhead]);
      if (gather_lms && i + steps::kBucketAhead < to) {
        const index ahead = v.sa[i + steps::kBucketAhead];
        if (ahead < v.n) __builtin_prefetch(v.bucket + v.s[ahead]);
      }
      const index j = v.sa[i];
      const index m = move_of<right_to_left, gather_lms>(v, i, j);
      if (m == kNoMove) continue;
      if (gather_lms && m == kGatheredName) {
        // Unless a seed the block overwrites before the scan gets here:
        // seeds are LMS suffixes, whose only move is to be gathered.
        if (i >= v.bucket[v.s[j]]) gathered[gathers++] = {i - lo_, j};
      } else if (m - near_lo < near_names) {
        near[nears++] = {i - lo_, j, m};
      } else {
        const unsigned owner = owner_of(m);
        owners[fars] = static_cast<std::uint8_t>(owner);
        far[fars++] = {i - lo_, j, m};
        ++bins[owner + 1];
      }
    }
    tallies_[c].nears = nears;
    tallies_[c].gathers = gathers;
    // The far moves sorted by owner, in slot order for each.
    for (unsigned o = 0; o < team_.size(); ++o) bins[o + 1] += bins[o];
    std::copy(bins, bins + team_.size() + 1, bin_at_.get() + std::size_t{c} * (team_.size() + 1));
    index* const next = bins;
    name_move* const binned = binned_.get() + std::size_t{c} * chunk_;
    for (index r = 0; r < fars; ++r) binned[next[owners[r]]++] = far[r];
    index* const mine = samples_.get() + std::size_t{c} * (kSamples + 1);
    const index stride = fars / kSamples + 1;
    index sampled = 0;
    for (index r = 0; r < fars; r += stride) mine[sampled++] = far[r].m;
    mine[kSamples] = sampled;
  }

  // Step 2: one member's pass over the near moves and the entries they place
  // inside the block (marked in pending_ until their turn).
  template <bool right_to_left, bool gather_lms>
  void near_moves() noexcept {
    const name_level& v = *names_;
    index* const sa = v.sa;
    index* const bucket = v.bucket;
    std::uint64_t* const pending = pending_.get();
    const index lo = lo_;
    const index count = hi_ - lo_;
    const index near_lo = near_lo_;
    const index near_names = near_count_names_;
    index placed = 0;
    index placed_gathered = 0;
    auto move = [&](index at, index j, index m) noexcept {
      if (gather_lms && m == kGatheredName) {
        placed_gathered_[placed_gathered++] = {at, j};
      } else if (m - near_lo < near_names) {
        const index to = right_to_left ? --bucket[m] : bucket[m]++;
        sa[to] = j - 1;
        if (to - lo < count) {
          pending[(to - lo) / 64] |= std::uint64_t{1} << ((to - lo) % 64);
          steps::prefetch_rule<right_to_left>(v, j - 1);
        }
      } else if (m < v.k) {
        placed_far_[placed++] = {at, j, m};
      }
    };
    auto take_pending = [&](index at) noexcept {
      pending[at / 64] &= ~(std::uint64_t{1} << (at % 64));
      const index j = sa[lo + at];
      const index m = move_of<right_to_left, gather_lms>(v, lo + at, j);
      if (m != kNoMove) move(at, j, m);
    };
    if (!right_to_left) {
      // Slots below `done` are taken.
      index done = 0;
      auto drain = [&](index until) noexcept {
        while (done < until) {
          std::uint64_t word = pending[done / 64] & (~std::uint64_t{0} << (done % 64));
          if (word == 0) {
            done = (done / 64 + 1) * 64;
            continue;
          }
          const index at = (done & ~index{63}) + static_cast<index>(__builtin_ctzll(word));
          if (at >= until) break;
          take_pending(at);
          done = at + 1;
        }
        done = until;
      };
      for (index c = 0; c < chunks_; ++c) {
        const name_move* const mine = near_.get() + std::size_t{c} * chunk_;
        const index nears = tallies_[c].nears;
        for (index r = 0; r < nears; ++r) {
          if (r + kBucketAhead < nears) {
            const index m = mine[r + kBucketAhead].m;
            if (m - near_lo < near_names) __builtin_prefetch(bucket + m);
          }
          drain(mine[r].at);
          move(mine[r].at, mine[r].j, mine[r].m);
          done = mine[r].at + 1;
        }
      }
      drain(count);
    } else {
      // Slots at or above `done` are taken.
      index done = count;
      auto drain = [&](index until) noexcept {
        while (done > until) {
          const index top = done - 1;
          std::uint64_t word = pending[top / 64];
          if (top % 64 != 63) word &= (std::uint64_t{1} << (top % 64 + 1)) - 1;
          if (word == 0) {
            done = top & ~index{63};
            continue;
          }
          const index at = (top & ~index{63}) + static_cast<index>(63 - __builtin_clzll(word));
          if (at < until) break;
          take_pending(at);
          done = at;
        }
        done = until;
      };
      for (index c = chunks_; c-- > 0;) {
        const name_move* const mine = near_.get() + std::size_t{c} * chunk_;
        const index nears = tallies_[c].nears;
        for (index r = nears; r-- > 0;) {
          if (r >= kBucketAhead) {
            const index m = mine[r - kBucketAhead].m;
            if (m - near_lo < near_names) __builtin_prefetch(bucket + m);
          }
          drain(mine[r].at + 1);
          move(mine[r].at, mine[r].j, mine[r].m);
          done = mine[r].at;
        }
      }
      drain(0);
    }
    placed_far_count_ = placed;
    if (gather_lms) number_gathered(placed_gathered);
  }

  // Where the LMS suffixes gathered in the block go (the right-to-left scan
  // gathers them in slot order from the top down, to the top of sa, into
  // slots it has passed): each chunk's first goes after all those of the
  // chunks above it, noted or placed by step 2 (which lists them from the
  // top down).
  void number_gathered(index placed) noexcept {
    index total = gathered_;
    index d = 0;
    for (index c = chunks_; c-- > 0;) {
      chunk_tally& tally = tallies_[c];
      tally.first_gathered = total;
      tally.placed_from = d;
      while (d < placed && placed_gathered_[d].at >= c * chunk_) ++d;
      tally.placed_to = d;
      total += tally.gathers + (d - tally.placed_from);
    }
    gathered_ = total;
  }

  // Step 3's other half, on any thread: the gathered LMS suffixes of chunk
  // c, those noted merged with those step 2 placed.
  void write_gathered(index c) noexcept {
    index* const sa = names_->sa;
    const index top = names_->n - 1;
    const name_entry* const noted = gathered_entries_.get() + std::size_t{c} * chunk_;
    const chunk_tally& tally = tallies_[c];
    index k = tally.gathers;
    index d = tally.placed_from;
    const index d_end = tally.placed_to;
    index rank = tally.first_gathered;
    while (k > 0 || d < d_end) {
      const bool noted_next = d == d_end || (k > 0 && noted[k - 1].at > placed_gathered_[d].at);
      sa[top - rank++] = noted_next ? noted[--k].j : placed_gathered_[d++].j;
    }
  }

  // Step 3 for range t of names: the moves noted for it, merged in slot
  // order with those of the entries step 2 placed.
  template <bool right_to_left>
  void far_moves(unsigned t) noexcept {
    const name_level& v = *names_;
    index* const sa = v.sa;
    index* const bucket = v.bucket;
    const index first = split_[t];
    const index names = split_[t + 1] - first;
    if (names == 0) return;
    const name_move* const placed = placed_far_.get();
    const index placed_count = placed_far_count_;
    index p = 0;
    auto next_placed = [&]() noexcept {
      while (p < placed_count && placed[p].m - first >= names) ++p;
    };
    auto move = [&](const name_move& e) noexcept {
      const index to = right_to_left ? --bucket[e.m] : bucket[e.m]++;
      sa[to] = e.j - 1;
    };
    next_placed();
    for (index step = 0; step < chunks_; ++step) {
      const index c = right_to_left ? chunks_ - 1 - step : step;
      const index* const bins = bin_at_.get() + std::size_t{c} * (team_.size() + 1);
      const name_move* const mine = binned_.get() + std::size_t{c} * chunk_ + bins[t];
      const index count = bins[t + 1] - bins[t];
      for (index q = 0; q < count; ++q) {
        const index r = right_to_left ? count - 1 - q : q;
        if (q + kBucketAhead < count) {
          __builtin_prefetch(bucket + mine[right_to_left ? r - kBucketAhead : r + kBucketAhead].m);
        }
        const name_move& e = mine[r];
        while (p < placed_count && (right_to_left ? placed[p].at > e.at : placed[p].at < e.at)) {
          move(placed[p++]);
          next_placed();
        }
        move(e);
      }
    }
    while (p < placed_count) {
      move(placed[p++]);
      next_placed();
    }
  }

  template <bool right_to_left, bool gather_lms>
  static index move_of(const name_level& v, index slot, index j) noexcept {
    index c0;
    if (!right_to_left) return steps::l_rule(v.s, v.n, j, &c0) ? c0 : kNoMove;
    const steps::s_action action = steps::s_rule<gather_lms>(v, v.bucket, slot, j, &c0);
    if (action == steps::s_action::place) return c0;
    return gather_lms && action == steps::s_action::gather ? kGatheredName : kNoMove;
  }

  // How far ahead the passes over moves fetch the bucket pointers.
  static constexpr index kBucketAhead = 32;

  // Tags of the moves: a bucket (a name), or one of these.
  static constexpr index kNoMove = ~index{0};
  static constexpr index kGatheredName = ~index{0} - 1;

  team& team_;
  const sort_layout& layout_;
  shared_steps& steps_;
  // The scans of names: per chunk its near moves, its far ones sorted by
  // owner (where each owner's start: bin_at_, size_ + 1 per chunk), its LMS
  // suffixes to gather, its tally and its sample of far names; per thread
  // the far moves of the chunk it notes, unsorted, and their owners; step
  // 2's far moves and gathered LMS suffixes, the slots it filled that are
  // yet to be taken.
  std::unique_ptr<name_move[], heap_freer> near_;
  std::unique_ptr<name_move[], heap_freer> binned_;
  std::unique_ptr<name_entry[], heap_freer> gathered_entries_;
  std::unique_ptr<chunk_tally[], heap_freer> tallies_;
  std::unique_ptr<name_move[], heap_freer> far_;
  std::unique_ptr<std::uint8_t[], heap_freer> owners_;
  std::unique_ptr<name_move[], heap_freer> placed_far_;
  std::unique_ptr<name_entry[], heap_freer> placed_gathered_;
  std::unique_ptr<index[], heap_freer> bin_at_;
  std::unique_ptr<index[], heap_freer> samples_;
  std::unique_ptr<std::uint64_t[], heap_freer> pending_;
  const name_level* names_ = nullptr;
  // The scan in progress: where it stands, the block.
  index position_ = 0;
  index gathered_ = 0;
  index lo_ = 0;
  index hi_ = 0;
  // A scan of names: the block's near names, the ranges of far
  // names (range t is split_[t] .. split_[t+1]-1), the threads whose
  // samples of the block before are in samples_, the far moves of the
  // entries placed by step 2.
  index near_lo_ = 0;
  index near_count_names_ = 0;
  index split_[thread_group::kMaxThreads + 1] = {};
  index sampled_ = 0;  // chunks of the block before with samples
  index chunk_ = 1;
  index name_block_ = 0;  // the most slots in a block
  index chunks_ = 0;
  work_phases phases_;
  bool far_step_ = false;    // the phase open: the notes, or step 3
  unsigned owner_step_ = 1;  // the largest power of 2 below size_ (1 if none)
  index placed_far_count_ = 0;
};

}  // namespace packdiff::team_sort

#endif  // PACKDIFF_PARALLEL_DIFF_SORT_NAME_INDUCTION_H
