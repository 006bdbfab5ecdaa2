// The suffix sort of the parallel engine: the library's induced sort with a
// driver that runs each level's counting, classification, seeding, four
// induction scans, naming and LMS lookup on a team of threads.  Packing the
// names is shared out but for one move of a run per thread, and at the byte
// level the sorted LMS suffixes move to their buckets as 256 runs; below it
// each thread moves its share of them from a copy.  The passes that leave
// unique names out of the recursion run in a share per thread as well.
// Every level shorter than the layout's min_parallel_size stays on the
// calling thread.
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
// stretch by itself.  Hence the array is the single scan's, by construction.
//
// Levels of names have too many buckets for per-thread counts; there each
// thread owns a range of the buckets beyond the block (see induce_names).
#include "parallel/diff/parallel_sort.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/huge_pages.h"
#include "common/owners.h"
#include "diff/induced_sort.h"
#include "diff/induced_sort_steps.h"
#include "parallel/threads/spin_barrier.h"
#include "parallel/threads/thread_group.h"

namespace packdiff {
namespace {

namespace steps = induced_sort_steps;
using index = std::uint32_t;
using byte_level = steps::level<std::uint8_t, index>;
using name_level = steps::level<index, index>;

constexpr index kEmpty = ~index{0};
constexpr std::uint16_t kGathered = 256;  // tag of an LMS suffix moved to the top
// Tags of the levels below: a bucket (a name), or one of these.
constexpr index kNoMove = ~index{0};
constexpr index kGatheredName = ~index{0} - 1;

// The processors this thread may run on (fewer than online under taskset).
unsigned usable_processors() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

struct alignas(64) thread_counts {
  index of[257];
};

class team_driver {
 public:
  team_driver(const sort_layout& layout, std::uint64_t old_size) noexcept
      : layout_(layout), kept_budget_(old_size) {}
  team_driver(const team_driver&) = delete;
  team_driver& operator=(const team_driver&) = delete;
  ~team_driver() { stop(); }

  // Starts up to threads - 1 helpers; false when the cache cannot be had.
  bool start(unsigned threads) noexcept {
    if (threads > thread_group::kMaxThreads) threads = thread_group::kMaxThreads;
    const std::size_t slots = std::size_t{threads} * layout_.block_per_thread;
    values_.reset(static_cast<index*>(std::malloc(slots * sizeof(index))));
    tags_.reset(static_cast<std::uint16_t*>(std::malloc(slots * sizeof(std::uint16_t))));
    counts_.reset(
        static_cast<thread_counts*>(std::aligned_alloc(64, threads * sizeof(thread_counts))));
    chunk_counts_.reset(static_cast<thread_counts*>(
        std::aligned_alloc(64, kChunksPerThread * threads * sizeof(thread_counts))));
    if (!values_ || !tags_ || !counts_ || !chunk_counts_) return false;
    const unsigned helpers = group_.start(threads - 1, &team_driver::helper_main, this);
    size_ = helpers + 1;
    barrier_.emplace(size_, usable_processors());
    ready_.store(true, std::memory_order_release);
    ready_.notify_all();
    return true;
  }

  void stop() noexcept {
    if (barrier_ && !stopped_) {
      stopped_ = true;
      quit_ = true;
      barrier_->arrive_and_wait();
    }
    group_.join();
  }

