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
// worth the synchronisation (runs of one byte), the calling thread scans a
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
    std::memcpy(bucket_, v.bucket, sizeof bucket_);
    position_ = 0;
    auto l_scan = [&](unsigned t) noexcept { run_blocks<false, false>(t); };
    team_.on_every_thread(l_scan);

    steps::find_buckets(v, true);
    std::memcpy(bucket_, v.bucket, sizeof bucket_);
    position_ = v.n;
    gathered_ = 0;
    auto s_scan = [&](unsigned t) noexcept { run_blocks<true, gather_lms>(t); };
    team_.on_every_thread(s_scan);
    std::memcpy(v.bucket, bucket_, sizeof bucket_);
    return gathered_;
  }

 private:
  // Thread 0 picks the next block, scanning alone where none is worth it;
  // false when the scan is done.
  template <bool right_to_left, bool gather_lms>
  bool plan() noexcept {
    const byte_level& v = *v_;
    const index most = static_cast<index>(
        std::min<std::uint64_t>(std::uint64_t{team_.size()} * layout_.block_per_thread, kEmpty));
    const std::uint64_t least = std::uint64_t{team_.size()} * layout_.min_block_per_thread;
    for (;;) {
      if (!right_to_left) {
        if (position_ >= v.n) return false;
        index limit = v.n;
        for (unsigned c = 0; c < 256; ++c) {
          const index head = bucket_[c];
          if (head > position_ && head < l_end_[c] && head < limit) limit = head;
        }
        const index hi = v.n - position_ > most ? position_ + most : v.n;
        lo_ = position_;
        hi_ = hi < limit ? hi : limit;
        if (hi_ - lo_ >= least) {
          position_ = hi_;
          return true;
        }
        const index to =
            v.n - position_ > layout_.serial_run ? position_ + layout_.serial_run : v.n;
        steps::l_scan(v, bucket_, position_, to);
        position_ = to;
      } else {
        if (position_ == 0) return false;
        index limit = 0;
        for (unsigned c = 0; c < 256; ++c) {
          const index tail = bucket_[c];
          if (tail < position_ && tail > s_begin_[c] && tail > limit) limit = tail;
        }
        const index lo = position_ > most ? position_ - most : 0;
        lo_ = lo > limit ? lo : limit;
        hi_ = position_;
        if (hi_ - lo_ >= least) {
          position_ = lo_;
          return true;
        }
        const index to = position_ > layout_.serial_run ? position_ - layout_.serial_run : 0;
        steps::s_scan<gather_lms>(v, bucket_, position_, to, &gathered_);
        position_ = to;
      }
    }
  }

  // A block is noted and written in chunks, in scan order (a right-to-left
  // block's first chunk is its top), taken by whichever thread is free: the
  // notes cost unevenly (the text read at each slot is in the cache or not),
  // and equal shares left most of the team waiting for the slowest.  Between
  // the two, each thread turns the counts of its share of the buckets into
  // where each chunk's entries start (chunk k's entries for bucket c follow
  // those of chunks 0 .. k-1) and moves those buckets' heads or tails past
  // the block.
  template <bool right_to_left, bool gather_lms>
  void run_blocks(unsigned t) noexcept {
    for (;;) {
      if (t == 0) {
        more_ = plan<right_to_left, gather_lms>();
        // Rounded up without overflow: a span may come near 2^32.
        const auto parts = [](index span, index part) noexcept {
          return span / part + (span % part != 0 ? 1 : 0);
        };
        const index span = hi_ - lo_;
        byte_chunk_ = parts(span, kChunksPerThread * team_.size());
        byte_chunks_ = byte_chunk_ > 0 ? parts(span, byte_chunk_) : 0;
        next_note_.store(0, std::memory_order_relaxed);
        next_write_.store(0, std::memory_order_relaxed);
      }
      team_.sync();
      if (!more_) return;
      for (index k; (k = next_note_.fetch_add(1, std::memory_order_relaxed)) < byte_chunks_;) {
        index from, to;
        byte_chunk_range<right_to_left>(k, &from, &to);
        note_block<right_to_left, gather_lms>(k, from, to);
      }
      team_.sync();
      index first, end;
      team_.share(t, 0, gather_lms ? 257 : 256, &first, &end);
      for (index c = first; c < end; ++c) {
        index at = c == kGathered ? gathered_ : bucket_[c];
        for (index k = 0; k < byte_chunks_; ++k) {
          index& count = chunk_counts_[k].of[c];
          const index counted = count;
          count = at;
          at = right_to_left && c != kGathered ? at - counted : at + counted;
        }
        if (c == kGathered) {
          gathered_ = at;
        } else {
          bucket_[c] = at;
        }
      }
      team_.sync();
      for (index k; (k = next_write_.fetch_add(1, std::memory_order_relaxed)) < byte_chunks_;) {
        index from, to;
        byte_chunk_range<right_to_left>(k, &from, &to);
        write_block<right_to_left, gather_lms>(k, from, to);
      }
      team_.sync();
    }
  }

  template <bool right_to_left>
  void byte_chunk_range(index k, index* from, index* to) const noexcept {
    const index near = k * byte_chunk_;
    const index far = hi_ - lo_ - near > byte_chunk_ ? near + byte_chunk_ : hi_ - lo_;
    *from = right_to_left ? hi_ - far : lo_ + near;
    *to = right_to_left ? hi_ - near : lo_ + far;
  }

  // Where each entry of slots from .. to-1 (chunk k) goes, and how many go
  // to each bucket (and to the gathered LMS suffixes).
  template <bool right_to_left, bool gather_lms>
  void note_block(index k, index from, index to) noexcept {
    const byte_level& v = *v_;
    index* const mine = chunk_counts_[k].of;
    std::memset(mine, 0, sizeof chunk_counts_[k].of);
    index* const values = values_.get() + (from - lo_);
    std::uint16_t* const tags = tags_.get() + (from - lo_);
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
        const steps::s_action action = steps::s_rule<gather_lms>(v, bucket_, i, j, &c0);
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

  // Writes the noted entries of slots from .. to-1 (chunk k) in the single
  // scan's order, from where its entries start.
  template <bool right_to_left, bool gather_lms>
  void write_block(index k, index from, index to) noexcept {
    const byte_level& v = *v_;
    index next[257];
    std::memcpy(next, chunk_counts_[k].of, sizeof next);
    const index* const values = values_.get() + (from - lo_);
    const std::uint16_t* const tags = tags_.get() + (from - lo_);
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
  // The byte level's blocks: each chunk's counts, the chunks' length and
  // number, the next chunk to note and to write.
  static constexpr unsigned kChunksPerThread = 4;
  std::unique_ptr<thread_counts[], heap_freer> chunk_counts_;
  index byte_chunk_ = 0;
  index byte_chunks_ = 0;
  std::atomic<index> next_note_{0};
  std::atomic<index> next_write_{0};
  const byte_level* v_ = nullptr;
  // The scan in progress: its bucket pointers, where it stands, the block.
  index bucket_[256];
  index l_end_[256];
  index s_begin_[256];
  index position_ = 0;
  index gathered_ = 0;
  index lo_ = 0;
  index hi_ = 0;
  bool more_ = false;
};

}  // namespace packdiff::team_sort

#endif  // PACKDIFF_PARALLEL_DIFF_SORT_BYTE_INDUCTION_H
