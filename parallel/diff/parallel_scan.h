// The scan of the new image on several threads, with exactly the records of
// the one-thread scan.
//
// Method.  The new image is cut into stretches.  The first stretch is
// scanned from the scan's true initial state; every later one speculatively,
// from a fresh state at its start, on another thread.  Each run goes on a
// little way (the overlap) into the next stretch and keeps, in order, the
// state at the start of every step of the scan's outer loop and the state
// just before every record it writes.  A step whose pass of the inner loop
// (probing position after position) runs on more than the overlap past the
// run's end is given up: the run ends at the start of that step, and the
// runs after it, which probed there too, are not done again (else on random
// bytes the runs probe about twice what the one-thread scan does).  Then
// the runs are spliced in order on the calling thread.
//
// Invariants.  (1) The scan is a deterministic function of its state at the
// start of a step (scan_state) and of the two images: two runs in equal
// states write equal records from there on.  (2) Where records are and which
// matches they end at (the trajectory) depends only on new_pos, match_len,
// match_pos and last_delta, not on last_new and last_old, which only the
// contents of records read; a record sets all three of last_new, last_old
// and last_delta.
//
// The splice keeps `spliced`, exactly the records the one-thread scan
// writes up to `at`, a state it passes through.  For each later run:
// - the true scan goes on by itself from `at` until one of its step states
//   agrees with a kept step state of the run on the trajectory fields (2);
//   if none ever does, it scans the run's whole stretch itself;
// - from that step on, the run's records come where the true ones come: the
//   true scan takes each kept pre-record state, puts its own last_new and
//   last_old in, and computes the record itself (only the extensions, no
//   search); as soon as its state after a record equals the run's (1), the
//   rest of the run's records are the true ones and are taken as they are.
// So the result is the one-thread scan's by construction, whatever the
// stretches, the overlap, the thread count or the speculative start states.
//
// Splits.  Stretches cost unevenly (a region of many small edits can take
// several times the others), so a thread that finds no stretch left takes
// the second half of what the run with the most left still has to scan: it
// lowers that run's limit to the middle plus the overlap and starts a run
// of its own from the middle to the old limit.  The splice takes the runs
// in order of their starts; since the result does not depend on where the
// runs start and stop, nor on how far they overlap, it stays the one-thread
// scan's.
//
// Probes kept for the splice.  Where the true scan goes on by itself it
// mostly probes position after position (a long pass of the inner loop,
// which has no step state to meet a run at); the run over the same stretch
// has usually just probed the same positions in a pass of its own.  So every
// run keeps the results of its probes that lie in a streak of consecutive
// positions, past the first log_after_streak of the streak and, but for the
// first run, past the overlap (the true scan starts there; the first run is
// the true scan, and gives up only a pass the true scan then makes again
// through the same positions), and the true scan takes a
// kept result for a position where there is one, and else searches.  The
// search is a pure function of the position, so a kept result is the one the
// true scan would have found: the records stay the one-thread scan's.  The
// runs share a budget of max_logged_probes results; a run that finds it
// spent, or the heap refusing, keeps no more.
//
// Cost.  Each thread scans its stretches plus the overlap; the splice costs
// a few words per kept state and the extensions of the records it
// recomputes.  Memory: 12 bytes per kept step and 20 per kept record (a
// run's records follow one another, so a record keeps only where its match
// is and how far its two extensions reach); a run keeps at most
// max_kept_per_stretch states and stops early when that is reached (or when
// the heap refuses, or a record does not fit), which leaves a shorter but
// still usable run.  8 bytes per kept probe, and one result and a bit per
// position for a streak that follows a rule (scan_kept.h).  The records and
// probes that
// the runs keep come out of one budget of max_kept_bytes, shared: a run
// that finds it spent ends, or keeps no more probes (where records come
// every few bytes they would take several bytes per byte of the new
// image).  The steps need none, step_gap bytes apart; and the runs need
// them to be met at all (on zeros the probes alone spent the budget, and
// runs that could keep no step met nothing).  The splice hands each record on as it takes it and
// lets a run go once it is past it, so the records are never all held at once.
//
// Sparse steps.  A run need not keep every step: any step it keeps is a
// state it passed through, with the count of its records before it, which
// is all the splice asks of one.  Where the true scan's trajectory has
// joined the run's between two kept steps, it meets the run at the next one
// instead, having scanned a little further by itself.  So a run keeps a
// step only step_gap bytes or more past the last one it kept (on zeros the
// scan steps at every byte: kept whole, the steps take 8 bytes per byte and
// the runs stop early).
#ifndef PACKDIFF_PARALLEL_DIFF_PARALLEL_SCAN_H
#define PACKDIFF_PARALLEL_DIFF_PARALLEL_SCAN_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "diff/record_scan.h"
#include "parallel/diff/scan_kept.h"
#include "parallel/diff/search_batches.h"
#include "parallel/threads/pod_buffer.h"
#include "parallel/threads/thread_group.h"