  // The driver's members (see serial_driver).  The byte level and the
  // levels of names below it each have their own way; levels too short to
  // share stay on this thread.
  template <typename C, typename T>
  void count(const C* s, T n, T* counts) noexcept {
    if constexpr (std::is_same_v<C, std::uint8_t> && std::is_same_v<T, index>) {
      auto count_share = [&](unsigned t) noexcept {
        index from, to;
        share(t, 0, n, &from, &to);
        index* const mine = counts_[t].of;
        std::memset(mine, 0, 256 * sizeof(index));
        for (index i = from; i < to; ++i) ++mine[s[i]];
      };
      on_every_thread(count_share);
      sum_counts(counts, 256);
    } else {
      steps::serial_driver{}.count(s, n, counts);
    }
  }
  template <typename C, typename T>
  const T* level_counts(const steps::level<C, T>& v) noexcept {
    if constexpr (std::is_same_v<C, index> && std::is_same_v<T, index>) {
      return keep_name_counts(v);
    } else {
      return nullptr;
    }
  }
  template <typename C, typename T>
  void release_counts(const steps::level<C, T>& v) noexcept {
    if (kept_ > 0 && kept_levels_[kept_ - 1] == static_cast<const void*>(v.s)) {
      --kept_;
      kept_total_ -= kept_sizes_[kept_];
      kept_counts_[kept_].reset();
    }
  }
  template <typename C, typename T>
  void classify(const steps::level<C, T>& v) noexcept {
    if constexpr (std::is_same_v<C, std::uint8_t> && std::is_same_v<T, index>) {
      classify_bytes(v);
    } else if constexpr (std::is_same_v<C, index> && std::is_same_v<T, index>) {
      if (v.n < layout_.min_parallel_size) return steps::classify(v);
      auto classify_share = [&](unsigned t) noexcept { classify_words(v, t); };
      on_every_thread(classify_share);
    } else {
      steps::classify(v);
    }
  }
  template <typename C, typename T>
  void seed(const steps::level<C, T>& v, T empty) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (v.n >= layout_.min_parallel_size) return seed_shared(v, empty);
    }
    steps::seed_lms_suffixes(v, empty);
  }
  template <typename C, typename T>
  T name(const steps::level<C, T>& v, T n1, T empty, T* unique) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (v.n >= layout_.min_parallel_size) return name_shared(v, n1, empty, unique);
    }
    return steps::name_lms_substrings(v, n1, empty, unique);
  }
  // Passes over levels of names as long as a level worth sharing are cut
  // into a share per thread.
  static constexpr unsigned kMaxShares = thread_group::kMaxThreads;
  template <typename T>
  unsigned shares(T count) const noexcept {
    return std::is_same_v<T, index> && size_ > 1 && count >= layout_.min_parallel_size ? size_ : 1;
  }
  template <typename T, typename F>
  void for_shares(T count, const F& f) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (shares(count) > 1) {
        auto run = [&](unsigned t) noexcept {
          index from, to;
          share(t, 0, count, &from, &to);
          f(t, from, to);
        };
        return on_every_thread(run);
      }
    }
    f(0u, T{0}, count);
  }
  template <typename T>
  static void mark(T* p) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      std::atomic_ref<index>(*p).store(1, std::memory_order_relaxed);
    } else {
      *p = 1;
    }
  }
  template <typename C, typename T>
  void place(const steps::level<C, T>& v, T n1, T empty) noexcept {
    if constexpr (std::is_same_v<T, index>) {
      if (v.n >= layout_.min_parallel_size) return place_shared(v, n1, empty);
    }
    steps::place_lms_suffixes(v, n1, empty);
  }
  template <bool gather_lms, typename C, typename T>
  T induce(const steps::level<C, T>& v) noexcept {
    if constexpr (std::is_same_v<C, std::uint8_t> && std::is_same_v<T, index>) {
      return induce_bytes<gather_lms>(v);
    } else if constexpr (std::is_same_v<C, index> && std::is_same_v<T, index>) {
      if (v.n < layout_.min_parallel_size || v.n < layout_.min_parallel_names) {
        return steps::induce<gather_lms>(v);
      }
      return induce_names<gather_lms>(v);
    } else {
      return steps::induce<gather_lms>(v);
    }
  }

 private:
  static void helper_main(void* self) noexcept {
    auto* team = static_cast<team_driver*>(self);
    const unsigned t = team->next_helper_.fetch_add(1, std::memory_order_relaxed) + 1;
    team->ready_.wait(false, std::memory_order_acquire);
    for (;;) {
      team->barrier_->arrive_and_wait();
      if (team->quit_) return;
      team->call_(team->call_context_, t);
      team->sync();
    }
  }

  void sync() noexcept { barrier_->arrive_and_wait(); }

  // Runs f(t) on every thread t of the team (this one is 0); returns when
  // all are done.
  template <typename F>
  void on_every_thread(F& f) noexcept {
    call_context_ = &f;
    call_ = [](void* context, unsigned t) noexcept { (*static_cast<F*>(context))(t); };
    sync();
    f(0);
    sync();
  }

  // Thread t's share of [lo, hi), the first share lowest.
  void share(unsigned t, index lo, index hi, index* from, index* to) const noexcept {
    const std::uint64_t span = hi - lo;
    *from = lo + static_cast<index>(span * t / size_);
    *to = lo + static_cast<index>(span * (t + 1) / size_);
  }

  // What threads 0 .. t-1 counted of symbol c.
  index counts_before(unsigned t, unsigned c) const noexcept {
    index before = 0;
    for (unsigned u = 0; u < t; ++u) before += counts_[u].of[c];
    return before;
  }

  void sum_counts(index* out, unsigned symbols) const noexcept {
    for (unsigned c = 0; c < symbols; ++c) out[c] = counts_before(size_, c);
  }

  // Thread t's share of the n positions of a level in whole words of type
  // bits: words *first .. *end-1.
  void word_share(unsigned t, index n, index* first, index* end) const noexcept {
    const index words = steps::type_bits<index>::word_count(n);
    share(t, 0, words, first, end);
  }

  // Every slot empty, then the LMS suffixes at their bucket ends.  At the
  // byte level each thread places those of its share of positions, below
  // the ones of the shares before it (per-thread counts, as in the scans).
  template <typename C>
  void seed_shared(const steps::level<C, index>& v, index empty) noexcept {
    const steps::type_bits<index> types = v.types();
    auto fill = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, v.n, &from, &to);
      for (index i = from; i < to; ++i) v.sa[i] = empty;
      if constexpr (sizeof(C) == 1) count_lms_bytes(v, t);
    };
    on_every_thread(fill);
    find_buckets_shared(v, true);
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
        word_share(t, v.n, &first, &end);
        types.for_each_lms_in(first, end, [&](index i) noexcept {
          const index tail =
              std::atomic_ref<index>(v.bucket[v.s[i]]).fetch_sub(1, std::memory_order_relaxed);
          v.sa[tail - 1] = i;
        });
      };
      on_every_thread(place);
    } else {
      auto place = [&](unsigned t) noexcept {
        index next[256];
        for (unsigned c = 0; c < 256; ++c) next[c] = v.bucket[c] - counts_before(t, c);
        index first, end;
        word_share(t, v.n, &first, &end);
        types.for_each_lms_in(first, end, [&](index i) noexcept { v.sa[--next[v.s[i]]] = i; });
      };
      on_every_thread(place);
    }
  }

  // The names' seeds placed with per-thread counts (see seed_shared), when
  // the counts take no more room than the level's suffix array; false,
  // with nothing placed, otherwise.
  template <typename C>
  bool seed_counted(const steps::level<C, index>& v) noexcept {
    if (std::uint64_t{v.k} * size_ > v.n) return false;
    const std::unique_ptr<index[], heap_freer> counts{
        static_cast<index*>(std::calloc(std::size_t{v.k} * size_, sizeof(index)))};
    if (!counts) return false;
    const steps::type_bits<index> types = v.types();
    auto count = [&](unsigned t) noexcept {
      index* const mine = counts.get() + std::size_t{t} * v.k;
      index first, end;
      word_share(t, v.n, &first, &end);
      types.for_each_lms_in(first, end, [&](index i) noexcept { ++mine[v.s[i]]; });
    };
    on_every_thread(count);
    // Each thread's count becomes the top of its slots in the bucket.
    auto tops = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, v.k, &from, &to);
      for (index c = from; c < to; ++c) {
        index tail = v.bucket[c];
        for (unsigned u = 0; u < size_; ++u) {
          index& mine = counts[std::size_t{u} * v.k + c];
          const index seeds = mine;
          mine = tail;
          tail -= seeds;
        }
        v.bucket[c] = tail;
      }
    };
    on_every_thread(tops);
    auto place = [&](unsigned t) noexcept {
      index* const next = counts.get() + std::size_t{t} * v.k;
      index first, end;
      word_share(t, v.n, &first, &end);
      types.for_each_lms_in(first, end, [&](index i) noexcept { v.sa[--next[v.s[i]]] = i; });
    };
    on_every_thread(place);
    return true;
  }

  // sa[lo .. hi-1] = empty, shared out.
  void empty_shared(index* sa, index lo, index hi, index empty) noexcept {
    auto fill = [&](unsigned t) noexcept {
      index from, to;
      share(t, lo, hi, &from, &to);
      std::fill(sa + from, sa + to, empty);
    };
    on_every_thread(fill);
  }

  // lay_out_names with its copy, fill and lengths shared out.
  template <typename C>
  void lay_out_shared(const steps::level<C, index>& v, index n1, index empty) noexcept {
    // The copy reads the top of sa, which the fill then clears.
    auto copy = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, n1, &from, &to);
      std::memcpy(v.sa + from, v.sa + (v.n - n1) + from, std::size_t{to - from} * sizeof(index));
    };
    on_every_thread(copy);
    empty_shared(v.sa, n1, v.n, empty);
    auto lengths = [&](unsigned t) noexcept {
      index first, end;
      word_share(t, v.n, &first, &end);
      steps::set_lms_lengths(v, n1, first, end);
    };
    on_every_thread(lengths);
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
  index name_shared(const steps::level<C, index>& v, index n1, index empty,
                    index* unique) noexcept {
    lay_out_shared(v, n1, empty);
    const std::size_t words = (std::size_t{n1} + 63) / 64;
    const std::unique_ptr<std::uint64_t[], heap_freer> fresh{
        static_cast<std::uint64_t*>(std::calloc(words + 1, sizeof(std::uint64_t)))};
    if (!fresh) return steps::name_lms_substrings_laid_out(v, n1, empty, unique);
    index* const sa = v.sa;
    auto bit_share = [&](unsigned t, index* from, index* to) noexcept {
      share(t, 0, n1, from, to);
      *from &= ~index{63};
      *to = t + 1 == size_ ? n1 : *to & ~index{63};
    };
    // The compares cost unevenly (the first share of a text holds its runs
    // of spaces, long to compare), so each share is cut into pieces, and
    // thread t compares pieces t, t + size_, ...: every share's pieces are
    // spread over the team.  Pieces start at multiples of 64 too.
    constexpr unsigned kPieces = 8;
    index piece_counts[thread_group::kMaxThreads * kPieces];
    auto mark = [&](unsigned t) noexcept {
      for (unsigned p = t; p < size_ * kPieces; p += size_) {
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
    on_every_thread(mark);
    for (unsigned t = 0; t < size_; ++t) {
      index count = 0;
      for (unsigned q = 0; q < kPieces; ++q) count += piece_counts[t * kPieces + q];
      counts_[t].of[0] = count;
    }
    const index names = counts_before(size_, 0);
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
      counts_[t].of[4] = alone;
    };
    on_every_thread(count_unique);
    past &= ~past_bit;
    *unique = counts_before(size_, 4);
    // Where the names repeat and the whole reduced string is sorted next,
    // its symbol counts are the lengths of the runs of equal substrings
    // here: from each fresh bit to the next.
    index* const runs =
        names < n1 && !steps::sorts_by_heads(n1, names, *unique) && n1 >= layout_.min_parallel_size
            ? reserve_name_counts(sa + (v.n - n1), names)
            : nullptr;
    auto write = [&](unsigned t) noexcept {
      index from, to;
      bit_share(t, &from, &to);
      index names_so_far = counts_before(t, 0);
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
      counts_[t].of[2] = first_fresh;
      counts_[t].of[3] = last_fresh;
    };
    on_every_thread(write);
    if (runs != nullptr) {
      // The run that each share's last fresh bit opens ends at the next
      // share's first fresh bit, or at n1.
      index open_name = 0;
      index open_at = kEmpty;
      for (unsigned t = 0; t < size_; ++t) {
        if (counts_[t].of[2] == kEmpty) continue;
        if (open_at != kEmpty) runs[open_name] = counts_[t].of[2] - open_at;
        open_name = counts_before(t + 1, 0) - 1;
        open_at = counts_[t].of[3];
      }
      runs[open_name] = n1 - open_at;
    }
    // The heads, now that sa[0 .. n1-1] is read no more.
    auto heads = [&](unsigned t) noexcept {
      index from, to;
      bit_share(t, &from, &to);
      index name = counts_before(t, 0);
      for (std::size_t w = from / 64; w < (std::size_t{to} + 63) / 64; ++w) {
        for (std::uint64_t bits = fresh[w]; bits != 0; bits &= bits - 1) {
          sa[name++] = static_cast<index>(w * 64) + static_cast<index>(std::countr_zero(bits));
        }
      }
    };
    on_every_thread(heads);
    gather_names_shared(v, n1, empty);
    return names;
  }

  // gather_names in two steps: each thread packs the names of its share of
  // sa[n1 .. n-1] to the top of its share, keeping their order; then the
  // packed runs move up to their places, from the top share down (a run
  // only moves up, onto slots whose runs have moved already).
  template <typename C>
  void gather_names_shared(const steps::level<C, index>& v, index n1, index empty) noexcept {
    auto pack = [&](unsigned t) noexcept {
      index from, to;
      share(t, n1, v.n, &from, &to);
      index j = to;
      for (index i = to; i-- > from;) {
        if (v.sa[i] != empty) v.sa[--j] = v.sa[i];
      }
      counts_[t].of[1] = to - j;
    };
    on_every_thread(pack);
    index top = v.n;
    for (unsigned t = size_; t-- > 0;) {
      index from, to;
      share(t, n1, v.n, &from, &to);
      const index packed = counts_[t].of[1];
      top -= packed;
      if (packed > 0 && top != to - packed) {
        std::memmove(v.sa + top, v.sa + (to - packed), std::size_t{packed} * sizeof(index));
      }
    }
  }

  template <typename C>
  void place_shared(const steps::level<C, index>& v, index n1, index empty) noexcept {
    list_lms_shared(v, n1);
    auto look_up = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, n1, &from, &to);
      steps::look_up_lms_positions(v, n1, from, to);
    };
    on_every_thread(look_up);
    if constexpr (sizeof(C) == 1) {
      move_lms_runs(v, n1, empty);
    } else {
      empty_shared(v.sa, n1, v.n, empty);
      find_buckets_shared(v, true);
      move_sorted_shared(v, n1, empty);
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
  void move_sorted_shared(const steps::level<C, index>& v, index n1, index empty) noexcept {
    const std::unique_ptr<index[], heap_freer> copy{
        static_cast<index*>(std::malloc(std::size_t{n1} * sizeof(index) + 1))};
    if (!copy) return steps::move_sorted_lms(v, n1, empty);
    index* const list = copy.get();
    auto take_out = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, n1, &from, &to);
      std::memcpy(list + from, v.sa + from, std::size_t{to - from} * sizeof(index));
      std::fill(v.sa + from, v.sa + to, empty);
    };
    on_every_thread(take_out);
    auto move = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, n1, &from, &to);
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
    on_every_thread(move);
  }

  // Thread t's LMS positions (in its share of type-bit words) per byte.
  void count_lms_bytes(const byte_level& v, unsigned t) noexcept {
    index* const mine = counts_[t].of;
    std::memset(mine, 0, 256 * sizeof(index));
    index first, end;
    word_share(t, v.n, &first, &end);
    v.types().for_each_lms_in(first, end, [&](index i) noexcept { ++mine[v.s[i]]; });
  }

  // The LMS positions in position order into the top n1 slots (as
  // list_lms_positions), each thread those of its share of positions after
  // the ones of the shares before it.  At the byte level they are counted
  // per byte on the way, for move_lms_runs.
  template <typename C>
  void list_lms_shared(const steps::level<C, index>& v, index n1) noexcept {
    const steps::type_bits<index> types = v.types();
    auto count = [&](unsigned t) noexcept {
      if constexpr (sizeof(C) == 1) {
        count_lms_bytes(v, t);
      } else {
        index first, end;
        word_share(t, v.n, &first, &end);
        index lms = 0;
        types.for_each_lms_in(first, end, [&](index) noexcept { ++lms; });
        counts_[t].of[0] = lms;
      }
    };
    on_every_thread(count);
    auto list = [&](unsigned t) noexcept {
      index at = v.n - n1;
      for (unsigned c = 0; c < (sizeof(C) == 1 ? 256u : 1u); ++c) at += counts_before(t, c);
      index first, end;
      word_share(t, v.n, &first, &end);
      types.for_each_lms_in(first, end, [&](index i) noexcept { v.sa[at++] = i; });
    };
    on_every_thread(list);
  }

  // Bucket starts or ends from kept counts, summed on all threads where a
  // level of names has an alphabet as large as a level worth sharing; else
  // as find_buckets does it.  Uses counts_[t].of[0].
  template <typename C>
  void find_buckets_shared(const steps::level<C, index>& v, bool ends) noexcept {
    if (sizeof(C) == 1 || v.counts == nullptr || v.k < layout_.min_parallel_size ||
        v.k < 2 * size_) {
      return steps::find_buckets(v, ends);
    }
    auto total = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, v.k, &from, &to);
      index sum = 0;
      for (index c = from; c < to; ++c) sum += v.counts[c];
      counts_[t].of[0] = sum;
    };
    on_every_thread(total);
    auto write = [&](unsigned t) noexcept {
      index from, to;
      share(t, 0, v.k, &from, &to);
      index sum = counts_before(t, 0);
      for (index c = from; c < to; ++c) {
        const index count = v.counts[c];
        sum += count;
        v.bucket[c] = ends ? sum : sum - count;
      }
    };
    on_every_thread(write);
  }

  // move_lms_to_bucket_ends at the byte level.  Sorted, the LMS suffixes of
  // each bucket form one run of sa[0 .. n1-1], so the move is one of 256
  // runs, from the top bucket down: a run only moves up, onto slots whose
  // runs have moved already.  Then every slot outside the runs is emptied.
  void move_lms_runs(const byte_level& v, index n1, index empty) noexcept {
    index lms[256];
    sum_counts(lms, 256);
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
      share(t, 0, v.n, &from, &to);
      index start = 0;
      for (unsigned c = 0; c < 256; ++c) {
        const index gap_end = v.bucket[c] - lms[c];
        const index lo = std::max(start, from);
        const index hi = std::min(gap_end, to);
        for (index i = lo; i < hi; ++i) v.sa[i] = empty;
        start = v.bucket[c];
      }
    };
    on_every_thread(clear);
  }

  // Classifies thread t's share of the positions, cut at multiples of 64
  // so that no two shares share a word of type bits; gives the share.
  template <typename C>
  void classify_words(const steps::level<C, index>& v, unsigned t, index* from = nullptr,
                      index* to = nullptr) noexcept {
    index lo, hi;
    share(t, 0, v.n, &lo, &hi);
    lo &= ~index{63};
    hi = t + 1 == size_ ? v.n : hi & ~index{63};
    if (lo < hi) steps::classify_range(v, lo, hi, hi < v.n && steps::type_at(v, hi));
    if (from != nullptr) {
      *from = lo;
      *to = hi;
    }
  }

  // The byte level's types, and with them where each bucket's L-type and
  // S-type parts end (a bucket whose head or tail reached that end is full),
  // for both of the level's inductions.  v.counts holds the byte counts.
  void classify_bytes(const byte_level& v) noexcept {
    auto classify_share = [&](unsigned t) noexcept {
      index from, to;
      classify_words(v, t, &from, &to);
      index* const mine = counts_[t].of;
      std::memset(mine, 0, 256 * sizeof(index));
      const steps::type_bits<index> types = v.types();
      for (index i = from; i < to; ++i) mine[v.s[i]] += types.is_s(i) ? 0u : 1u;
    };
    on_every_thread(classify_share);
    index l_types[256];
    sum_counts(l_types, 256);
    index at = 0;
    for (unsigned c = 0; c < 256; ++c) {
      l_end_[c] = at + l_types[c];
      at += v.counts[c];
      s_begin_[c] = l_end_[c];
    }
  }

  // The symbol counts of a level of names, kept while it is sorted so that
  // its buckets are not counted again each time: counted while the level
  // above was named (name_shared).  Null (count again) where they were not.
  const index* keep_name_counts(const name_level& v) noexcept {
    if (kept_ == 0 || kept_taken_[kept_ - 1] || kept_levels_[kept_ - 1] != v.s ||
        kept_sizes_[kept_ - 1] != std::uint64_t{v.k} * sizeof(index)) {
      return nullptr;
    }
    kept_taken_[kept_ - 1] = true;
    return kept_counts_[kept_ - 1].get();
  }

  // Room for the k symbol counts of the level whose text is s, kept as the
  // innermost (until release_counts of that level) within a budget of the
  // old image's size; null where the budget or the heap refuses it.
  index* reserve_name_counts(const index* s, index k) noexcept {
    if (kept_ == kMaxKept) return nullptr;
    const std::uint64_t bytes = std::uint64_t{k} * sizeof(index);
    if (kept_total_ + bytes > kept_budget_) return nullptr;
    // Within the budget, so within size_t.
    index* counts = static_cast<index*>(std::malloc(k > 0 ? static_cast<std::size_t>(bytes) : 1));
    if (counts == nullptr) return nullptr;
    advise_huge_pages(counts, static_cast<std::size_t>(bytes));
    kept_counts_[kept_].reset(counts);
    kept_levels_[kept_] = s;
    kept_sizes_[kept_] = bytes;
    kept_taken_[kept_] = false;
    kept_total_ += bytes;
    ++kept_;
    return counts;
  }

  template <bool gather_lms>
  index induce_bytes(const byte_level& v) noexcept {
    v_ = &v;
    steps::find_buckets(v, false);
    v.sa[v.bucket[v.s[v.n - 1]]++] = v.n - 1;
    std::memcpy(bucket_, v.bucket, sizeof bucket_);
    position_ = 0;
    auto l_scan = [&](unsigned t) noexcept { run_blocks<false, false>(t); };
    on_every_thread(l_scan);

    steps::find_buckets(v, true);
    std::memcpy(bucket_, v.bucket, sizeof bucket_);
    position_ = v.n;
    gathered_ = 0;
    auto s_scan = [&](unsigned t) noexcept { run_blocks<true, gather_lms>(t); };
    on_every_thread(s_scan);
    std::memcpy(v.bucket, bucket_, sizeof bucket_);
    return gathered_;
  }

  // Thread 0 picks the next block, scanning alone where none is worth it;
  // false when the scan is done.
  template <bool right_to_left, bool gather_lms>
  bool plan() noexcept {
    const byte_level& v = *v_;
    const index most = static_cast<index>(
        std::min<std::uint64_t>(std::uint64_t{size_} * layout_.block_per_thread, kEmpty));
    const std::uint64_t least = std::uint64_t{size_} * layout_.min_block_per_thread;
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
        byte_chunk_ = parts(span, kChunksPerThread * size_);
        byte_chunks_ = byte_chunk_ > 0 ? parts(span, byte_chunk_) : 0;
        next_note_.store(0, std::memory_order_relaxed);
        next_write_.store(0, std::memory_order_relaxed);
      }
      sync();
      if (!more_) return;
      for (index k; (k = next_note_.fetch_add(1, std::memory_order_relaxed)) < byte_chunks_;) {
        index from, to;
        byte_chunk_range<right_to_left>(k, &from, &to);
        note_block<right_to_left, gather_lms>(k, from, to);
      }
      sync();
      index first, end;
      share(t, 0, gather_lms ? 257 : 256, &first, &end);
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
      sync();
      for (index k; (k = next_write_.fetch_add(1, std::memory_order_relaxed)) < byte_chunks_;) {
        index from, to;
        byte_chunk_range<right_to_left>(k, &from, &to);
        write_block<right_to_left, gather_lms>(k, from, to);
      }
      sync();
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

  // A level of names has too many buckets to count per thread; there the
  // buckets are shared out instead.  Take a block of slots [lo, hi) of the
  // left-to-right scan.  A bucket whose head is at or beyond hi when the
  // block starts (a far bucket) receives only entries beyond the block;
  // heads lie in their buckets, so they are ordered as the names, and the
  // far buckets are the names from the first such head up.  Moves into far
  // buckets never change the block, and the order in which the single scan
  // makes them is, bucket by bucket, slot order.  So a block goes:
  //
  //  1. every thread reads its share of the block's slots (the text and
  //     type of each entry: the slow, scattered reads) and notes each move
  //     into a near bucket, and, sorted by the thread that owns the name,
  //     each move into a far one;
  //  2. thread 0 alone makes the near moves in slot order, as the single
  //     scan would.  Those that land inside the block fill slots that were
  //     empty when read, and are taken in their turn, their moves worked
  //     out then;
  //  3. each thread makes the far moves into its range of names, in slot
  //     order: those noted in step 1 and those of the entries step 2 placed.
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
  // chunk by chunk on whichever thread is free.  The threads own ranges of
  // names that hold about as many of the moves each, taken from a sample of
  // the block before.  Each slot is written by one thread in one step and
  // read in a later one, so the array is the single scan's, by construction.
  template <bool gather_lms>
  index induce_names(const name_level& v) noexcept {
    if (size_ < 2 || !name_space(v.n)) return steps::induce<gather_lms>(v);
    names_ = &v;
    find_buckets_shared(v, false);
    v.sa[v.bucket[v.s[v.n - 1]]++] = v.n - 1;
    position_ = 0;
    auto l_scan = [&](unsigned t) noexcept { run_name_blocks<false, false>(t); };
    on_every_thread(l_scan);
    find_buckets_shared(v, true);
    position_ = v.n;
    gathered_ = 0;
    auto s_scan = [&](unsigned t) noexcept { run_name_blocks<true, gather_lms>(t); };
    on_every_thread(s_scan);
    return gathered_;
  }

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
    const std::uint64_t shares = std::min(size_, kMaxNameShares);
    const auto slots =
        static_cast<std::size_t>(std::min<std::uint64_t>(shares * per_thread, longest));
    name_block_ = static_cast<index>(slots);
    const std::size_t chunks = slots / chunk_ + 1;
    auto take = [](std::size_t count, std::size_t size) noexcept {
      return std::malloc(count * size + 1);
    };
    owner_step_ = 1;
    while (owner_step_ * 2 < size_) owner_step_ *= 2;
    near_.reset(static_cast<name_move*>(take(slots, sizeof(name_move))));
    far_.reset(static_cast<name_move*>(take(std::size_t{size_} * chunk_, sizeof(name_move))));
    binned_.reset(static_cast<name_move*>(take(slots, sizeof(name_move))));
    placed_far_.reset(static_cast<name_move*>(take(slots, sizeof(name_move))));
    gathered_entries_.reset(static_cast<name_entry*>(take(slots, sizeof(name_entry))));
    placed_gathered_.reset(static_cast<name_entry*>(take(slots, sizeof(name_entry))));
    tallies_.reset(static_cast<chunk_tally*>(take(chunks, sizeof(chunk_tally))));
    owners_.reset(static_cast<std::uint8_t*>(take(std::size_t{size_} * chunk_, 1)));
    bin_at_.reset(static_cast<index*>(take(chunks * (size_ + 1), sizeof(index))));
    samples_.reset(static_cast<index*>(take(chunks * (kSamples + 1), sizeof(index))));
    pending_.reset(static_cast<std::uint64_t*>(std::calloc(slots / 64 + 1, sizeof(std::uint64_t))));
    if (!near_ || !far_ || !binned_ || !placed_far_ || !gathered_entries_ || !placed_gathered_ ||
        !tallies_ || !owners_ || !bin_at_ || !samples_ || !pending_) {
      near_.reset();
      return false;
    }
    return true;
  }

  template <bool right_to_left, bool gather_lms>
  void run_name_blocks(unsigned t) noexcept {
    if (t == 0) sampled_ = 0;
    for (;;) {
      if (t == 0) more_ = plan_names<right_to_left>();
      sync();
      if (!more_) return;
      note_names<right_to_left, gather_lms>(t);
      sync();
      if (t == 0) near_names<right_to_left, gather_lms>();
      sync();
      far_names<right_to_left>(t);
      if (gather_lms) write_gathered(t);
      sync();
    }
  }

  // The next block, its near and far names and the threads' ranges of far
  // names; false when the scan is done.
  template <bool right_to_left>
  bool plan_names() noexcept {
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
    for (unsigned t = 1; t < size_; ++t) {
      split_[t] = taken > 0
                      ? pool[std::uint64_t{taken} * t / size_]
                      : far_lo + static_cast<index>(std::uint64_t{far_hi - far_lo} * t / size_);
    }
    split_[size_] = far_hi;
    chunks_ = (hi_ - lo_ - 1) / chunk_ + 1;
    sampled_ = chunks_;
    next_chunk_.store(0, std::memory_order_relaxed);
    return true;
  }

  // The thread that owns far name m: the last t with split_[t] <= m.
  unsigned owner_of(index m) const noexcept {
    unsigned owner = 0;
    for (unsigned step = owner_step_; step > 0; step >>= 1) {
      const unsigned probe = owner + step;
      owner = probe < size_ && split_[probe] <= m ? probe : owner;
    }
    return owner;
  }

  // Step 1 on thread t: chunks of the block as they come.
  template <bool right_to_left, bool gather_lms>
  void note_names(unsigned t) noexcept {
    for (index c; (c = next_chunk_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
      note_chunk<right_to_left, gather_lms>(t, c);
    }
  }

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
    std::fill(bins, bins + size_ + 1, index{0});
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
    for (unsigned o = 0; o < size_; ++o) bins[o + 1] += bins[o];
    std::copy(bins, bins + size_ + 1, bin_at_.get() + std::size_t{c} * (size_ + 1));
    index* const next = bins;
    name_move* const binned = binned_.get() + std::size_t{c} * chunk_;
    for (index r = 0; r < fars; ++r) binned[next[owners[r]]++] = far[r];
    index* const mine = samples_.get() + std::size_t{c} * (kSamples + 1);
    const index stride = fars / kSamples + 1;
    index sampled = 0;
    for (index r = 0; r < fars; r += stride) mine[sampled++] = far[r].m;
    mine[kSamples] = sampled;
  }

  // Step 2: thread 0's pass over the near moves and the entries they place
  // inside the block (marked in pending_ until their turn).
  template <bool right_to_left, bool gather_lms>
  void near_names() noexcept {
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
    next_gathered_.store(0, std::memory_order_relaxed);
  }

  // Step 3's other half, on any thread: the gathered LMS suffixes of the
  // chunks it takes, those noted merged with those step 2 placed.
  void write_gathered(unsigned) noexcept {
    index* const sa = names_->sa;
    const index top = names_->n - 1;
    for (index c; (c = next_gathered_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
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
  }

  // Step 3 for the names thread t owns: the moves noted for it, merged in
  // slot order with those of the entries step 2 placed.
  template <bool right_to_left>
  void far_names(unsigned t) noexcept {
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
      const index* const bins = bin_at_.get() + std::size_t{c} * (size_ + 1);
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

  sort_layout layout_;
  void (*call_)(void*, unsigned) = nullptr;
  void* call_context_ = nullptr;
  thread_group group_;
  std::optional<spin_barrier> barrier_;
  std::atomic<bool> ready_{false};
  std::atomic<unsigned> next_helper_{0};
  unsigned size_ = 1;
  bool stopped_ = false;
  std::unique_ptr<index[], heap_freer> values_;
  std::unique_ptr<std::uint16_t[], heap_freer> tags_;
  std::unique_ptr<thread_counts[], heap_freer> counts_;
  // The byte level's blocks: each chunk's counts, the chunks' length and
  // number, the next chunk to note and to write.
  static constexpr unsigned kChunksPerThread = 4;
  std::unique_ptr<thread_counts[], heap_freer> chunk_counts_;
  index byte_chunk_ = 0;
  index byte_chunks_ = 0;
  std::atomic<index> next_note_{0};
  std::atomic<index> next_write_{0};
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
  std::atomic<index> next_gathered_{0};
  std::unique_ptr<index[], heap_freer> bin_at_;
  std::unique_ptr<index[], heap_freer> samples_;
  std::unique_ptr<std::uint64_t[], heap_freer> pending_;

  // The symbol counts kept for the levels of names being sorted, innermost
  // last, within a budget of the old image's size in bytes.
  static constexpr unsigned kMaxKept = 40;
  std::unique_ptr<index[], heap_freer> kept_counts_[kMaxKept];
  const void* kept_levels_[kMaxKept] = {};
  std::uint64_t kept_sizes_[kMaxKept] = {};
  bool kept_taken_[kMaxKept] = {};  // its level has asked for them
  unsigned kept_ = 0;
  std::uint64_t kept_total_ = 0;
  std::uint64_t kept_budget_ = 0;

  // The job, written by thread 0 before the barrier that starts it.
  bool quit_ = false;
  const byte_level* v_ = nullptr;
  const name_level* names_ = nullptr;
  // The scan in progress: its bucket pointers, where it stands, the block.
  index bucket_[256];
  index l_end_[256];
  index s_begin_[256];
  index position_ = 0;
  index gathered_ = 0;
  index lo_ = 0;
  index hi_ = 0;
  bool more_ = false;
  // A scan of names: the block's near names, the threads' ranges of far
  // names (thread t's are split_[t] .. split_[t+1]-1), the threads whose
  // samples of the block before are in samples_, the far moves of the
  // entries placed by step 2.
  index near_lo_ = 0;
  index near_count_names_ = 0;
  index split_[thread_group::kMaxThreads + 1] = {};
  index sampled_ = 0;  // chunks of the block before with samples
  index chunk_ = 1;
  index name_block_ = 0;  // the most slots in a block
  index chunks_ = 0;
  std::atomic<index> next_chunk_{0};
  unsigned owner_step_ = 1;  // the largest power of 2 below size_ (1 if none)
  index placed_far_count_ = 0;
};

}  // namespace

unsigned sort_team_size(unsigned threads) noexcept {
  // "0.52 0.61 0.70 3/412 12345": the fourth field counts the tasks running
  // now, this one among them.
  const unique_file loadavg{std::fopen("/proc/loadavg", "re")};
  unsigned running = 0;
  if (!loadavg || std::fscanf(loadavg.get(), "%*s %*s %*s %u/", &running) != 1 || running == 0) {
    return threads;
  }
  const unsigned processors = usable_processors();
  const unsigned others = running - 1;
  const unsigned idle = others < processors ? processors - others : 1;
  return std::max(1u, std::min(threads, idle));
}

bool parallel_sort_suffixes(std::uint32_t* suffix_array, const std::uint8_t* old_data,
                            std::uint32_t n, unsigned threads, const sort_layout& layout) noexcept {
  // A short image sorts on this thread in the room bsdiff gives it, 8 (n + 1)
  // bytes, in which it keeps every level's type bits instead of computing
  // them again.
  const bool short_image = n < layout.min_parallel_image;
  const bool alone =
      short_image || threads <= 1 || n < layout.min_parallel_size || layout.block_per_thread == 0;
  const std::size_t least = static_cast<std::size_t>(induced_sort_arena_bytes<std::uint32_t>(n));
  const std::size_t bytes = short_image ? std::max(least, 8 * (std::size_t{n} + 1)) : least;
  const std::unique_ptr<void, heap_freer> arena{std::malloc(bytes)};
  if (!arena) return false;
  advise_huge_pages(arena.get(), bytes);
  if (alone) return induced_sort(suffix_array, old_data, n, arena.get(), bytes);
  team_driver team(layout, n);
  if (!team.start(threads)) return false;
  const bool sorted = steps::induced_sort_with(suffix_array, old_data, n, arena.get(), bytes, team);
  team.stop();
  return sorted;
}

}  // namespace packdiff
