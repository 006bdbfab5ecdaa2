// Catches a parallel suffix sort whose array differs from the induced sort's
// for any thread count or any cut of the scans into blocks: blocks of one
// slot, blocks cut short by a live bucket pointer, stretches scanned alone,
// every mix of the two, and the levels of names below the byte level
// (entries filled or overwritten inside the block that read them); and a
// sort whose heap fails at any of its allocations, which must end with the
// right array or false, and with no thread left behind.
#include "parallel/diff/parallel_sort.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diff/induced_sort.h"
#include "parallel/threads/free_processors.h"
#include "reference/generated_inputs.h"

// The sort's own heap calls (the test binary links them wrapped): when
// armed, the call numbered fail_at fails.
namespace {
struct heap_seam {
  bool armed = false;
  int calls = 0;
  int fail_at = 0;
  bool next_fails() { return armed && ++calls == fail_at; }
} seam;
}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
void* __wrap_malloc(std::size_t size) { return seam.next_fails() ? nullptr : __real_malloc(size); }
void* __wrap_calloc(std::size_t count, std::size_t size) {
  return seam.next_fails() ? nullptr : __real_calloc(count, size);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  return seam.next_fails() ? nullptr : __real_aligned_alloc(alignment, size);
}
}

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;
using bytes = std::vector<std::uint8_t>;

std::vector<std::uint32_t> serial_sort(const bytes& in) {
  const auto n = static_cast<std::uint32_t>(in.size());
  std::vector<std::uint32_t> sa(in.size() + 1);
  std::vector<unsigned char> arena(
      static_cast<std::size_t>(induced_sort_arena_bytes<std::uint32_t>(n)));
  EXPECT_TRUE(induced_sort(sa.data(), in.data(), n, arena.data(), arena.size()));
  return sa;
}

struct text_case {
  std::string name;
  bytes data;
};

std::vector<text_case> texts() {
  std::mt19937_64 rng(11);
  std::vector<text_case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one byte", {7}});
  cases.push_back({"two bytes", {9, 3}});
  cases.push_back({"zeros", bytes(3000, 0)});
  cases.push_back({"0xff run", bytes(3000, 0xff)});
  for (const char* unit : {"ab", "abc", "aab", "abcdefg", "\xff\xfe", "\x01\x00\x00"}) {
    cases.push_back(
        {std::string("period ") + std::to_string(std::string(unit).size()), periodic(3000, unit)});
  }
  cases.push_back({"alphabet 2", random_bytes(rng, 6000, 2)});
  cases.push_back({"alphabet 4", random_bytes(rng, 6000, 4)});
  cases.push_back({"alphabet 256", random_bytes(rng, 6000, 256)});
  // Binary-like: random parts between runs of 0x00 and 0xff, then edited
  // copies of itself, so that long repeats recurse deep.
  bytes mixed;
  for (int part = 0; part < 12; ++part) {
    const bytes piece = random_bytes(rng, 100 + below(rng, 900), part % 3 == 0 ? 3 : 256);
    mixed.insert(mixed.end(), piece.begin(), piece.end());
    mixed.insert(mixed.end(), below(rng, 400), part % 2 == 0 ? 0x00 : 0xff);
  }
  bytes repeated = mixed;
  for (int copy = 0; copy < 3; ++copy) {
    const bytes again = edited(rng, mixed, 5);
    repeated.insert(repeated.end(), again.begin(), again.end());
  }
  cases.push_back({"runs and edited repeats", repeated});
  return cases;
}

TEST(ParallelSort, SameArrayForEveryThreadCountAndCut) {
  // The first two meet once per slot or two: three threads are enough there.
  const sort_layout layouts[] = {
      {0, 1, 1, 1},          // blocks of one slot per thread
      {0, 3, 1, 5},          // short blocks, short lone stretches
      {0, 64, 8, 3},         // blocks often cut short by a live pointer
      {0, 4096, 1, 64},      // blocks as long as the live pointers allow
      {0, 16, 1u << 30, 7},  // no block ever worth it: the lone scan throughout
  };
  for (const text_case& text : texts()) {
    const std::vector<std::uint32_t> expected = serial_sort(text.data);
    for (const sort_layout& layout : layouts) {
      for (const unsigned threads : {2u, 3u, 8u}) {
        if (layout.block_per_thread < 8 && threads != 3) continue;
        std::vector<std::uint32_t> sa(text.data.size() + 1);
        ASSERT_TRUE(parallel_sort_suffixes(sa.data(), text.data.data(),
                                           static_cast<std::uint32_t>(text.data.size()), threads,
                                           layout));
        EXPECT_EQ(sa, expected) << text.name << ", " << threads << " threads, block "
                                << layout.block_per_thread << "/" << layout.min_block_per_thread
                                << "/" << layout.serial_run;
      }
    }
  }
}

TEST(ParallelSort, ShortTextsOverSmallAlphabets) {
  // Levels of a few names shared out over threads: shares of no slot or
  // one, runs of a name cut by a share's end, and levels too crowded for
  // the shorter recursion of the unique names.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 400; ++i) {
    const bytes in = random_bytes(rng, below(rng, 300), 1 + static_cast<unsigned>(below(rng, 4)));
    const std::vector<std::uint32_t> expected = serial_sort(in);
    std::vector<std::uint32_t> sa(in.size() + 1);
    ASSERT_TRUE(parallel_sort_suffixes(sa.data(), in.data(), static_cast<std::uint32_t>(in.size()),
                                       3, {0, 64, 1, 16}));
    ASSERT_EQ(sa, expected) << "input " << i;
  }
}

