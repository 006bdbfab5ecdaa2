// Catches a parallel diff whose write calls or bytes differ from bsdiff's for any thread count or
// any cut of the scan, including runs that never meet the true scan and more threads than
// stretches.
#include "parallel/diff/parallel_diff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reference/generated_inputs.h"
#include "reference/memory_io.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;
using bytes = std::vector<std::uint8_t>;

struct observed {
  int result = 0;
  std::vector<std::int32_t> writes;
  bytes stream;
};

template <typename Engine>
observed run(Engine engine, const bytes& old_data, const bytes& new_data,
             std::size_t fail_write_at = 0) {
  recording_sink sink;
  sink.fail_write_at = fail_write_at;
  observed o;
  o.result = engine(old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
                    static_cast<std::int64_t>(new_data.size()), &sink.sink);
  o.writes = sink.writes;
  o.stream = sink.bytes;
  EXPECT_TRUE(sink.all_released());
  return o;
}

struct pair_case {
  std::string name;
  bytes old_data;
  bytes new_data;
};

std::vector<pair_case> pairs() {
  std::mt19937_64 rng(77);
  const bytes code = random_bytes(rng, 40000, 256);
  const bytes binaryish = [&] {
    bytes b;
    for (int s = 0; s < 30; ++s) {
      const bytes part =
          random_bytes(rng, 200 + static_cast<std::size_t>(rng()) % 4000, s % 3 == 0 ? 4 : 256);
      b.insert(b.end(), part.begin(), part.end());
      b.insert(b.end(), static_cast<std::size_t>(rng()) % 700, 0);
    }
    return b;
  }();
  // A 1000-byte block repeated, and the same with single bytes changed at
  // random places: more stretches of that period than a search keeps, so
  // that each thread's searches list them.
  const std::string block(code.begin(), code.begin() + 1000);
  const auto substituted = [&](bytes b, int count) {
    for (int k = 0; k < count; ++k) b[static_cast<std::size_t>(rng() % b.size())] ^= 0x5A;
    return b;
  };
  return {
      {"both empty", {}, {}},
      {"empty old", {}, random_bytes(rng, 5000, 256)},
      {"empty new", code, {}},
      {"one byte each", {7}, {7}},
      {"one byte new", code, {9}},
      {"identical", code, code},
      {"random edits", code, edited(rng, code, 60)},
      {"binary with padding", binaryish, edited(rng, binaryish, 50)},
      {"disjoint", code, random_bytes(rng, 30000, 256)},
      {"zeros vs few changed", bytes(60000, 0), edited(rng, bytes(60000, 0), 6)},
      {"period 2", periodic(40000, "\x12\x34"), edited(rng, periodic(40000, "\x12\x34"), 8)},
      {"period 7", periodic(40000, "ABCDEFG"), edited(rng, periodic(40000, "ABCDEFG"), 8)},
      // Long agreements that repeat with a period the searches find, and
      // whose stretches each thread keeps from one of its runs to the next.
      {"period 100", periodic(40000, std::string(code.begin(), code.begin() + 100)),
       edited(rng, periodic(40000, std::string(code.begin(), code.begin() + 100)), 8)},
      // More stretches of that period than a search keeps: each thread's
      // searches list them.
      {"period 1000, bytes changed in the old", substituted(periodic(300000, block), 60),
       periodic(20000, block)},
      // Searches position after position through the run, then long matches.
      {"long run in the new", code,
       [&] {
         bytes b = code;
         b.insert(b.begin() + 15000, 50000, 0);
         return b;
       }()},
      {"small alphabet", random_bytes(rng, 30000, 2), random_bytes(rng, 30000, 2)},
      {"small alphabet edits", random_bytes(rng, 30000, 3),
       edited(rng, random_bytes(rng, 30000, 3), 40)},
  };
}

int sequential(const std::uint8_t* o, std::int64_t os, const std::uint8_t* n, std::int64_t ns,
               bsdiff_sink* sink) {
  return bsdiff(o, os, n, ns, sink);
}

