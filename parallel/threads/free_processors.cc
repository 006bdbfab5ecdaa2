// Counting the processors a job may take.
#include "parallel/threads/free_processors.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/owners.h"

namespace packdiff {

unsigned usable_processors() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

unsigned fit_to_machine(unsigned threads, unsigned processors, unsigned others) noexcept {
  const unsigned most = processors - processors / 8;
  const unsigned free = others < processors ? processors - others : 1;
  return std::max(1u, std::min({threads, free, most}));
}

unsigned fit_to_machine(unsigned threads) noexcept {
  const unsigned processors = usable_processors();
  if (threads <= 1) return 1;
  // "0.52 0.61 0.70 3/412 12345": the fourth field counts the tasks running
  // now, this one among them.
  constexpr int kLooks = 5;
  unsigned running[kLooks];
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) {
      const timespec pause{0, 200'000};
      nanosleep(&pause, nullptr);
    }
    const unique_file loadavg{std::fopen("/proc/loadavg", "re")};
    if (!loadavg || std::fscanf(loadavg.get(), "%*s %*s %*s %u/", &running[look]) != 1 ||
        running[look] == 0) {
      return fit_to_machine(threads, processors, 0);
    }
  }
  std::nth_element(running, running + kLooks / 2, running + kLooks);
  return fit_to_machine(threads, processors, running[kLooks / 2] - 1);
}

}  // namespace packdiff
