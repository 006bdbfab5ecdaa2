// The induction scans of the byte level on the team, in blocks.
//
// Blocks of an induction scan at the byte level.  The left-to-right scan reads slot i and may
// write the entry it induces at the head of a bucket; every such head lies
// beyond i.  Take a block of slots [lo, hi) such that no bucket that still
// has slots to fill has its head inside the block (a full bucket is never
// written again).  Then nothing the block induces lands inside it: every
// entry of the block is final when the block starts, and the block's writes
// go to heads at or beyond hi.  So the threads can read chunks of the
// block at once (the slow part: a byte of the text at a random place per
// slot), note where each entry goes and how many go to each bucket, and then
// write in parallel: chunk k's entries for bucket c follow those of chunks
// 0 .. k-1, which is the order the single scan writes them in.  The
// right-to-left scans are the mirror image (tails below the block), and the
// LMS suffixes the first of them gathers are counted like one more bucket.
// The S-type test of the byte level (slot >= tail of the entry's bucket)
// gives the same answer with the block's starting tails: no tail moves
// inside the block.  Where the nearest live head is too close for a block
// worth the synchronisation (runs of one byte), one member scans a stretch
// alone and looks again.
#ifndef PACKDIFF_PARALLEL_DIFF_SORT_BYTE_INDUCTION_H
#define PACKDIFF_PARALLEL_DIFF_SORT_BYTE_INDUCTION_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/owners.h"
#include "parallel/diff/parallel_sort.h"
#include "parallel/diff/sort_shared_steps.h"
#include "parallel/diff/sort_team.h"
#include "parallel/threads/work_phases.h"

namespace packdiff::team_sort {

class byte_induction {
 public:
  byte_induction(team& members, const sort_layout& layout, shared_steps& steps) noexcept
      : team_(members), layout_(layout), steps_(steps) {}

  // The blocks' work space for a team of up to threads; false when the heap
  // refuses it.
  bool reserve(unsigned threads) noexcept {
    const std::size_t slots = std::size_t{threads} * layout_.block_per_thread;
    values_.reset(static_cast<index*>(std::malloc(slots * sizeof(index))));
    tags_.reset(static_cast<std::uint16_t*>(std::malloc(slots * sizeof(std::uint16_t))));
    chunk_counts_.reset(static_cast<thread_counts*>(
        std::aligned_alloc(64, kChunksPerThread * threads * sizeof(thread_counts))));
    return values_ && tags_ && chunk_counts_;
  }

  // The byte level's types, and with them where each bucket's L-type and
  // S-type parts end (a bucket whose head or tail reached that end is full),
  // for both of the level's inductions.  v.counts holds the byte counts.
  void classify(const byte_level& v) noexcept {
    auto classify_share = [&](unsigned t) noexcept {
      index from, to;
      steps_.classify_range(v, t, &from, &to);
      index* const mine = team_.counts(t).of;
      std::memset(mine, 0, 256 * sizeof(index));
      const steps::type_bits<index> types = v.types();
      for (index i = from; i < to; ++i) mine[v.s[i]] += types.is_s(i) ? 0u : 1u;
    };
    team_.on_every_thread(classify_share);
    index l_types[256];
    team_.sum_counts(l_types, 256);
    index at = 0;
    for (unsigned c = 0; c < 256; ++c) {
      l_end_[c] = at + l_types[c];
      at += v.counts[c];
      s_begin_[c] = l_end_[c];
    }
  }

  template <bool gather_lms>
  index induce(const byte_level& v) noexcept {
    v_ = &v;
    steps::find_buckets(v, false);
    v.sa[v.bucket[v.s[v.n - 1]]++] = v.n - 1;
    std::memcpy(base_[0], v.bucket, 256 * sizeof(index));
    base_[0][kGathered] = 0;
    position_ = 0;
    run_scan<false, false>();

    steps::find_buckets(v, true);
    std::memcpy(base_[0], v.bucket, 256 * sizeof(index));
    base_[0][kGathered] = 0;
    position_ = v.n;
    run_scan<true, gather_lms>();
    std::memcpy(v.bucket, base_[last_], 256 * sizeof(index));
    return base_[last_][kGathered];
  }

 private:
  // A block: its slots, its chunks' length and number; more is false when
  // the scan is done.
  struct block_plan {
    index lo = 0;
    index hi = 0;
    index chunk = 0;
    index chunks = 0;
    bool more = false;
  };

