// How many threads a team that meets often should run on beside the other
// work of the machine.
#ifndef PACKDIFF_PARALLEL_THREADS_FREE_PROCESSORS_H
#define PACKDIFF_PARALLEL_THREADS_FREE_PROCESSORS_H

namespace packdiff {

// The processors this thread may run on (fewer than online under taskset).
unsigned usable_processors() noexcept;

// How many of `threads` a team that meets often should take on a machine
// of `processors` on which `others` tasks besides this one run.  A member
// that waits for a processor holds up every member, so the team leaves the
// others' processors to them, and never takes more than seven processors
// in eight: with every processor taken, each task that wakes while the
// team runs stalls a member, and the team loses to one of fewer members.
// At least 1.
unsigned fit_to_machine(unsigned threads, unsigned processors, unsigned others) noexcept;

// fit_to_machine for this machine now: the processors this thread may run
// on, and the tasks the kernel counts running besides it (/proc/loadavg),
// the median of five looks a fifth of a millisecond apart, so that one
// burst of short tasks does not leave the team on one thread; no others
// where that count cannot be read.
unsigned fit_to_machine(unsigned threads) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_FREE_PROCESSORS_H