TEST(ParallelDiff, SameWritesForEveryThreadCountAndCut) {
  const std::vector<scan_layout> layouts = {
      // Stretches of a few hundred bytes: many splices, more stretches than
      // threads, and with 8 threads more threads than some inputs have
      // stretches.
      {300, 200, 1000},
      {4096, 1024, 1 << 20},
      // No overlap: runs are met only by the true scan going on by itself.
      {2000, 0, 1 << 20},
      // Runs that keep nothing never meet: the true scan does everything.
      {1000, 500, 0},
      // Runs cut short after two records.
      {5000, 2000, 2},
      // One stretch for the whole image.
      {1 << 30, 0, 1 << 20},
      // Idle threads split the runs: the whole image, then small stretches
      // with runs that keep little.
      {1 << 30, 300, 1 << 20, 64},
      {600, 200, 40, 16},
      // Runs keep their probes for the splice: every one, and from the
      // third of a streak on with a budget that runs out.
      {2000, 0, 1 << 20, 0, 1 << 20, 0},
      {600, 200, 1000, 16, 5000, 2},
      // Runs keep a step only every so many bytes: the true scan meets them
      // at a later step than where it joined them.
      {2000, 500, 1 << 20, 0, 0, 0, 300},
      {600, 200, 40, 16, 5000, 2, 50},
      // All that the runs keep from a budget that runs out: a hundred-odd
      // records and steps in all, then with probes too.
      {600, 200, 1000, 16, 0, 0, 1, 3000},
      {2000, 500, 1 << 20, 0, 1 << 20, 0, 64, 60000},
  };
  for (const pair_case& c : pairs()) {
    const observed want = run(sequential, c.old_data, c.new_data);
    ASSERT_EQ(want.result, 0) << c.name;
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      for (std::size_t l = 0; l <= layouts.size(); ++l) {
        const scan_layout* layout = l < layouts.size() ? &layouts[l] : nullptr;
        const std::string label =
            c.name + ", " + std::to_string(threads) + " threads, layout " + std::to_string(l);
        const observed got = run(
            [&](const std::uint8_t* o, std::int64_t os, const std::uint8_t* n, std::int64_t ns,
                bsdiff_sink* sink) { return parallel_bsdiff(o, os, n, ns, sink, threads, layout); },
            c.old_data, c.new_data);
        EXPECT_EQ(got.result, want.result) << label;
        EXPECT_EQ(got.writes, want.writes) << label;
        ASSERT_TRUE(got.stream == want.stream) << label;
      }
    }
  }
}

// A near copy is mostly one add section as long as the image, which the
// engine subtracts in pieces on several threads: the last piece short, the
// changed bytes in the first, a middle and the last piece.
TEST(ParallelDiff, LongAddSectionSharedOutGivesTheSameWrite) {
  std::mt19937_64 rng(33);
  const bytes old_data = random_bytes(rng, (std::size_t{6} << 20) + 12345, 256);
  bytes new_data = old_data;
  for (const std::size_t at : {std::size_t{100}, (std::size_t{3} << 20) + 7, new_data.size() - 3})
    new_data[at] ^= 0x5A;
  const observed want = run(sequential, old_data, new_data);
  ASSERT_EQ(want.result, 0);
  ASSERT_TRUE(std::any_of(want.writes.begin(), want.writes.end(),
                          [](std::int32_t w) { return w > (4 << 20); }));
  for (const unsigned threads : {2u, 8u}) {
    const observed got =
        run([&](const std::uint8_t* o, std::int64_t os, const std::uint8_t* n, std::int64_t ns,
                bsdiff_sink* sink) { return parallel_bsdiff(o, os, n, ns, sink, threads); },
            old_data, new_data);
    EXPECT_EQ(got.result, 0) << threads;
    EXPECT_EQ(got.writes, want.writes) << threads;
    EXPECT_TRUE(got.stream == want.stream) << threads;
  }
}

// The one-thread scan's records, with the search make_search() gives.
template <typename MakeSearch>
std::vector<record_span> scan_alone(const diff_images& in, const MakeSearch& make_search) {
  std::vector<record_span> records;
  scan_state st;
  const auto search = make_search();
  scan_until(
      in, search, st, in.new_size,
      [&](const record_span& r, const scan_state&) {
        records.push_back(r);
        return true;
      },
      [](const scan_state&) { return true; });
  return records;
}

// Where parallel_scan hands the records to.
auto into(pod_buffer<record_span>* out) {
  return [out](const record_span& r) noexcept { return out->push_back(r); };
}

bool same_records(const pod_buffer<record_span>& got, const std::vector<record_span>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const record_span& a = got[k];
    const record_span& b = want[k];
    if (a.new_start != b.new_start || a.old_start != b.old_start || a.add_length != b.add_length ||
        a.insert_length != b.insert_length || a.old_move != b.old_move) {
      return false;
    }
  }
  return true;
}

