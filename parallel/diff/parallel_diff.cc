// The parallel diff engine: the suffix array of the old image, the stretch
// lists of both images built once (a list per thread) and shared, the scan spliced from
// speculative runs on several threads (parallel_scan.h), its records written
// in order, as the splice takes them, exactly as bsdiff writes them.
#include "parallel/diff/parallel_diff.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/huge_pages.h"
#include "common/owners.h"
#include "diff/diagonal_agreements.h"
#include "diff/induced_sort.h"
#include "diff/lcp_search.h"
#include "diff/match_search.h"
#include "diff/record_scan.h"
#include "diff/suffix_lcp.h"
#include "parallel/diff/lazy_lcp.h"
#include "parallel/diff/parallel_sort.h"
#include "parallel/threads/free_processors.h"
#include "parallel/threads/parallel_for.h"
#include "parallel/threads/thread_group.h"

namespace packdiff {
namespace {

template <typename T>
using heap_array = std::unique_ptr<T[], heap_freer>;

template <typename T>
heap_array<T> alloc_array(std::size_t count) noexcept {
  if (count > SIZE_MAX / sizeof(T)) return heap_array<T>{};
  return heap_array<T>{static_cast<T*>(std::malloc(count * sizeof(T) + (count == 0 ? 1 : 0)))};
}

// One thread's match search: its own copies of the two stretch indexes
// (whose short lists are built and shared; the lists of longer periods, built
// as the searches need them, go to room of its own) over the shared suffix
// array, and the shared slots of the byte pairs (or none).
// Its comparisons start where the thread's earlier ones left off on the same
// diagonal (diagonal_agreements.h), as the one-thread scan's do.  Once the
// bytes they still read have proved costly, the search over the prefix
// lengths of the old suffixes instead (lazy_lcp.h), with what its last
// search knows.  It keeps agreements in 32 places, not all the table's: on
// a repeat of long blocks with edits, more places let it read fewer bytes
// while its steps over the blocks cost as much time, so that its reading
// would stay under the budget while the prefix lengths serve far better.
struct thread_search {
  const std::uint32_t* suffix_array;
  mutable repeat_index old_image;
  mutable repeat_index new_image;
  const pair_slots<std::uint32_t>* pairs;
  heap_array<repeat_span> wide_room;
  lazy_lcp* lcps;
  mutable std::uint64_t read_before = 0;  // words read when last built or checked
  mutable lcp_hint hint;
  mutable diagonal_agreements agreements;
  match operator()(std::int64_t new_pos) const noexcept {
    const auto pos = static_cast<std::uint64_t>(new_pos);
    if (const suffix_lcp* known = lcps->ready()) {
      return lcp_find_match(suffix_array, *known, old_image.data(), old_image.size(),
                            new_image.data(), new_image.size(), pos, &hint, nullptr, pairs);
    }
    const match m = find_match(suffix_array, old_image, new_image, pos, pairs, &agreements);
    const std::uint64_t read = 8 * agreements.words_read();
    if (read - read_before >= lcps->budget()) {
      read_before = read;
      lcps->build();
    }
    return m;
  }
};

// Builds the lists of both indexes, one list per thread at a time.
void build_indexes(repeat_index* old_image, repeat_index* new_image, unsigned threads) noexcept {
  repeat_index* const images[2] = {old_image, new_image};
  parallel_for(2 * kMaxPeriod, threads, [&](std::size_t k) noexcept {
    images[k / kMaxPeriod]->build_list(static_cast<unsigned>(k % kMaxPeriod + 1));
  });
}

// The slots of the byte pairs, counted in pieces on up to 16 threads (the
// first piece into the table itself, the others into 256 KiB of counts
// each).  old_size >= 2.
void find_pairs_on_threads(const std::uint8_t* old_data, std::uint32_t old_size, unsigned threads,
                           pair_slots<std::uint32_t>* pairs) noexcept {
  constexpr std::size_t kPairs = 65536;
  const unsigned parts = std::min(threads, 16u);
  const heap_array<std::uint32_t> counts =
      parts < 2 ? heap_array<std::uint32_t>{} : alloc_array<std::uint32_t>((parts - 1) * kPairs);
  if (!counts) return find_pair_slots(old_data, old_size, pairs);
  const std::uint32_t positions = old_size - 1;  // that start a pair
  parallel_for(parts, parts, [&](std::size_t k) noexcept {
    const auto from = static_cast<std::uint32_t>(std::uint64_t{positions} * k / parts);
    const auto to = static_cast<std::uint32_t>(std::uint64_t{positions} * (k + 1) / parts);
    std::uint32_t* const mine = k == 0 ? pairs->first : counts.get() + (k - 1) * kPairs;
    std::fill(mine, mine + kPairs, 0u);
    count_byte_pairs(old_data, from, to, mine);
  });
  for (unsigned k = 1; k < parts; ++k) {
    for (std::size_t pair = 0; pair < kPairs; ++pair)
      pairs->first[pair] += counts[(k - 1) * kPairs + pair];
  }
  place_pair_slots(old_data[old_size - 1], pairs);
}

}  // namespace

scan_layout default_scan_layout(std::int64_t new_size, unsigned threads,
                                std::size_t extra_probe_bytes) noexcept {
  const std::int64_t per_thread = new_size / (4 * static_cast<std::int64_t>(threads ? threads : 1));
  const std::int64_t stretch =
      per_thread > (std::int64_t{512} << 10) ? per_thread : std::int64_t{512} << 10;
  const std::int64_t overlap =
      stretch / 8 < (std::int64_t{16} << 10) ? stretch / 8 : std::int64_t{16} << 10;
  const std::int64_t split = stretch / 32 > 2 * overlap ? stretch / 32 : 2 * overlap;
  // A byte of kept records and probes per byte of the new image, of which
  // the probes take at most half, and the extra room, for probes.
  const auto kept = static_cast<std::size_t>(new_size);
  const std::size_t extra = std::min(extra_probe_bytes, SIZE_MAX - kept);
  return {
      .stretch_bytes = stretch,
      .overlap_bytes = overlap,
      .max_kept_per_stretch = static_cast<std::size_t>(stretch / 4) + 1024,
      .split_bytes = split,
      .max_logged_probes = kept / 16 + extra / 8,
      .log_after_streak = 256,
      .step_gap = 64,
      .max_kept_bytes = kept + extra,
  };
}

int parallel_bsdiff(const std::uint8_t* old_data, std::int64_t old_size,
                    const std::uint8_t* new_data, std::int64_t new_size, bsdiff_sink* sink,
                    unsigned threads, const scan_layout* layout, std::uint64_t lcp_budget_per_byte,
                    std::uint64_t lcp_memory_limit) noexcept {
  if (threads <= 1 || old_size < 0 || new_size < 0 ||
      static_cast<std::uint64_t>(old_size) > kMaxOldSize32 ||
      static_cast<std::uint64_t>(new_size) >= SIZE_MAX) {
    return bsdiff(old_data, old_size, new_data, new_size, sink);
  }
  const auto n = static_cast<std::uint32_t>(old_size);
  const std::size_t entries = std::size_t{n} + 1;
  const heap_array<std::uint32_t> suffix_array = alloc_array<std::uint32_t>(entries);
  if (!suffix_array) return -1;
  // Read and written at random by the sort and the search.
  advise_huge_pages(suffix_array.get(), entries * sizeof(std::uint32_t));
  // As much room for the stretch lists as bsdiff gives them.  The lists of
  // longer periods are built by the searches, each in room of its own (at
  // most kWideShare entries a list, 128 KiB; none if it cannot have it).
  constexpr std::size_t kWideShare = std::size_t{1} << 14;
  const std::size_t share = repeat_share(entries * sizeof(std::uint32_t));
  const std::size_t wide_share = std::min(share, kWideShare);
  const heap_array<repeat_span> spans = alloc_array<repeat_span>(2 * kSpanLists * share);
  if (!spans) return -1;
  image_indexes images = index_images(old_data, static_cast<std::uint64_t>(old_size), new_data,
                                      static_cast<std::uint64_t>(new_size), spans.get(), share);
  // Without room for it, the searches read every probe.
  const heap_array<pair_slots<std::uint32_t>> pairs =
      n >= 2 ? alloc_array<pair_slots<std::uint32_t>>(1) : heap_array<pair_slots<std::uint32_t>>{};
  // The sort's team meets hundreds of times a level, and takes only what the
  // machine and the image leave it; the other steps share out their items
  // to whichever thread is free, and take every thread asked for.  A team
  // of two loses to the sort alone (the second member gains less than the
  // meetings cost), so it sorts alone instead.
  const unsigned fitted = fit_sort_team(fit_to_machine(threads), n);
  const unsigned team = fitted == 2 ? 1 : fitted;
  // The stretch lists and the byte pairs need no suffix array: where the
  // machine has a processor the team's fit would grant and the team does
  // not take, they are built beside the sort on one thread, and are ready
  // long before it ends.  Else after it, on every thread asked for: a
  // thread beside a team that takes what the machine grants would keep a
  // member from its processor, and every member waits for that one.
  struct beside_sort {
    image_indexes* images;
    const std::uint8_t* old_data;
    std::uint32_t n;
    pair_slots<std::uint32_t>* pairs;
    unsigned threads;
  } beside{&images, old_data, n, pairs.get(), 1};
  const auto prepare = [](void* context) noexcept {
    const auto& work = *static_cast<const beside_sort*>(context);
    build_indexes(&work.images->old_image, &work.images->new_image, work.threads);
    if (work.pairs != nullptr)
      find_pairs_on_threads(work.old_data, work.n, work.threads, work.pairs);
  };
  const bool spare = team < fit_to_machine(usable_processors());
  bool prepared = false;
  bool sorted = false;
  {
    thread_group aside;
    prepared = spare && aside.start(1, prepare, &beside) == 1;
    sorted = parallel_sort_suffixes(suffix_array.get(), old_data, n, team);
  }
  if (!sorted) return -1;
  if (!prepared) {
    beside.threads = threads;
    prepare(&beside);
  }

  const diff_images in{old_data, old_size, new_data, new_size};
  // The prefix lengths fit beside what the process holds when they are
  // asked for (the mapped images, the suffix array, the stretch lists in
  // use; mostly while the runs scan, before any record is written), with
  // room kept for what grows after: the records and probes the runs may
  // still keep (a byte per new byte, a quarter more for the first run's own
  // probes, and the extra room for probes below with the first run's share
  // of it), two bzip2 coders at work
  // (about 10 MiB each) and 8 MiB more.  More coders at work at once than
  // two could take the diff past its bound by 10 MiB each; on the inputs
  // that build them (near copies) the records are mostly add bytes of
  // zeros, which the coders take faster than the scan gives them.  Where
  // /proc cannot say, the estimate is the images, the suffix array, the
  // scratch and the kept bytes.
  const auto old_bytes = static_cast<std::uint64_t>(old_size);
  const auto new_bytes = static_cast<std::uint64_t>(new_size);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t coders = threads < 2 ? threads : 2;
  const std::uint64_t limit =
      lcp_memory_limit != 0 ? lcp_memory_limit : 10 * old_bytes + 2 * new_bytes + 64 * kMiB;
  const std::uint64_t reserve = new_bytes + new_bytes / 4 + 8 * kMiB + coders * 10 * kMiB;
  const std::uint64_t estimate = 5 * old_bytes + 3 * new_bytes;
  // The runs' probes the true scan takes instead of searching again: where
  // a region of many matches makes passes of the inner loop of hundreds of
  // KiB, the room of the default layout holds a fraction of them.  So they
  // get a third of what the bound leaves free now (the first run's room
  // takes half as much again), at most 2 bytes per new byte: beside the
  // prefix lengths' room where those fit now (they are then built as they
  // would be without it), else beside the scratch the records are written
  // from.
  std::uint64_t extra_probes = 0;
  if (layout == nullptr) {
    const std::uint64_t held = resident_bytes(estimate);
    const std::uint64_t lcp_bytes = suffix_lcp::bytes_needed(n);
    const std::uint64_t taken = held + reserve;
    const std::uint64_t kept_apart =
        lcp_bytes != 0 && taken + lcp_bytes <= limit ? lcp_bytes : new_bytes;
    if (taken + kept_apart < limit)
      extra_probes = std::min((limit - taken - kept_apart) / 3, 2 * new_bytes);
  }
  const scan_layout cut =
      layout != nullptr
          ? *layout
          : default_scan_layout(
                new_size, threads,
                static_cast<std::size_t>(std::min<std::uint64_t>(extra_probes, SIZE_MAX / 4)));
  // What the runs may still keep of their shared budget is known as they
  // scan (what they kept is in what the process holds); the first run's
  // own room for probes is reserved whole.
  parallel_scan_detail::kept_budget kept{{cut.max_logged_probes}, {cut.max_kept_bytes}};
  const std::uint64_t fixed_reserve = reserve - new_bytes + extra_probes / 2;
  const lazy_lcp::memory_rule memory{limit, layout != nullptr ? reserve : fixed_reserve, estimate,
                                     resident_bytes, layout != nullptr ? nullptr : &kept.bytes};
  lazy_lcp lcps(suffix_array.get(), old_data, n, new_bytes, lcp_budget_per_byte, memory);
  const auto make_search = [&] {
    thread_search search{suffix_array.get(),
                         images.old_image,
                         images.new_image,
                         pairs.get(),
                         alloc_array<repeat_span>(2 * kWideLists * wide_share),
                         &lcps,
                         0,
                         {},
                         diagonal_agreements{32}};
    repeat_span* const room = search.wide_room.get();
    search.old_image.own_wide_room(room, wide_share);
    search.new_image.own_wide_room(room != nullptr ? room + kWideLists * wide_share : nullptr,
                                   wide_share);
    return search;
  };
  // Each record is written as the splice takes it, its insert section
  // straight from the new image (the writer copies what it takes): on 64 MiB
  // of random bytes against a byte, copying the one insert section of 64
  // MiB took the memory bound's room for the bzip2 coders.  A near copy's
  // add sections fill the scratch from end to end: huge pages take its
  // first touch in a few faults.
  const heap_array<std::uint8_t> scratch =
      alloc_array<std::uint8_t>(static_cast<std::size_t>(new_size) + 1);
  if (!scratch) return -1;
  advise_huge_pages(scratch.get(), static_cast<std::size_t>(new_size) + 1);
  // A near copy is mostly one add section as long as the new image, which
  // the calling thread would subtract alone while the others wait: long
  // sections are shared out in pieces (the same bytes, in the same one
  // write).
  const auto subtract = [threads](const std::uint8_t* added, const std::uint8_t* base,
                                  std::int64_t count, std::uint8_t* to) noexcept {
    constexpr std::int64_t kPiece = std::int64_t{1} << 20;
    if (count < 4 * kPiece) return subtract_bytes(added, base, count, to);
    const auto pieces = static_cast<std::size_t>((count + kPiece - 1) / kPiece);
    parallel_for(pieces, threads, [&](std::size_t k) noexcept {
      const std::int64_t at = static_cast<std::int64_t>(k) * kPiece;
      subtract_bytes(added + at, base + at, std::min(kPiece, count - at), to + at);
    });
  };
  const auto write = [&](const record_span& r) noexcept {
    return write_record<false>(in, r, scratch.get(), sink, subtract);
  };
  return parallel_scan(in, make_search, threads, cut, write, nullptr, &kept) ? 0 : -1;
}

}  // namespace packdiff