TEST(ParallelSort, DefaultLayoutOnALargerImage) {
  // Above the size where the default layout starts its threads.
  std::mt19937_64 rng(5);
  bytes in = random_bytes(rng, 3u << 19, 256);
  for (std::size_t i = 0; i < in.size(); i += 4096) in[i] = 0;
  const bytes tail = edited(rng, bytes(in.begin(), in.begin() + (1 << 19)), 20);
  in.insert(in.end(), tail.begin(), tail.end());
  const std::vector<std::uint32_t> expected = serial_sort(in);
  for (const unsigned threads : {1u, 4u}) {
    std::vector<std::uint32_t> sa(in.size() + 1);
    ASSERT_TRUE(parallel_sort_suffixes(sa.data(), in.data(), static_cast<std::uint32_t>(in.size()),
                                       threads));
    EXPECT_EQ(sa, expected) << threads << " threads";
  }
}

// The team's size: the machine's load and the work bound it, the threads
// asked for cap it, and it is never 0.
TEST(ParallelSort, TeamFitsTheMachineAndTheImage) {
  struct machine_case {
    unsigned threads;
    unsigned processors;
    unsigned others;
    unsigned team;
  };
  const machine_case machines[] = {
      {15, 15, 0, 14},                // one processor in eight stays free
      {15, 15, 1, 14},                // which one other task may take
      {8, 15, 0, 8},                  // fewer asked for than free
      {15, 15, 5, 10},                // the others' processors left to them
      {15, 15, 14, 1},                // a full machine: one thread
      {15, 15, 40, 1},                // more others than processors
      {16, 16, 0, 14},                // two in sixteen free
      {4, 4, 0, 4},                   // a small machine keeps every processor
      {4, 4, 1, 3},    {1, 1, 0, 1},  // one processor
      {0, 15, 0, 1},                  // never 0
  };
  for (const machine_case& c : machines) {
    EXPECT_EQ(fit_to_machine(c.threads, c.processors, c.others), c.team)
        << c.threads << " threads, " << c.processors << " processors, " << c.others << " others";
  }
  // More threads asked for never give fewer, so all the cores never run on
  // fewer threads than some of them.
  for (unsigned others = 0; others < 20; ++others) {
    for (unsigned threads = 1; threads < 16; ++threads) {
      EXPECT_LE(fit_to_machine(threads, 15, others), fit_to_machine(threads + 1, 15, others));
      EXPECT_LE(fit_to_machine(threads, 15, others), threads);
    }
  }
  const unsigned here = fit_to_machine(8);
  EXPECT_GE(here, 1u);
  EXPECT_LE(here, 8u);

  struct image_case {
    unsigned threads;
    std::uint64_t n;
    unsigned team;
  };
  const image_case images[] = {
      {15, std::uint64_t{100} << 20, 15},  // work for every member
      {15, 3000000, 11},                   // 256 KiB a member at least
      {15, 1u << 18, 1},                   // one member's worth
      {15, 100, 1},                        // a tiny image
      {0, 1u << 30, 1},                    // never 0
  };
  for (const image_case& c : images) {
    EXPECT_EQ(fit_sort_team(c.threads, c.n), c.team)
        << c.threads << " threads, " << c.n << " bytes";
  }
}

// Threads of this process, from /proc/self/task.
int thread_count_now() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return count;
}

// The count once it has settled at `expected`, or after a second: a joined
// thread may stay listed for a moment while the kernel finishes its exit,
// where a thread left behind stays for good.
int thread_count(int expected) {
  int count = thread_count_now();
  for (int wait = 0; count != expected && wait < 100; ++wait) {
    usleep(10000);
    count = thread_count_now();
  }
  return count;
}

TEST(ParallelSort, EveryFailedAllocationGivesTheArrayOrFalseAndNoThreadLeft) {
  // Periodic and repeated enough to keep counts and name bits for two
  // levels of names.
  std::mt19937_64 rng(3);
  bytes in = periodic(4000, "abcab");
  const bytes noise = random_bytes(rng, 3000, 3);
  in.insert(in.end(), noise.begin(), noise.end());
  in.insert(in.end(), in.begin(), in.begin() + 5000);
  const std::vector<std::uint32_t> expected = serial_sort(in);
  // One sort first: a sanitizer's runtime may start a thread of its own
  // with the first thread the process makes.
  {
    std::vector<std::uint32_t> sa(in.size() + 1);
    ASSERT_TRUE(parallel_sort_suffixes(sa.data(), in.data(), static_cast<std::uint32_t>(in.size()),
                                       4, {0, 64, 8, 16}));
  }
  int threads_before = thread_count_now();
  for (int wait = 0; wait < 20; ++wait) {  // the warm-up's threads finish exiting
    usleep(10000);
    threads_before = std::min(threads_before, thread_count_now());
  }
  bool reached_the_end = false;
  for (int fail_at = 1; !reached_the_end; ++fail_at) {
    std::vector<std::uint32_t> sa(in.size() + 1);
    seam = heap_seam{true, 0, fail_at};
    const bool sorted = parallel_sort_suffixes(
        sa.data(), in.data(), static_cast<std::uint32_t>(in.size()), 4, {0, 64, 8, 16});
    reached_the_end = seam.calls < fail_at;
    seam.armed = false;
    if (sorted) {
      EXPECT_EQ(sa, expected) << "allocation " << fail_at << " failed";
    }
    EXPECT_EQ(thread_count(threads_before), threads_before)
        << "allocation " << fail_at << " failed";
    ASSERT_LT(fail_at, 100);
  }
}

}  // namespace
}  // namespace packdiff::testing