// A search as the table below gives it: a maker of one search per thread.
using search_fn = std::function<match(std::int64_t)>;
using search_maker = std::function<search_fn()>;

// What a splice did: its statistics and how many searches its runs and the
// true scan made, against those of the one-thread scan.
struct splice_outcome {
  scan_stats stats;
  std::size_t searches;
  std::size_t alone_searches;
};

// The splice takes the paths it is meant to: runs that meet at once, runs
// that never meet, runs whose kept probes serve the true scan, runs split
// by idle threads; each gives the one-thread scan's records.
TEST(ParallelDiff, SplicePaths) {
  std::mt19937_64 rng(5);
  const bytes old_data = random_bytes(rng, 50000, 256);
  const bytes new_data = edited(rng, old_data, 80);
  const auto images = [&](const bytes& new_bytes, std::size_t size) {
    return diff_images{old_data.data(), static_cast<std::int64_t>(old_data.size()),
                       new_bytes.data(), static_cast<std::int64_t>(size)};
  };
  const diff_images in = images(new_data, new_data.size());
  // The new image is the old one 7 bytes on.
  const bytes shifted(old_data.begin() + 7, old_data.end() - 1000);
  const diff_images apart = images(shifted, shifted.size());
  // Every fifth byte differs.
  bytes every_fifth = old_data;
  for (std::size_t i = 0; i < every_fifth.size(); i += 5) every_fifth[i] ^= 0x5A;
  const diff_images aligned = images(every_fifth, every_fifth.size());
  const diff_images same_image = images(old_data, old_data.size());
  const diff_images empty = images(new_data, 0);

  // Every search made, by any scan.
  std::atomic<std::size_t> searches{0};
  const auto counted = [&](search_fn f) -> search_maker {
    return [&searches, f] {
      return [&searches, f](std::int64_t pos) {
        searches.fetch_add(1, std::memory_order_relaxed);
        return f(pos);
      };
    };
  };
  // A 20-byte match at every 50th position and nothing elsewhere: a run
  // from a fresh state probes the same positions as the true scan and meets
  // it at its first record.
  const search_fn every_50th = [](std::int64_t pos) {
    return pos % 50 == 0 ? match{20, (pos * 7919) % 40000} : match{0, 0};
  };
  // A 20-byte match at every 1000th position, at delta 7 only the first
  // time: the true scan takes delta 7 there and breaks at every match
  // without a record, while a run from a fresh state writes a record at
  // each match, at another delta.  The true scan goes on by itself
  // everywhere, probing the positions the runs probed, and takes their kept
  // results (past the overlap and the first 8 of a streak).
  const search_fn apart_every_1000th = [](std::int64_t pos) {
    if (pos % 1000 != 500) return match{0, 0};
    return match{20, pos == 500 ? pos + 7 : (pos * 31) % 40000};
  };
  // The same, but each position without a match finds another result, not
  // one that follows from the last by a rule of the probe log.
  const search_fn apart_distinct = [](std::int64_t pos) {
    if (pos % 1000 != 500) return match{0, (pos * 7919) % 40000};
    return match{20, pos == 500 ? pos + 7 : (pos * 31) % 40000};
  };
  // 10 bytes at delta 0 everywhere, of which 8 are aligned, never enough
  // for a record: one pass of the inner loop over the whole image.  Each run
  // gives its pass up past its stretch; the true scan makes the whole pass
  // itself, with the runs' kept results.
  const search_fn ten_aligned = [end = aligned.new_size](std::int64_t pos) {
    return pos + 10 <= end ? match{10, pos} : match{0, 0};
  };
  // The last 4 bytes differ: a match at delta 0 to the end from every
  // position, one byte shorter at each, which never has all its bytes
  // aligned nor more than 8 that are not.  One pass of the inner loop from
  // the start to the end, the first run's pass too, which it gives up past
  // its stretch as the others do theirs.
  bytes tail_changed = old_data;
  for (std::size_t i = tail_changed.size() - 4; i < tail_changed.size(); ++i) tail_changed[i] ^= 1;
  const diff_images tail = images(tail_changed, tail_changed.size());
  const search_fn to_the_end = [end = tail.new_size](std::int64_t pos) {
    return match{end - pos, pos};
  };
  // 300 bytes at delta 0 everywhere: the scan jumps from match to match.
  const search_fn jumps = [end = same_image.new_size](std::int64_t pos) {
    return match{pos + 300 <= end ? 300 : end - pos, pos};
  };
  // every_50th, but the first thread's search holds in the middle until
  // another thread has made its search (every run asks for one), so that
  // an idle thread splits the run.
  std::atomic<unsigned> searches_made{0};
  std::atomic<bool> held{false};
  const search_maker held_every_50th = [&] {
    const bool first = searches_made.fetch_add(1) == 0;
    return [&, first](std::int64_t pos) {
      if (first && pos >= 25000 && !held.exchange(true)) {
        for (int wait = 0; wait < 10000 && searches_made.load() < 2; ++wait) usleep(1000);
      }
      return every_50th(pos);
    };
  };

  const struct {
    const char* name;
    const diff_images& images;
    search_maker make_search;
    search_maker reference;  // for the one-thread scan's records
    unsigned threads;
    scan_layout layout;
    std::function<void(const splice_outcome&)> expect;
  } cases[] = {
      {"runs meet the true scan", in, counted(every_50th), counted(every_50th), 4,
       scan_layout{1000, 500, 100},
       [](const splice_outcome& o) {
         EXPECT_EQ(o.stats.never_met, 0u);
         EXPECT_GT(o.stats.joined, 20u);
       }},
      {"runs that keep nothing never meet", in, counted(every_50th), counted(every_50th), 4,
       scan_layout{1000, 500, 0},
       [](const splice_outcome& o) {
         EXPECT_EQ(o.stats.joined, 0u);
         EXPECT_GT(o.stats.never_met, 20u);
       }},
      // The true scan probes 4900 positions a run, of which the run kept
      // all but 9 of each 980.
      {"kept probes serve the true scan", apart, counted(apart_every_1000th),
       counted(apart_every_1000th), 4, scan_layout{5000, 100, 1 << 20, 0, 1 << 20, 8},
       [](const splice_outcome& o) {
         EXPECT_EQ(o.stats.joined, 0u);
         EXPECT_EQ(o.stats.never_met, 9u);
         EXPECT_GT(o.stats.probes_reused, 8u * 4800);
       }},
      {"kept probes with room for one run's", apart, counted(apart_distinct),
       counted(apart_distinct), 4, scan_layout{5000, 100, 1 << 20, 0, 4096, 8},
       [](const splice_outcome& o) {
         EXPECT_EQ(o.stats.joined, 0u);
         EXPECT_EQ(o.stats.never_met, 9u);
         EXPECT_GT(o.stats.probes_reused, 3000u);
         // The shared room, and the first run's own for the pass it gives
         // up.
         EXPECT_LE(o.stats.probes_reused, 4096u + parallel_scan_detail::first_run_probes(
                                                      scan_layout{5000, 100, 1 << 20, 0, 4096, 8}));
       }},
      // The same room, but the positions without a match all find the same
      // result: a kept streak of them takes the room of one.
      {"repeated results kept in the room of one", apart, counted(apart_every_1000th),
       counted(apart_every_1000th), 4, scan_layout{5000, 100, 1 << 20, 0, 4096, 8},
       [](const splice_outcome& o) {
         EXPECT_EQ(o.stats.never_met, 9u);
         EXPECT_GT(o.stats.probes_reused, 4096u);
       }},
      {"one pass over the whole image", aligned, counted(ten_aligned), counted(ten_aligned), 4,
       scan_layout{3000, 200, 1 << 20, 0, 1 << 20, 8},
       [](const splice_outcome& o) { EXPECT_GT(o.stats.probes_reused, 40000u); }},
      // The same pass with room for a few thousand results: equal matches
      // one byte on are kept as a streak in the room of one.
      {"one pass along a diagonal kept in the room of one", aligned, counted(ten_aligned),
       counted(ten_aligned), 4, scan_layout{3000, 200, 1 << 20, 0, 4096, 8},
       [](const splice_outcome& o) { EXPECT_GT(o.stats.probes_reused, 40000u); }},
      // A match one shorter at each position, in the same room; the first
      // run keeps the probes of the pass it gives up, so the true scan
      // searches hardly a position again.
      {"one long match slid along, the first run's pass too", tail, counted(to_the_end),
       counted(to_the_end), 4, scan_layout{3000, 200, 1 << 20, 0, 4096, 8},
       [](const splice_outcome& o) {
         EXPECT_EQ(o.stats.joined + o.stats.followed, 0u);
         EXPECT_LT(o.searches, o.alone_searches / 10 * 12);
         EXPECT_GT(o.stats.probes_reused, 49000u);
       }},
      // Where the true scan goes on by itself, it searches where the
      // one-thread scan does and the runs where theirs do (over 5,500 bytes
      // a stretch, about 1.1 times the true scan's), not the positions after
      // each match, whose searches may take milliseconds on long matches.
      {"a scan that jumps from match to match", same_image, counted(jumps), counted(jumps), 4,
       scan_layout{5000, 500, 0},
       [](const splice_outcome& o) {
         EXPECT_GT(o.stats.never_met, 5u);
         EXPECT_LT(o.searches, 3 * o.alone_searches);
       }},
      {"more threads than stretches", in, counted(every_50th), counted(every_50th), 64,
       scan_layout{20000, 500, 100}, [](const splice_outcome&) {}},
      {"one run for the whole image, split", in, held_every_50th, counted(every_50th), 4,
       scan_layout{1 << 30, 300, 1 << 20, 64},
       [](const splice_outcome& o) { EXPECT_GT(o.stats.splits, 0u); }},
      {"an empty image", empty, counted(every_50th), counted(every_50th), 4,
       scan_layout{100, 10, 10}, [](const splice_outcome&) {}},
  };
  for (const auto& c : cases) {
    const std::vector<record_span> want = scan_alone(c.images, c.reference);
    splice_outcome outcome{{}, 0, searches.exchange(0)};
    pod_buffer<record_span> got;
    ASSERT_TRUE(
        parallel_scan(c.images, c.make_search, c.threads, c.layout, into(&got), &outcome.stats))
        << c.name;
    outcome.searches = searches.exchange(0);
    EXPECT_TRUE(same_records(got, want)) << c.name;
    SCOPED_TRACE(c.name);
    c.expect(outcome);
  }
}

