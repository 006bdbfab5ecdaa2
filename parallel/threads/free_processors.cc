// Counting the processors a job may take.
#include "parallel/threads/free_processors.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>

#include "common/owners.h"

namespace packdiff {

// Caps a requested team size by the calling thread's affinity mask and the load average: the
// one-argument overload gathers both figures, and the three-argument one does the arithmetic.
unsigned usable_processors() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

unsigned fit_to_machine(unsigned threads, unsigned processors, unsigned others) noexcept {
  // Integer division reserves nothing below 8 processors: 7 give 7, 8 give 7, 16 give 14.
  const unsigned most = processors - processors / 8;
  const unsigned free = others < processors ? processors - others : 1;
  return std::max(1u, std::min({threads, free, most}));
}

unsigned fit_to_machine(unsigned threads) noexcept {
  const unsigned processors = usable_processors();
  if (threads <= 1) return 1;
  // "0.52 0.61 0.70 3/412 12345": first the load of the last minute.
  const unique_file loadavg{std::fopen("/proc/loadavg", "re")};
  double minute = 0;
  // The negated test also turns away NaN, which %lf can read.
  if (!loadavg || std::fscanf(loadavg.get(), "%lf", &minute) != 1 || !(minute >= 0)) {
    return fit_to_machine(threads, processors, 0);
  }
  // Capped before the cast so that a huge load still fits unsigned. On 8 processors a load of 10
  // gives 2.5, cut to 2, so 16 threads become 6.
  const double others = std::min(minute / 4, static_cast<double>(processors));
  return fit_to_machine(threads, processors, static_cast<unsigned>(others));
}

}  // namespace packdiff
