// Catches calls on different threads sharing state: eight threads make and
// apply patches on their own files at once (run under ThreadSanitizer by
// scripts/test-asan.sh), and every result must be right byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/patch_files.h"
#include "packdiff.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

TEST(Concurrency, EightThreadsMakeAndApplyAtOnce) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/packdiff-threads-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  // Each worker lowers this and then spins until it reaches zero, so no thread starts its rounds
  // before all eight are running and their calls can overlap.
  std::atomic<int> waiting{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is shared by reference
    // and outlives the workers, which are joined below.
    workers.emplace_back([&, t] {
      // A seed per thread gives each its own repeatable data, whatever the scheduling.
      std::mt19937 rng(static_cast<unsigned>(40 + t));
      const std::string base = dir + "/t" + std::to_string(t) + "-";
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        bytes old_data(8000 + rng() % 16000);
        for (auto& b : old_data) b = static_cast<std::uint8_t>(rng());
        bytes new_data = old_data;
        new_data.resize(new_data.size() + rng() % 2000, 'n');
        // An index drawn twice is flipped back, so at most 100 bytes change here.
        for (int i = 0; i < 100; ++i) new_data[rng() % new_data.size()] ^= 0x11;
        if (!write_file(base + "old", old_data) || !write_file(base + "new", new_data)) {
          // Workers only count failures; the main thread checks the total after the joins.
          ++failures;
          continue;
        }
        // The file bridge, then the engines on memory alone.
        const bool made = make_patch_file((base + "old").c_str(), (base + "new").c_str(),
                                          (base + "patch").c_str())
                              .ok();
        const bool applied = apply_patch_file((base + "old").c_str(), (base + "out").c_str(),
                                              (base + "patch").c_str())
                                 .ok();
        bytes out;
        bytes records;
        bytes rebuilt;
        const bool in_memory = make_records(old_data, new_data, &records) == 0 &&
                               apply_records(old_data, static_cast<std::int64_t>(new_data.size()),
                                             records, &rebuilt) == 0;
        // read_file is tested before out is compared, so out is looked at only after a successful
        // read.
        if (!made || !applied || !read_file(base + "out", &out) || out != new_data || !in_memory ||
            rebuilt != new_data) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // The directory goes only after all workers are joined, since they keep using files in it until
  // then.
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace packdiff::testing