  // The block at position_ with the pointers `bucket`, if one is worth the
  // team (and then position_ moves past it); false when there is none or
  // the scan is done (*done).
  template <bool right_to_left>
  bool find_block(const index* bucket, block_plan* b, bool* done) noexcept {
    const byte_level& v = *v_;
    const index most = static_cast<index>(
        std::min<std::uint64_t>(std::uint64_t{team_.size()} * layout_.block_per_thread, kEmpty));
    const std::uint64_t least = std::uint64_t{team_.size()} * layout_.min_block_per_thread;
    *done = right_to_left ? position_ == 0 : position_ >= v.n;
    if (*done) return false;
    if (!right_to_left) {
      index limit = v.n;
      for (unsigned c = 0; c < 256; ++c) {
        const index head = bucket[c];
        if (head > position_ && head < l_end_[c] && head < limit) limit = head;
      }
      const index hi = v.n - position_ > most ? position_ + most : v.n;
      b->lo = position_;
      b->hi = hi < limit ? hi : limit;
    } else {
      index limit = 0;
      for (unsigned c = 0; c < 256; ++c) {
        const index tail = bucket[c];
        if (tail < position_ && tail > s_begin_[c] && tail > limit) limit = tail;
      }
      const index lo = position_ > most ? position_ - most : 0;
      b->lo = lo > limit ? lo : limit;
      b->hi = position_;
    }
    if (b->hi - b->lo < least) return false;
    position_ = right_to_left ? b->lo : b->hi;
    // Rounded up without overflow: a span may come near 2^32.
    const auto parts = [](index span, index part) noexcept {
      return span / part + (span % part != 0 ? 1 : 0);
    };
    const index span = b->hi - b->lo;
    b->chunk = parts(span, kChunksPerThread * team_.size());
    b->chunks = b->chunk > 0 ? parts(span, b->chunk) : 0;
    return true;
  }

  // Thread 0 picks the next block, scanning alone where none is worth it;
  // false when the scan is done.
  template <bool right_to_left, bool gather_lms>
  bool plan(index* bucket, block_plan* b) noexcept {
    const byte_level& v = *v_;
    for (;;) {
      bool done;
      if (find_block<right_to_left>(bucket, b, &done)) return true;
      if (done) return false;
      if (!right_to_left) {
        const index to =
            v.n - position_ > layout_.serial_run ? position_ + layout_.serial_run : v.n;
        steps::l_scan(v, bucket, position_, to);
        position_ = to;
      } else {
        const index to = position_ > layout_.serial_run ? position_ - layout_.serial_run : 0;
        steps::s_scan<gather_lms>(v, bucket, position_, to, &bucket[kGathered]);
        position_ = to;
      }
    }
  }

  // A block is noted and written in chunks, in scan order (a right-to-left
  // block's first chunk is its top), taken by whichever member is free: the
  // notes cost unevenly (the text read at each slot is in the cache or not),
  // and equal shares left most of the team waiting for the slowest.  So is
  // each phase of the scan: the notes of a block, then its writes, each a
  // phase of items that any member takes (work_phases), with no meeting of
  // the team between them, so a member descheduled by other work on the
  // machine holds up the others only while it holds a chunk.  Chunk k's
  // entries for bucket c follow those of chunks 0 .. k-1, so its writer
  // adds up their counts itself; the first item of the writes moves the
  // pointers past the block (into the other of two sets: the writers read
  // the block's) and looks for the next block.  The member that finishes
  // the writes scans alone where the next block is not worth the team.
  template <bool right_to_left, bool gather_lms>
  void run_scan() noexcept {
    set_ = 0;
    blocks_[0].more = plan<right_to_left, gather_lms>(base_[0], &blocks_[0]);
    last_ = 0;
    if (!blocks_[0].more) return;
    writing_ = false;
    phases_.set_spinning(team_.spins());
    phases_.open(blocks_[0].chunks);
    auto item = [&](std::uint32_t k) noexcept {
      const unsigned p = set_;
      const block_plan& b = blocks_[p];
      if (!writing_) {
        index from, to;
        chunk_range<right_to_left>(b, k, &from, &to);
        return note_block<right_to_left, gather_lms>(b, base_[p], k, from, to);
      }
      if (k == 0) return plan_next<right_to_left>(p);
      write_chunk<right_to_left, gather_lms>(b, base_[p], k - 1);
    };
    auto between = [&]() noexcept {
      if (!writing_) {
        writing_ = true;
        return phases_.open(blocks_[set_].chunks + 1);
      }
      writing_ = false;
      set_ ^= 1;
      block_plan& b = blocks_[set_];
      if (next_alone_) b.more = plan<right_to_left, gather_lms>(base_[set_], &b);
      if (b.more) return phases_.open(b.chunks);
      last_ = set_;
      phases_.open(0);
    };
    auto member = [&](unsigned) noexcept { phases_.run(item, between); };
    team_.on_every_thread(member);
  }

  // The pointers past the block in set p, into the other set, and the
  // block after it there; whether the scan goes on alone first.
  template <bool right_to_left>
  void plan_next(unsigned p) noexcept {
    const block_plan& b = blocks_[p];
    index* const next = base_[p ^ 1];
    std::memcpy(next, base_[p], sizeof base_[p]);
    for (index k = 0; k < b.chunks; ++k) add_counts<right_to_left>(next, chunk_counts_[k].of);
    bool done;
    blocks_[p ^ 1].more = find_block<right_to_left>(next, &blocks_[p ^ 1], &done);
    next_alone_ = !blocks_[p ^ 1].more && !done;
  }

