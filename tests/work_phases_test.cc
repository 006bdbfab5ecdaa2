// Catches phases of work whose items run twice or not at all, whose step
// between phases runs before the last item of a phase or sees less than it
// wrote, or that wait for a member that never came.
#include "parallel/threads/work_phases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "parallel/threads/thread_group.h"

namespace packdiff::testing {
namespace {

// Phases of the given sizes, run by `members` threads of which only the
// first `arriving` come before the work ends; every item adds its phase's
// number to its own slot and checks that the phase before is complete.
struct phased_work {
  std::vector<std::uint32_t> sizes;
  std::vector<std::vector<std::uint32_t>> runs;  // per phase, per item
  std::vector<std::uint32_t> opened;             // per phase: the step's mark
  work_phases phases;
  std::size_t phase = 0;
  unsigned uneven = 0;  // items whose cost differs by up to this many steps
  std::atomic<unsigned> out_of_order{0};

  explicit phased_work(std::vector<std::uint32_t> phase_sizes) : sizes(std::move(phase_sizes)) {
    for (const std::uint32_t items : sizes) runs.emplace_back(items, 0);
    opened.assign(sizes.size(), 0);
  }

  void start() {
    opened[0] = 1;
    phases.open(sizes[0]);
  }

  void member() {
    auto item = [&](std::uint32_t k) noexcept {
      const std::size_t p = phase;
      if (opened[p] != 1) out_of_order.fetch_add(1);
      if (p > 0) {
        for (const std::uint32_t done : runs[p - 1]) {
          if (done != 1) out_of_order.fetch_add(1);
        }
      }
      // Uneven items finish out of the order they were taken in.
      for (volatile unsigned step = 0; step < (k * 7919u) % (uneven + 1) * 64;) step = step + 1;
      ++runs[p][k];
    };
    auto between = [&]() noexcept {
      for (const std::uint32_t done : runs[phase]) {
        if (done != 1) out_of_order.fetch_add(1);
      }
      if (++phase == sizes.size()) return phases.open(0);
      opened[phase] = 1;
      phases.open(sizes[phase]);
    };
    phases.run(item, between);
  }
};

TEST(WorkPhases, EveryItemOnceAndEveryStepBetweenWholePhases) {
  struct work_case {
    const char* name;
    std::vector<std::uint32_t> sizes;
    unsigned members;
    bool spins;
    unsigned uneven = 0;
  };
  const work_case cases[] = {
      {"one member", {3, 1, 5}, 1, true},
      {"fewer items than members", {1, 2, 1, 3, 1}, 8, true},
      {"many short phases", std::vector<std::uint32_t>(2000, 3), 4, true},
      {"long phases", {5000, 1, 5000, 7}, 6, true},
      {"members that sleep at once", std::vector<std::uint32_t>(300, 2), 5, false},
      {"items of uneven cost", std::vector<std::uint32_t>(200, 9), 4, true, 300},
  };
  for (const work_case& c : cases) {
    phased_work work(c.sizes);
    work.phases.set_spinning(c.spins);
    work.uneven = c.uneven;
    work.start();
    thread_group helpers;
    const auto body = [](void* context) noexcept { static_cast<phased_work*>(context)->member(); };
    ASSERT_EQ(helpers.start(c.members - 1, body, &work), c.members - 1);
    work.member();
    helpers.join();
    EXPECT_EQ(work.phase, c.sizes.size()) << c.name;
    EXPECT_EQ(work.out_of_order.load(), 0u) << c.name;
    for (std::size_t p = 0; p < c.sizes.size(); ++p) {
      for (std::uint32_t k = 0; k < c.sizes[p]; ++k) {
        ASSERT_EQ(work.runs[p][k], 1u) << c.name << ", phase " << p << ", item " << k;
      }
    }
  }
}

TEST(WorkPhases, AMemberThatComesAfterTheEndNeitherWaitsNorWorks) {
  // Three of four members do all the work; the fourth, descheduled until
  // then, finds the work ended.
  phased_work work({4, 9, 2, 6});
  work.start();
  thread_group early;
  const auto body = [](void* context) noexcept { static_cast<phased_work*>(context)->member(); };
  ASSERT_EQ(early.start(3, body, &work), 3u);
  early.join();
  EXPECT_EQ(work.phase, 4u);
  work.member();
  EXPECT_EQ(work.phase, 4u);
  EXPECT_EQ(work.out_of_order.load(), 0u);
}

}  // namespace
}  // namespace packdiff::testing