// The probe log gives back every result it kept, whatever rules its
// streaks follow: the same result, the same match one byte on and one
// shorter (down to length 0, past which that rule cannot go), the same
// diagonal at the same length, such a match with other results among it
// (one or a few in a row, and enough in a row to end the streak), results
// that follow none, and the switches between them, in streaks with gaps;
// and long streaks that follow a rule take the room of one result, those
// with others among them the room of those.
TEST(ParallelDiff, ProbeLogGivesBackWhatItKept) {
  using parallel_scan_detail::kept_allowance;
  using parallel_scan_detail::probe_log;
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::int64_t, match>> kept;
  std::int64_t pos = 3;
  match last{5, 100};
  const auto other = [&] {
    return match{static_cast<std::int64_t>(rng() % 6), static_cast<std::int64_t>(rng() % 500)};
  };
  for (int piece = 0; piece < 4000; ++piece) {
    const auto rule = rng() % 6;
    const auto length = static_cast<int>(rng() % (rule == 3 ? 40 : 9)) + 1;
    if (rng() % 7 == 0) pos += static_cast<std::int64_t>(rng() % 4) + 1;  // a gap
    // The match the positions of a piece of rule 3 follow, one on each.
    match along{1000, 7};
    for (int i = 0; i < length; ++i, ++pos) {
      switch (rule) {
        case 0:
          break;  // the same
        case 1:
          last = last.length > 0 ? match{last.length - 1, last.position + 1}
                                 : match{3, last.position + 7};
          break;
        case 2:
          last = match{last.length, last.position + 1};
          break;
        case 3:
          along = match{along.length - 1, along.position + 1};
          // Others alone, and now and then 2 to 5 of them in a row.
          last = rng() % 4 == 0 ? other() : along;
          if (rng() % 16 == 0) {
            for (auto run = rng() % 4 + 2; run > 0 && i + 1 < length; --run, ++i, ++pos) {
              kept.push_back({pos, other()});
              along = match{along.length - 1, along.position + 1};
            }
          }
          break;
        default:
          last = other();
      }
      kept.push_back({pos, last});
    }
  }
  std::atomic<std::size_t> probes_left{SIZE_MAX};
  std::atomic<std::size_t> bytes_left{SIZE_MAX};
  kept_allowance room(bytes_left, SIZE_MAX, 1);
  probe_log log;
  for (const auto& [p, m] : kept) ASSERT_TRUE(log.keep(p, m, probes_left, room)) << p;
  EXPECT_EQ(log.end(), kept.back().first + 1);
  probe_log::reader reader(&log);
  std::size_t k = 0;
  for (std::int64_t p = 0; p <= log.end(); ++p) {
    // The true scan skips positions it does not probe.
    if (k < kept.size() && kept[k].first == p && rng() % 3 == 0) {
      ++k;
      continue;
    }
    match found;
    const bool held = reader.find(p, &found);
    ASSERT_EQ(held, k < kept.size() && kept[k].first == p) << p;
    if (!held) continue;
    EXPECT_EQ(found.length, kept[k].second.length) << p;
    EXPECT_EQ(found.position, kept[k].second.position) << p;
    ++k;
  }

  // 100,000 positions in three streaks, each following a rule; then
  // 100,000 along one match with another result at every fifth, in less
  // than half the room of a result each.
  std::atomic<std::size_t> small_room{64};
  probe_log ruled;
  for (std::int64_t p = 0; p < 100000; ++p) {
    const match m = p < 30000 ? match{40000 - p, 7 + p} : p < 60000 ? match{12, p} : match{0, 9};
    ASSERT_TRUE(ruled.keep(p, m, small_room, room)) << p;
  }
  std::atomic<std::size_t> fifth_room{40000};  // the room grows in steps
  probe_log apart;
  for (std::int64_t p = 0; p < 100000; ++p) {
    const match m = p % 5 == 4 ? match{3, p % 777} : match{200000 - p, 5 + p};
    ASSERT_TRUE(apart.keep(p, m, fifth_room, room)) << p;
  }
}