namespace packdiff {

// How the new image is cut: stretches of stretch_bytes, runs that go
// overlap_bytes into the next stretch, at most max_kept_per_stretch kept
// states per run, kept steps at least step_gap bytes apart (1: every step),
// and runs split by idle threads while they have at least
// twice split_bytes left (0: never); at most max_logged_probes probe results
// kept, from the probe log_after_streak of a streak on; at most
// max_kept_bytes of records and probes kept by all runs together.
struct scan_layout {
  std::int64_t stretch_bytes;
  std::int64_t overlap_bytes;
  std::size_t max_kept_per_stretch;
  std::int64_t split_bytes = 0;
  std::size_t max_logged_probes = 0;
  std::int64_t log_after_streak = 0;
  std::int64_t step_gap = 1;
  std::size_t max_kept_bytes = SIZE_MAX;
};

// Stretches about four per thread, at least 512 KiB; an overlap of 1/8 of a
// stretch, at most 16 KiB (a fresh run mostly meets the true scan within a
// few KiB, and where it does not, a longer overlap seldom helps: the true
// scan going on by itself costs less than every run scanning more);
// room for a kept state per 4 bytes of stretch; a byte per byte of the new
// image for the records and probes that the runs keep, at most half of it
// for probes, and extra_probe_bytes more for probes (the first run has a
// quarter of the probes' room again, of its own), from the 256th of a
// streak on (on large files the true scan probes long streaks by itself);
// splits down to 1/32 of a
// stretch or twice the overlap (stretches cost unevenly, so the last ones
// are cut fine enough that no thread is left with a long piece while the
// others wait); kept steps 64
// bytes apart (a few searches more for the true scan where it meets a run,
// and at most half a byte of steps per byte of stretch).
scan_layout default_scan_layout(std::int64_t new_size, unsigned threads,
                                std::size_t extra_probe_bytes = 0) noexcept;

// What the splice did, for the tests: runs whose records were taken from
// where their state equalled the true one, runs only followed to their end,
// and runs that never agreed with the true scan; runs that came from a split;
// the probes of the true scan that took a run's kept result.
struct scan_stats {
  std::size_t joined = 0;
  std::size_t followed = 0;
  std::size_t never_met = 0;
  std::size_t splits = 0;
  std::size_t probes_reused = 0;
};

namespace parallel_scan_detail {

// The first run's own room for probes (past the shared max_logged_probes):
// a quarter of that, at least 4096, and 16 bytes for each (a result takes
// 8, its streak's share and bits the rest, or the room ends the log).
inline std::size_t first_run_probes(const scan_layout& layout) noexcept {
  return layout.max_logged_probes == 0 ? 0
                                       : std::max<std::size_t>(layout.max_logged_probes / 4, 4096);
}
constexpr std::size_t kFirstRunBytesPerProbe = 16;

template <typename MakeSearch>
struct shared_work {
  const diff_images* in;
  const MakeSearch* make_search;
  scan_layout layout;
  stretch_run* runs;
  std::size_t count;     // stretches, runs[0 .. count-1]
  std::size_t capacity;  // runs there is room for
  std::atomic<std::size_t> next{0};
  kept_budget& left;             // of max_logged_probes and max_kept_bytes
  std::size_t first_run_probes;  // the first run's own room for probes
  std::mutex split_mutex;
  std::size_t used = 0;  // runs made so far, under split_mutex
  std::size_t splits = 0;
};

// An idle thread's share of the run with the most left, as a new run; none
// (capacity) when no run has enough left or there is no room.
template <typename MakeSearch>
std::size_t split_a_run(shared_work<MakeSearch>& work) noexcept {
  const std::lock_guard<std::mutex> lock(work.split_mutex);
  if (work.layout.split_bytes <= 0 || work.used == work.capacity) return work.capacity;
  std::size_t victim = work.capacity;
  std::int64_t most = 0;
  for (std::size_t r = 0; r < work.used; ++r) {
    const stretch_run& run = work.runs[r];
    if (!run.running) continue;
    const std::int64_t left =
        run.limit.load(std::memory_order_relaxed) - run.reached.load(std::memory_order_relaxed);
    if (left > most) {
      most = left;
      victim = r;
    }
  }
  if (victim == work.capacity || most < 2 * work.layout.split_bytes) return work.capacity;
  stretch_run& old_run = work.runs[victim];
  const std::int64_t old_limit = old_run.limit.load(std::memory_order_relaxed);
  const std::int64_t middle = old_limit - most / 2;
  const std::int64_t kept_on = middle + work.layout.overlap_bytes;
  old_run.limit.store(kept_on < old_limit ? kept_on : old_limit, std::memory_order_relaxed);
  stretch_run& run = work.runs[work.used];
  run.start = middle;
  run.limit.store(old_limit, std::memory_order_relaxed);
  run.reached.store(middle, std::memory_order_relaxed);
  run.running = true;
  ++work.splits;
  return work.used++;
}

template <typename MakeSearch, typename Search>
void run_stretch(shared_work<MakeSearch>& work, std::size_t k, const Search& search) noexcept {
  const diff_images& in = *work.in;
  stretch_run& run = work.runs[k];
  const std::int64_t start = run.start;
  // Stretch 0 starts from the true initial state; the others from a fresh
  // one that keeps every index in range (delta 0, old position 0).
  scan_state st;
  st.new_pos = start;
  st.last_new = start;
  run.end = st;
  kept_allowance allowance(work.left.bytes, work.layout.max_kept_bytes, work.capacity);
  // The run's probes in streaks, for the splice.  The first run's too: it
  // is the true scan, but where it gives a pass up, the true scan makes
  // that pass again, from the same state, through the same positions.  It
  // keeps only the probes of its last pass (those of the passes it made
  // the true scan never makes again), from room of its own, so that the
  // probes it forgets never take the shared room from the other runs.
  const bool first_run = start == 0;
  std::atomic<std::size_t> own_probes{work.first_run_probes};
  std::atomic<std::size_t> own_bytes{kFirstRunBytesPerProbe * work.first_run_probes};
  kept_allowance own_allowance(own_bytes, own_bytes.load(std::memory_order_relaxed), 1);
  std::atomic<std::size_t>& probes_left = first_run ? own_probes : work.left.probes;
  kept_allowance& probe_bytes = first_run ? own_allowance : allowance;
  bool logging = work.layout.max_logged_probes > 0;
  std::int64_t streak = 0;
  std::int64_t streak_end = -1;
  const std::int64_t log_from = first_run ? 0 : start + work.layout.overlap_bytes;
  std::int64_t published = start;
  const auto probe = [&](std::int64_t pos) noexcept {
    // Inside a long pass of the inner loop too, for the splits.
    if (pos - published >= 4096) {
      run.reached.store(pos, std::memory_order_relaxed);
      published = pos;
    }
    const match found = search(pos);
    if (logging) {
      streak = pos == streak_end ? streak + 1 : 0;
      streak_end = pos + 1;
      if (streak >= work.layout.log_after_streak && pos >= log_from) {
        logging = run.probes.keep(pos, found, probes_left, probe_bytes);
      }
    }
    return found;
  };
  // What a run keeps is in 32 bits; where a value does not fit, it ends.
  const auto fits = [](std::int64_t v) noexcept { return v >= 0 && v <= UINT32_MAX; };
  bool lost_record = false;
  std::int64_t next_kept = start;  // where the next step may be kept
  std::size_t records_at_end = 0;  // the records before run.end
  // What the run's record extensions learn, for those after (the probes
  // keep their own, in their thread's search).
  diagonal_agreements agreements;
  scan_until(
      in, probe, st, run.limit.load(std::memory_order_relaxed),
      [&](const record_span& r, const scan_state& after) {
        // The state before the record: its trajectory fields are those after.
        const std::int64_t back = after.new_pos - after.last_new;
        lost_record = !fits(after.new_pos - start) || !fits(after.match_len) ||
                      !fits(after.match_pos) || !fits(r.add_length) || !fits(back) ||
                      !push_kept(run.records,
                                 kept_record{static_cast<std::uint32_t>(after.new_pos - start),
                                             static_cast<std::uint32_t>(after.match_len),
                                             static_cast<std::uint32_t>(after.match_pos),
                                             static_cast<std::uint32_t>(r.add_length),
                                             static_cast<std::uint32_t>(back)},
                                 allowance);
        return !lost_record;
      },
      [&](const scan_state& step) {
        if (first_run) {
          run.probes.forget(own_allowance);
          logging = work.layout.max_logged_probes > 0;
        }
        run.reached.store(step.new_pos, std::memory_order_relaxed);
        run.end = step;
        records_at_end = run.records.size();
        if (step.new_pos >= run.limit.load(std::memory_order_relaxed) ||
            run.steps.size() + run.records.size() >= work.layout.max_kept_per_stretch) {
          return false;
        }
        if (step.new_pos < next_kept) return true;
        next_kept = step.new_pos + work.layout.step_gap;
        return fits(step.new_pos - start) && fits(step.match_len) &&
               run.records.size() <= UINT32_MAX &&
               run.steps.push_back(kept_step{static_cast<std::uint32_t>(step.new_pos - start),
                                             static_cast<std::uint32_t>(step.match_len),
                                             static_cast<std::uint32_t>(run.records.size())});
      },
      // A pass of the inner loop that runs on far past the limit is left to
      // the true scan (the next run has probed there too): the run ends at
      // the start of that step, which it has kept.
      [&](std::int64_t pos) noexcept {
        return pos - work.layout.overlap_bytes >= run.limit.load(std::memory_order_relaxed);
      },
      &agreements);
  {
    // No split may lower the limit from here on.
    const std::lock_guard<std::mutex> lock(work.split_mutex);
    run.running = false;
    run.stop = run.limit.load(std::memory_order_relaxed);
  }
  if (lost_record) {
    // End at the start of the step whose record could not be kept.
    run.records.resize(records_at_end);
    return;
  }
  if (st.new_pos >= run.stop || st.new_pos >= in.new_size) run.end = st;
}

template <typename MakeSearch>
void worker(void* context) noexcept {
  auto& work = *static_cast<shared_work<MakeSearch>*>(context);
  // One search for all the thread's stretches: what its indexes learn of
  // the images in one serves the next.
  const auto search = (*work.make_search)();
  for (;;) {
    std::size_t k = work.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= work.count && (k = split_a_run(work)) == work.capacity) return;
    run_stretch(work, k, search);
  }
}

}  // namespace parallel_scan_detail

