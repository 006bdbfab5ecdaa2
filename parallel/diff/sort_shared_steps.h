// The passes of the parallel suffix sort that are cut into a share of the
// level per thread: each runs the serial step it is named after, with the
// same result, on the team.
#ifndef PACKDIFF_PARALLEL_DIFF_SORT_SHARED_STEPS_H
#define PACKDIFF_PARALLEL_DIFF_SORT_SHARED_STEPS_H

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/owners.h"
#include "parallel/diff/parallel_sort.h"
#include "parallel/diff/sort_name_counts.h"
#include "parallel/diff/sort_team.h"

namespace packdiff::team_sort {

class shared_steps {
 public:
  shared_steps(team& members, const sort_layout& layout, name_counts& kept) noexcept
      : team_(members), layout_(layout), kept_(kept) {}

  // The byte counts of s[0 .. n-1], each thread those of its share.
  void count(const std::uint8_t* s, index n, index* counts) noexcept {
    auto count_share = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, n, &from, &to);
      index* const mine = team_.counts(t).of;
      std::memset(mine, 0, 256 * sizeof(index));
      for (index i = from; i < to; ++i) ++mine[s[i]];
    };
    team_.on_every_thread(count_share);
    team_.sum_counts(counts, 256);
  }

  // Every slot empty, then the LMS suffixes at their bucket ends.  At the
  // byte level each thread places those of its share of positions, below
  // the ones of the shares before it (per-thread counts, as in the scans).
  template <typename C>
  void seed_lms_suffixes(const steps::level<C, index>& v, index empty) noexcept {
    const steps::type_bits<index> types = v.types();
    auto fill = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, v.n, &from, &to);
      for (index i = from; i < to; ++i) v.sa[i] = empty;
      if constexpr (sizeof(C) == 1) count_lms_bytes(v, t);
    };
    team_.on_every_thread(fill);
    find_buckets(v, true);
    if constexpr (sizeof(C) != 1) {
      // The order of the seeds within a bucket is free: the first induction
      // sorts the LMS substrings whatever it is (equal ones in some order,
      // which the names do not see: they are given in sorted order, by
      // position).  Where the names are few enough, each thread counts its
      // seeds per name and takes its slots below those of the threads
      // before it; otherwise each takes its slots from the shared tails,
      // whose cache lines then travel between the threads.
      if (seed_counted(v)) return;
      auto place = [&](unsigned t) noexcept {
        index first, end;
        team_.word_share(t, v.n, &first, &end);
        types.for_each_lms_in(first, end, [&](index i) noexcept {
          const index tail =
              std::atomic_ref<index>(v.bucket[v.s[i]]).fetch_sub(1, std::memory_order_relaxed);
          v.sa[tail - 1] = i;
        });
      };
      team_.on_every_thread(place);
    } else {
      auto place = [&](unsigned t) noexcept {
        index next[256];
        for (unsigned c = 0; c < 256; ++c) next[c] = v.bucket[c] - team_.counts_before(t, c);
        index first, end;
        team_.word_share(t, v.n, &first, &end);
        types.for_each_lms_in(first, end, [&](index i) noexcept { v.sa[--next[v.s[i]]] = i; });
      };
      team_.on_every_thread(place);
    }
  }

  // The names' seeds placed with per-thread counts (see seed_lms_suffixes), when
  // the counts take no more room than the level's suffix array; false,
  // with nothing placed, otherwise.
  template <typename C>
  bool seed_counted(const steps::level<C, index>& v) noexcept {
    if (std::uint64_t{v.k} * team_.size() > v.n) return false;
    const std::unique_ptr<index[], heap_freer> counts{
        static_cast<index*>(std::calloc(std::size_t{v.k} * team_.size(), sizeof(index)))};
    if (!counts) return false;
    const steps::type_bits<index> types = v.types();
    auto count = [&](unsigned t) noexcept {
      index* const mine = counts.get() + std::size_t{t} * v.k;
      index first, end;
      team_.word_share(t, v.n, &first, &end);
      types.for_each_lms_in(first, end, [&](index i) noexcept { ++mine[v.s[i]]; });
    };
    team_.on_every_thread(count);
    // Each thread's count becomes the top of its slots in the bucket.
    auto tops = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, v.k, &from, &to);
      for (index c = from; c < to; ++c) {
        index tail = v.bucket[c];
        for (unsigned u = 0; u < team_.size(); ++u) {
          index& mine = counts[std::size_t{u} * v.k + c];
          const index seeds = mine;
          mine = tail;
          tail -= seeds;
        }
        v.bucket[c] = tail;
      }
    };
    team_.on_every_thread(tops);
    auto place = [&](unsigned t) noexcept {
      index* const next = counts.get() + std::size_t{t} * v.k;
      index first, end;
      team_.word_share(t, v.n, &first, &end);
      types.for_each_lms_in(first, end, [&](index i) noexcept { v.sa[--next[v.s[i]]] = i; });
    };
    team_.on_every_thread(place);
    return true;
  }

  // sa[lo .. hi-1] = empty, shared out.
  void fill_empty(index* sa, index lo, index hi, index empty) noexcept {
    auto fill = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, lo, hi, &from, &to);
      std::fill(sa + from, sa + to, empty);
    };
    team_.on_every_thread(fill);
  }

  // lay_out_names with its copy, fill and lengths shared out.
  template <typename C>
  void lay_out_names(const steps::level<C, index>& v, index n1, index empty) noexcept {
    // The copy reads the top of sa, which the fill then clears.
    auto copy = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, n1, &from, &to);
      std::memcpy(v.sa + from, v.sa + (v.n - n1) + from, std::size_t{to - from} * sizeof(index));
    };
    team_.on_every_thread(copy);
    fill_empty(v.sa, n1, v.n, empty);
    auto lengths = [&](unsigned t) noexcept {
      index first, end;
      team_.word_share(t, v.n, &first, &end);
      steps::set_lms_lengths(v, n1, first, end);
    };
    team_.on_every_thread(lengths);
  }

  // Naming in two passes over shares of the sorted LMS substrings: first
  // whether each differs from the one before it (a bit each; shares cut at
  // multiples of 64 share no word), then the names, each share starting
  // from the count of new names in the shares before it.  Comparing with
  // the one before gives the single loop's names: equal substrings are
  // neighbours once sorted.  As the single loop, it leaves each name's head
  // in sa[name] and counts the unique substrings (a fresh bit followed by
  // another, or the last).
  template <typename C>
  index name_lms_substrings(const steps::level<C, index>& v, index n1, index empty,
                            index* unique) noexcept {
    lay_out_names(v, n1, empty);
    const std::size_t words = (std::size_t{n1} + 63) / 64;
    const std::unique_ptr<std::uint64_t[], heap_freer> fresh{
        static_cast<std::uint64_t*>(std::calloc(words + 1, sizeof(std::uint64_t)))};
    if (!fresh) return steps::name_lms_substrings_laid_out(v, n1, empty, unique);
    index* const sa = v.sa;
    auto bit_share = [&](unsigned t, index* from, index* to) noexcept {
      team_.share(t, 0, n1, from, to);
      *from &= ~index{63};
      *to = t + 1 == team_.size() ? n1 : *to & ~index{63};
    };
    // The compares cost unevenly (the first share of a text holds its runs
    // of spaces, long to compare), so each share is cut into pieces, and
    // thread t compares pieces t, t + team_.size(), ...: every share's pieces are
    // spread over the team.  Pieces start at multiples of 64 too.
    constexpr unsigned kPieces = 8;
    index piece_counts[thread_group::kMaxThreads * kPieces];
    auto mark = [&](unsigned t) noexcept {
      for (unsigned p = t; p < team_.size() * kPieces; p += team_.size()) {
        index share_from, share_to;
        bit_share(p / kPieces, &share_from, &share_to);
        const std::uint64_t span = share_to - share_from;
        const unsigned q = p % kPieces;
        const index from = share_from + (static_cast<index>(span * q / kPieces) & ~index{63});
        const index to =
            q + 1 == kPieces
                ? share_to
                : share_from + (static_cast<index>(span * (q + 1) / kPieces) & ~index{63});
        index count = 0;
        // The one before the piece's first; after that, the one just read.
        index previous = from > 0 ? sa[from - 1] : 0;
        index previous_length = from > 0 ? sa[n1 + previous / 2] : 0;
        for (index i = from; i < to; ++i) {
          if (i + steps::kAhead < to) {
            const index ahead = sa[i + steps::kAhead];
            __builtin_prefetch(sa + n1 + ahead / 2);
            __builtin_prefetch(v.s + ahead);
          }
          const index pos = sa[i];
          const index length = sa[n1 + pos / 2];
          const bool differs =
              i == 0 || !steps::same_lms_substring(v, pos, length, previous, previous_length);
          fresh[i / 64] |= std::uint64_t{differs} << (i % 64);
          count += differs ? 1u : 0u;
          previous = pos;
          previous_length = length;
        }
        piece_counts[p] = count;
      }
    };
    team_.on_every_thread(mark);
    for (unsigned t = 0; t < team_.size(); ++t) {
      index count = 0;
      for (unsigned q = 0; q < kPieces; ++q) count += piece_counts[t * kPieces + q];
      team_.counts(t).of[0] = count;
    }
    const index names = team_.counts_before(team_.size(), 0);
    // A fresh bit past the last substring, so that the last one is unique
    // if fresh (the bit itself is followed by none, so it is not counted).
    std::uint64_t& past = fresh[n1 / 64];
    const std::uint64_t past_bit = std::uint64_t{1} << (n1 % 64);
    past |= past_bit;
    auto count_unique = [&](unsigned t) noexcept {
      index from, to;
      bit_share(t, &from, &to);
      index alone = 0;
      for (std::size_t w = from / 64; w < (std::size_t{to} + 63) / 64; ++w) {
        alone += static_cast<index>(std::popcount(fresh[w] & (fresh[w] >> 1 | fresh[w + 1] << 63)));
      }
      team_.counts(t).of[4] = alone;
    };
    team_.on_every_thread(count_unique);
    past &= ~past_bit;
    *unique = team_.counts_before(team_.size(), 4);
    // Where the names repeat and the whole reduced string is sorted next,
    // its symbol counts are the lengths of the runs of equal substrings
    // here: from each fresh bit to the next.
    index* const runs =
        names < n1 && !steps::sorts_by_heads(n1, names, *unique) && n1 >= layout_.min_parallel_size
            ? kept_.reserve(sa + (v.n - n1), names)
            : nullptr;
    auto write = [&](unsigned t) noexcept {
      index from, to;
      bit_share(t, &from, &to);
      index names_so_far = team_.counts_before(t, 0);
      index last_fresh = kEmpty;
      index first_fresh = kEmpty;
      for (index i = from; i < to; ++i) {
        if (i + steps::kAhead < to) __builtin_prefetch(sa + n1 + sa[i + steps::kAhead] / 2, 1);
        const bool differs = (fresh[i / 64] >> (i % 64)) & 1u;
        if (runs != nullptr && differs) {
          if (last_fresh != kEmpty) runs[names_so_far - 1] = i - last_fresh;
          if (first_fresh == kEmpty) first_fresh = i;
          last_fresh = i;
        }
        names_so_far += differs ? 1u : 0u;
        sa[n1 + sa[i] / 2] = names_so_far - 1;
      }
      team_.counts(t).of[2] = first_fresh;
      team_.counts(t).of[3] = last_fresh;
    };
    team_.on_every_thread(write);
    if (runs != nullptr) {
      // The run that each share's last fresh bit opens ends at the next
      // share's first fresh bit, or at n1.
      index open_name = 0;
      index open_at = kEmpty;
      for (unsigned t = 0; t < team_.size(); ++t) {
        if (team_.counts(t).of[2] == kEmpty) continue;
        if (open_at != kEmpty) runs[open_name] = team_.counts(t).of[2] - open_at;
        open_name = team_.counts_before(t + 1, 0) - 1;
        open_at = team_.counts(t).of[3];
      }
      runs[open_name] = n1 - open_at;
    }
    // The heads, now that sa[0 .. n1-1] is read no more.
    auto heads = [&](unsigned t) noexcept {
      index from, to;
      bit_share(t, &from, &to);
      index name = team_.counts_before(t, 0);
      for (std::size_t w = from / 64; w < (std::size_t{to} + 63) / 64; ++w) {
        for (std::uint64_t bits = fresh[w]; bits != 0; bits &= bits - 1) {
          sa[name++] = static_cast<index>(w * 64) + static_cast<index>(std::countr_zero(bits));
        }
      }
    };
    team_.on_every_thread(heads);
    gather_names(v, n1, empty);
    return names;
  }

  // gather_names in two steps: each thread packs the names of its share of
  // sa[n1 .. n-1] to the top of its share, keeping their order; then the
  // packed runs move up to their places, from the top share down (a run
  // only moves up, onto slots whose runs have moved already).
  template <typename C>
  void gather_names(const steps::level<C, index>& v, index n1, index empty) noexcept {
    auto pack = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, n1, v.n, &from, &to);
      index j = to;
      for (index i = to; i-- > from;) {
        if (v.sa[i] != empty) v.sa[--j] = v.sa[i];
      }
      team_.counts(t).of[1] = to - j;
    };
    team_.on_every_thread(pack);
    index top = v.n;
    for (unsigned t = team_.size(); t-- > 0;) {
      index from, to;
      team_.share(t, n1, v.n, &from, &to);
      const index packed = team_.counts(t).of[1];
      top -= packed;
      if (packed > 0 && top != to - packed) {
        std::memmove(v.sa + top, v.sa + (to - packed), std::size_t{packed} * sizeof(index));
      }
    }
  }

  template <typename C>
  void place_lms_suffixes(const steps::level<C, index>& v, index n1, index empty) noexcept {
    list_lms_positions(v, n1);
    auto look_up = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, n1, &from, &to);
      steps::look_up_lms_positions(v, n1, from, to);
    };
    team_.on_every_thread(look_up);
    if constexpr (sizeof(C) == 1) {
      move_lms_to_bucket_ends(v, n1, empty);
    } else {
      fill_empty(v.sa, n1, v.n, empty);
      find_buckets(v, true);
      move_sorted_lms(v, n1, empty);
    }
  }

  // move_sorted_lms on every thread.  Sorted, the LMS suffixes of each
  // bucket form one run of sa[0 .. n1-1], and the one at i of a run that
  // ends at e goes to the bucket's end less e - i; each thread finds where
  // the run of its share's last one ends by a binary search above it.  They
  // are copied out first (or moved on this thread where the heap refuses
  // the copy's room), so that no thread writes a slot another has yet to
  // read.  The bucket ends stay as they were (the induction finds its own).
  template <typename C>
  void move_sorted_lms(const steps::level<C, index>& v, index n1, index empty) noexcept {
    const std::unique_ptr<index[], heap_freer> copy{
        static_cast<index*>(std::malloc(std::size_t{n1} * sizeof(index) + 1))};
    if (!copy) return steps::move_sorted_lms(v, n1, empty);
    index* const list = copy.get();
    auto take_out = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, n1, &from, &to);
      std::memcpy(list + from, v.sa + from, std::size_t{to - from} * sizeof(index));
      std::fill(v.sa + from, v.sa + to, empty);
    };
    team_.on_every_thread(take_out);
    auto move = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, n1, &from, &to);
      if (from == to) return;
      index symbol = v.s[list[to - 1]];
      const auto symbol_of = [&](index j) noexcept { return v.s[j]; };
      index run_end = static_cast<index>(
          std::ranges::upper_bound(list + to, list + n1, symbol, {}, symbol_of) - list);
      for (index i = to; i-- > from;) {
        if (i >= from + steps::kAhead) __builtin_prefetch(v.s + list[i - steps::kAhead]);
        const index j = list[i];
        const index c = v.s[j];
        run_end = c != symbol ? i + 1 : run_end;
        symbol = c;
        v.sa[v.bucket[c] - (run_end - i)] = j;
      }
    };
    team_.on_every_thread(move);
  }

  // Thread t's LMS positions (in its share of type-bit words) per byte.
  void count_lms_bytes(const byte_level& v, unsigned t) noexcept {
    index* const mine = team_.counts(t).of;
    std::memset(mine, 0, 256 * sizeof(index));
    index first, end;
    team_.word_share(t, v.n, &first, &end);
    v.types().for_each_lms_in(first, end, [&](index i) noexcept { ++mine[v.s[i]]; });
  }

  // The LMS positions in position order into the top n1 slots (as
  // list_lms_positions), each thread those of its share of positions after
  // the ones of the shares before it.  At the byte level they are counted
  // per byte on the way, for move_lms_to_bucket_ends.
  template <typename C>
  void list_lms_positions(const steps::level<C, index>& v, index n1) noexcept {
    const steps::type_bits<index> types = v.types();
    auto count = [&](unsigned t) noexcept {
      if constexpr (sizeof(C) == 1) {
        count_lms_bytes(v, t);
      } else {
        index first, end;
        team_.word_share(t, v.n, &first, &end);
        index lms = 0;
        types.for_each_lms_in(first, end, [&](index) noexcept { ++lms; });
        team_.counts(t).of[0] = lms;
      }
    };
    team_.on_every_thread(count);
    auto list = [&](unsigned t) noexcept {
      index at = v.n - n1;
      for (unsigned c = 0; c < (sizeof(C) == 1 ? 256u : 1u); ++c) at += team_.counts_before(t, c);
      index first, end;
      team_.word_share(t, v.n, &first, &end);
      types.for_each_lms_in(first, end, [&](index i) noexcept { v.sa[at++] = i; });
    };
    team_.on_every_thread(list);
  }

  // Bucket starts or ends from kept counts, summed on all threads where a
  // level of names has an alphabet as large as a level worth sharing; else
  // as find_buckets does it.  Uses team_.counts(t).of[0].
  template <typename C>
  void find_buckets(const steps::level<C, index>& v, bool ends) noexcept {
    if (sizeof(C) == 1 || v.counts == nullptr || v.k < layout_.min_parallel_size ||
        v.k < 2 * team_.size()) {
      return steps::find_buckets(v, ends);
    }
    auto total = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, v.k, &from, &to);
      index sum = 0;
      for (index c = from; c < to; ++c) sum += v.counts[c];
      team_.counts(t).of[0] = sum;
    };
    team_.on_every_thread(total);
    auto write = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, v.k, &from, &to);
      index sum = team_.counts_before(t, 0);
      for (index c = from; c < to; ++c) {
        const index count = v.counts[c];
        sum += count;
        v.bucket[c] = ends ? sum : sum - count;
      }
    };
    team_.on_every_thread(write);
  }

  // move_lms_to_bucket_ends at the byte level.  Sorted, the LMS suffixes of
  // each bucket form one run of sa[0 .. n1-1], so the move is one of 256
  // runs, from the top bucket down: a run only moves up, onto slots whose
  // runs have moved already.  Then every slot outside the runs is emptied.
  void move_lms_to_bucket_ends(const byte_level& v, index n1, index empty) noexcept {
    index lms[256];
    team_.sum_counts(lms, 256);
    steps::find_buckets(v, true);
    index run_end = n1;
    for (unsigned c = 256; c-- > 0;) {
      run_end -= lms[c];
      const index to = v.bucket[c] - lms[c];
      if (lms[c] > 0 && to != run_end) {
        std::memmove(v.sa + to, v.sa + run_end, std::size_t{lms[c]} * sizeof(index));
      }
    }
    auto clear = [&](unsigned t) noexcept {
      index from, to;
      team_.share(t, 0, v.n, &from, &to);
      index start = 0;
      for (unsigned c = 0; c < 256; ++c) {
        const index gap_end = v.bucket[c] - lms[c];
        const index lo = std::max(start, from);
        const index hi = std::min(gap_end, to);
        for (index i = lo; i < hi; ++i) v.sa[i] = empty;
        start = v.bucket[c];
      }
    };
    team_.on_every_thread(clear);
  }

  // Classifies thread t's share of the positions, cut at multiples of 64
  // so that no two shares share a word of type bits; gives the share.
  template <typename C>
  void classify_range(const steps::level<C, index>& v, unsigned t, index* from = nullptr,
                      index* to = nullptr) noexcept {
    index lo, hi;
    team_.share(t, 0, v.n, &lo, &hi);
    lo &= ~index{63};
    hi = t + 1 == team_.size() ? v.n : hi & ~index{63};
    if (lo < hi) steps::classify_range(v, lo, hi, hi < v.n && steps::type_at(v, hi));
    if (from != nullptr) {
      *from = lo;
      *to = hi;
    }
  }

 private:
  team& team_;
  const sort_layout& layout_;
  name_counts& kept_;
};

}  // namespace packdiff::team_sort

#endif  // PACKDIFF_PARALLEL_DIFF_SORT_SHARED_STEPS_H