// A walk of 30,000 positions without a match (no new byte equals its old
// one), then 300-byte matches to the end (a long run in the new image, then
// a copy of the old): the true scan's batches, grown large on the walk, must
// not search the positions inside the matches after it, which neither the
// one-thread scan nor the runs (their stretches start on multiples of 300)
// ever probe.
TEST(ParallelDiff, BatchesStopAtALongMatchAfterAWalk) {
  std::mt19937_64 rng(5);
  const bytes old_data = random_bytes(rng, 50000, 256);
  bytes flipped = old_data;
  for (std::uint8_t& b : flipped) b ^= 0x5A;
  const diff_images walk{old_data.data(), static_cast<std::int64_t>(old_data.size()),
                         flipped.data(), static_cast<std::int64_t>(flipped.size())};
  std::atomic<std::size_t> off_grid{0};
  const auto make_walk_search = [&, end = walk.new_size] {
    return [&, end](std::int64_t pos) noexcept {
      if (pos < 30000) return match{0, 0};
      if (pos % 300 != 0) off_grid.fetch_add(1, std::memory_order_relaxed);
      return match{pos + 300 <= end ? 300 : end - pos, pos};
    };
  };
  const std::vector<record_span> walk_sequential = scan_alone(walk, make_walk_search);
  ASSERT_EQ(off_grid.load(), 0u);
  for (const unsigned threads : {2u, 8u}) {
    pod_buffer<record_span> walked;
    ASSERT_TRUE(
        parallel_scan(walk, make_walk_search, threads, scan_layout{3000, 300, 0}, into(&walked)));
    EXPECT_TRUE(same_records(walked, walk_sequential));
    // At most a block's searches on each thread past the first match.
    EXPECT_LT(off_grid.exchange(0), 16u * threads) << threads << " threads";
  }
}

TEST(ParallelDiff, FailedWriteStopsAtTheSameCall) {
  std::mt19937_64 rng(8);
  const bytes old_data = random_bytes(rng, 20000, 16);
  const bytes new_data = edited(rng, old_data, 30);
  for (const std::size_t k : {1u, 2u, 5u, 17u}) {
    const observed want = run(sequential, old_data, new_data, k);
    const observed got =
        run([](const std::uint8_t* o, std::int64_t os, const std::uint8_t* n, std::int64_t ns,
               bsdiff_sink* sink) { return parallel_bsdiff(o, os, n, ns, sink, 4); },
            old_data, new_data, k);
    EXPECT_EQ(got.result, -1) << k;
    EXPECT_EQ(got.writes, want.writes) << k;
    EXPECT_TRUE(got.stream == want.stream) << k;
  }
}

}  // namespace
}  // namespace packdiff::testing
