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
// on, and as the others a quarter of the load of the last minute
// (/proc/loadavg), rounded down.  The count of tasks running at the moment
// of a look says little: it counts this process's own threads as they
// start or finish, and work that comes in bursts (builds, tests) is seldom
// running at that moment but stalls the team all the same.  A quarter:
// beside such work a team that left half the load lost to one that left a
// quarter, which did as well as one that looked at the load not at all
// (bench/RESULTS.md).  A run of this tool in the last minute counts too.
// No others where the load cannot be read.
unsigned fit_to_machine(unsigned threads) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_FREE_PROCESSORS_H