  // Pointers past a chunk's entries: heads up, tails down, and the count
  // of the gathered LMS suffixes up (a chunk that gathers none counted 0).
  template <bool right_to_left>
  static void add_counts(index* pointers, const index* counted) noexcept {
    for (unsigned c = 0; c < 256; ++c) {
      pointers[c] = right_to_left ? pointers[c] - counted[c] : pointers[c] + counted[c];
    }
    pointers[kGathered] += counted[kGathered];
  }

  template <bool right_to_left>
  static void chunk_range(const block_plan& b, index k, index* from, index* to) noexcept {
    const index near = k * b.chunk;
    const index far = b.hi - b.lo - near > b.chunk ? near + b.chunk : b.hi - b.lo;
    *from = right_to_left ? b.hi - far : b.lo + near;
    *to = right_to_left ? b.hi - near : b.lo + far;
  }

  // Where each entry of slots from .. to-1 (chunk k) goes, and how many go
  // to each bucket (and to the gathered LMS suffixes); bucket[] holds the
  // pointers as the block starts.
  template <bool right_to_left, bool gather_lms>
  void note_block(const block_plan& b, const index* bucket, index k, index from,
                  index to) noexcept {
    const byte_level& v = *v_;
    index* const mine = chunk_counts_[k].of;
    std::memset(mine, 0, sizeof chunk_counts_[k].of);
    index* const values = values_.get() + (from - b.lo);
    std::uint16_t* const tags = tags_.get() + (from - b.lo);
    const index lead = to - from > steps::kAhead ? to - steps::kAhead : from;
    for (index i = from; i < to; ++i) {
      if (i < lead) steps::prefetch_before(v.s, v.n, v.sa[i + steps::kAhead]);
      const index j = v.sa[i];
      std::uint8_t c0;
      index value = kEmpty;
      if (!right_to_left) {
        if (steps::l_rule(v.s, v.n, j, &c0)) {
          value = j - 1;
          tags[i - from] = c0;
          ++mine[c0];
        }
      } else {
        const steps::s_action action = steps::s_rule<gather_lms>(v, bucket, i, j, &c0);
        if (action == steps::s_action::place) {
          value = j - 1;
          tags[i - from] = c0;
          ++mine[c0];
        } else if (gather_lms && action == steps::s_action::gather) {
          value = j;
          tags[i - from] = kGathered;
          ++mine[kGathered];
        }
      }
      values[i - from] = value;
    }
  }

  // The writes of chunk k: its entries for a bucket start where those of
  // the chunks before it in the block end.
  template <bool right_to_left, bool gather_lms>
  void write_chunk(const block_plan& b, const index* bucket, index k) noexcept {
    index next[257];
    std::memcpy(next, bucket, sizeof next);
    for (index before = 0; before < k; ++before) {
      add_counts<right_to_left>(next, chunk_counts_[before].of);
    }
    index from, to;
    chunk_range<right_to_left>(b, k, &from, &to);
    write_block<right_to_left, gather_lms>(b, next, from, to);
  }

  // Writes the noted entries of slots from .. to-1 in the single scan's
  // order, from where its entries start (next[]).
  template <bool right_to_left, bool gather_lms>
  void write_block(const block_plan& b, index* next, index from, index to) noexcept {
    const byte_level& v = *v_;
    const index* const values = values_.get() + (from - b.lo);
    const std::uint16_t* const tags = tags_.get() + (from - b.lo);
    if (!right_to_left) {
      for (index i = from; i < to; ++i) {
        const index value = values[i - from];
        if (value != kEmpty) v.sa[next[tags[i - from]]++] = value;
      }
      return;
    }
    for (index i = to; i-- > from;) {
      const index value = values[i - from];
      if (value == kEmpty) continue;
      const std::uint16_t tag = tags[i - from];
      if (gather_lms && tag == kGathered) {
        v.sa[v.n - 1 - next[kGathered]++] = value;
      } else {
        v.sa[--next[tag]] = value;
      }
    }
  }
  static constexpr std::uint16_t kGathered = 256;  // tag of an LMS suffix moved to the top

  team& team_;
  const sort_layout& layout_;
  shared_steps& steps_;
  std::unique_ptr<index[], heap_freer> values_;
  std::unique_ptr<std::uint16_t[], heap_freer> tags_;
  // The byte level's blocks: each chunk's counts, the next chunk to note
  // and to write.
  static constexpr unsigned kChunksPerThread = 4;
  std::unique_ptr<thread_counts[], heap_freer> chunk_counts_;
  work_phases phases_;
  const byte_level* v_ = nullptr;
  // The scan in progress: two sets of its bucket pointers (with the count
  // of LMS suffixes gathered last) and two blocks, the one that runs and
  // the one after it; where it stands; the set of the block that runs, and
  // whether its notes or its writes; the set that holds the pointers at
  // its end; whether the scan goes on alone before the next block.
  alignas(64) index base_[2][257];
  block_plan blocks_[2];
  index l_end_[256];
  index s_begin_[256];
  index position_ = 0;
  unsigned set_ = 0;
  bool writing_ = false;
  unsigned last_ = 0;
  bool next_alone_ = false;
};

}  // namespace packdiff::team_sort

#endif  // PACKDIFF_PARALLEL_DIFF_SORT_BYTE_INDUCTION_H