// Scans in.new_data on up to `threads` threads (the caller's included) and
// hands the one-thread scan's records, in order, to take(record), on the
// calling thread; take returns false to end the scan there.  make_search()
// gives each thread its own search functor (search(new_pos) -> match).
// False when take refused a record or memory for the scan cannot be had.
// budget, if given, is what the runs draw what they keep from (set here to
// the layout's max_logged_probes and max_kept_bytes), so that the caller's
// searches can see, while the runs scan, how much they may still take.
template <typename MakeSearch, typename Take>
bool parallel_scan(const diff_images& in, const MakeSearch& make_search, unsigned threads,
                   const scan_layout& layout, Take take, scan_stats* stats = nullptr,
                   parallel_scan_detail::kept_budget* budget = nullptr) noexcept {
  using namespace parallel_scan_detail;
  if (in.new_size <= 0) return true;
  const std::size_t count =
      static_cast<std::size_t>((in.new_size + layout.stretch_bytes - 1) / layout.stretch_bytes);
  // Room for the splits of the last stretches, however fine they are cut.
  const std::size_t capacity = layout.split_bytes > 0 ? count + 32 * std::size_t{threads} : count;
  const std::unique_ptr<stretch_run[]> runs(new (std::nothrow) stretch_run[capacity]);
  if (!runs) return false;
  for (std::size_t k = 0; k < count; ++k) {
    stretch_run& run = runs[k];
    run.start = static_cast<std::int64_t>(k) * layout.stretch_bytes;
    const std::int64_t limit = run.start + layout.stretch_bytes + layout.overlap_bytes;
    run.limit.store(limit > in.new_size || k + 1 == count ? in.new_size : limit,
                    std::memory_order_relaxed);
    run.reached.store(run.start, std::memory_order_relaxed);
    run.running = true;
  }
  kept_budget own_budget{{0}, {0}};
  kept_budget& left = budget != nullptr ? *budget : own_budget;
  left.probes.store(layout.max_logged_probes, std::memory_order_relaxed);
  left.bytes.store(layout.max_kept_bytes, std::memory_order_relaxed);
  shared_work<MakeSearch> work{
      &in, &make_search, layout, runs.get(), count, capacity, {0}, left, first_run_probes(layout),
      {},  count,        0};
  {
    thread_group helpers;
    helpers.start(threads > 1 ? threads - 1 : 0, worker<MakeSearch>, &work);
    worker<MakeSearch>(&work);
  }
  if (stats != nullptr) stats->splits = work.splits;
  // The runs in order of their starts (runs[0] starts at 0).
  const std::unique_ptr<std::size_t[]> order(new (std::nothrow) std::size_t[work.used]);
  if (!order) return false;
  for (std::size_t r = 0; r < work.used; ++r) order[r] = r;
  std::stable_sort(order.get(), order.get() + work.used,
                   [&](std::size_t a, std::size_t b) { return runs[a].start < runs[b].start; });

  // The true scan's searches where it goes on by itself, on all threads.
  search_batches<MakeSearch> batches(make_search, in.new_size, threads);

  // The records taken are exactly the true ones up to `at`, a true state
  // (the initial one to begin with).
  scan_state at;
  bool grew = true;
  // What the true scan's own record extensions learn, for those after.
  diagonal_agreements agreements;
  const auto spliced = [&](const record_span& r) {
    grew = grew && take(r);
    return grew;
  };
  // The records of a run from its e-th on, from the true state `at` where
  // they start; at ends after the last.
  const auto take_records = [&](const stretch_run& run, std::size_t e) {
    for (; e < run.records.size() && grew; ++e) spliced(run.records[e].read(run.start, at));
  };
  take_records(runs[0], 0);
  at = runs[0].end;
  for (std::size_t k = 1; k < work.used && at.new_pos < in.new_size && grew; ++k) {
    // The runs before the last one are behind the true scan for good.
    if (k >= 2) runs[order[k - 2]].release();
    const stretch_run& run = runs[order[k]];
    // The first kept step at or past the true scan's position.
    std::size_t s = 0;
    const auto step_pos = [&](std::size_t t) {
      return run.start + std::int64_t{run.steps[t].new_offset};
    };
    const auto agrees = [&](const scan_state& st) {
      while (s < run.steps.size() && step_pos(s) < st.new_pos) ++s;
      for (std::size_t t = s; t < run.steps.size() && step_pos(t) == st.new_pos; ++t) {
        if (run.steps[t].match_len == st.match_len &&
            run.delta_after(run.steps[t].records_before) == st.last_delta) {
          s = t;
          return true;
        }
      }
      return false;
    };
    bool agreed = agrees(at);
    if (!agreed) {
      // The true scan goes on by itself until it agrees with a kept step, or
      // through the run's stretch, with the kept probes of the run before,
      // this one and those after where they have them (its positions only
      // grow).
      kept_lookup<stretch_run> kept(runs.get(), order.get(), k - 1, work.used);
      kept_lookup<stretch_run> ahead(runs.get(), order.get(), k - 1, work.used);
      const auto held = [&](std::int64_t p) noexcept {
        match found;
        return ahead.find(p, &found);
      };
      const auto search = [&](std::int64_t pos) noexcept {
        match found;
        if (!kept.find(pos, &found)) return batches.find(pos, held);
        if (stats != nullptr) ++stats->probes_reused;
        return found;
      };
      const std::int64_t stop = run.end.new_pos > run.stop ? run.end.new_pos : run.stop;
      scan_until(
          in, search, at, stop, [&](const record_span& r, const scan_state&) { return spliced(r); },
          [&](const scan_state& st) {
            agreed = s < run.steps.size() && agrees(st);
            return !agreed;
          },
          [](std::int64_t) noexcept { return false; }, &agreements);
      if (!grew) return false;
    }
    if (!agreed) {
      if (stats != nullptr) ++stats->never_met;
      continue;
    }
    // On the run's trajectory: its records come where the true ones come.
    bool joined = false;
    for (std::size_t e = run.steps[s].records_before; e < run.records.size() && grew; ++e) {
      const scan_state after = run.records[e].after(run.start);
      scan_state st{after.new_pos, after.match_len, after.match_pos, at.last_new, at.last_old, 0};
      spliced(next_record(in, st, &agreements));
      at = st;
      if (st == after) {
        take_records(run, e + 1);
        joined = true;
        break;
      }
    }
    if (!grew) return false;
    // Either way the true scan now stands where the run ended, with the
    // run's last_new and last_old once joined, else with its own.
    at = scan_state{run.end.new_pos,
                    run.end.match_len,
                    run.end.match_pos,
                    joined ? run.end.last_new : at.last_new,
                    joined ? run.end.last_old : at.last_old,
                    run.end.last_delta};
    if (stats != nullptr) ++(joined ? stats->joined : stats->followed);
  }
  // Whatever no run covered (only when runs stopped early) the true scan
  // finishes by itself.
  if (at.new_pos < in.new_size && grew) {
    const search_batches<MakeSearch>& search = batches;
    scan_until(
        in, search, at, in.new_size,
        [&](const record_span& r, const scan_state&) { return spliced(r); },
        [](const scan_state&) { return true; }, [](std::int64_t) noexcept { return false; },
        &agreements);
  }
  return grew;
}

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_DIFF_PARALLEL_SCAN_H
