// Times the suffix sort of whole files: the library's induced sort on one
// thread, the parallel engine's sort on each thread count asked for, and,
// when the build found it, libdivsufsort as a yardstick.  Every array is
// checked against the first one.  With -H every sort works in memory
// advised for huge pages (text, array and work space), as the CLI gives its
// suffix array; else in plain heap blocks.  The sorts of a file take turns,
// one run of each a round, so that a change in the machine's speed between
// rounds falls on all of them alike.  With -1 the one-thread sorts (the
// library's and the yardstick) run in the first round only, so that the
// rounds of a busy machine go to the teams.  One line per file and sort:
//
//   sort_bench [-H] [-1] [-s] [-t THREADS,...] [-r RUNS] FILE...
//
// (a THREADS of 0: the team the diff takes on every online core, fitted
// to the machine as each sort starts and to the file)
//
//   file <TAB> bytes <TAB> sort <TAB> threads <TAB> best seconds <TAB> same
//   <TAB> median seconds
//
// With -s, the library's sort runs RUNS more times through a driver that
// times each of its steps on each level, and a line per level gives the
// mean milliseconds of each step:
//
//   file <TAB> level positions <TAB> classify seed first-induction name place last-induction
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/huge_pages.h"
#include "diff/induced_sort.h"
#include "diff/induced_sort_steps.h"
#include "parallel/diff/parallel_sort.h"
#include "parallel/threads/free_processors.h"
#include "reference/patch_writer.h"

#ifdef PACKDIFF_BENCH_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

// n zeroed entries of T, 2 MiB-aligned and advised for huge pages when
// `huge` (the pages are touched here, before any timing, as a vector's are).
template <typename T>
class block {
 public:
  block(std::size_t n, bool huge) : n_(n) {
    constexpr std::size_t kAlign = std::size_t{2} << 20;
    const std::size_t bytes =
        (std::max<std::size_t>(n, 1) * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    data_.reset(static_cast<T*>(std::aligned_alloc(kAlign, bytes)));
    if (!data_) throw std::bad_alloc();
    if (huge) packdiff::advise_huge_pages(data_.get(), bytes);
    std::memset(static_cast<void*>(data_.get()), 0, bytes);
  }
  T* data() const { return data_.get(); }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  struct release {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, release> data_;
  std::size_t n_;
};

template <typename T>
bool same(const block<T>& a, const block<T>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A count of 0 stands for the team the diff takes with every online core:
// fitted to the machine as the sort starts, and to the image.
unsigned team_for(unsigned threads, std::uint32_t n) {
  if (threads != 0) return threads;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return packdiff::fit_sort_team(
      packdiff::fit_to_machine(online > 0 ? static_cast<unsigned>(online) : 1u), n);
}

// The timings of one sort: empty, or a single -1 once one failed.
using timings = std::vector<double>;

// One timing of sort() into *times.
template <typename F>
void time_into(timings* times, F sort) {
  if (!times->empty() && times->front() < 0) return;
  const auto start = clock_type::now();
  if (!sort()) {
    *times = {-1};
    return;
  }
  times->push_back(std::chrono::duration<double>(clock_type::now() - start).count());
}

void report(const char* path, std::size_t n, const char* name, unsigned threads, timings times,
            bool same) {
  std::sort(times.begin(), times.end());
  const double best = times.empty() ? -1 : times.front();
  const double median = times.empty() ? -1 : times[times.size() / 2];
  std::printf("%s\t%zu\t%s\t%u\t%.3f\t%s\t%.3f\n", path, n, name, threads, best,
              same ? "yes" : "no", median);
  std::fflush(stdout);
}

namespace steps = packdiff::induced_sort_steps;

// The milliseconds of each step of one level, summed over the sorts.
struct level_times {
  std::uint64_t positions = 0;
  double ms[6] = {};  // classify, seed, first induction, name, place, last induction
};

// The library's one-thread driver with each step timed, per level (a level
// is told by its length: each is at most half the one above it).
class timing_driver : public steps::serial_driver {
 public:
  explicit timing_driver(std::vector<level_times>* levels) : levels_(levels) {}

  template <typename C, typename T>
  void classify(const steps::level<C, T>& v) noexcept {
    timed(v.n, 0, [&] { serial_driver::classify(v); });
  }
  template <typename C, typename T>
  void seed(const steps::level<C, T>& v, T empty) noexcept {
    timed(v.n, 1, [&] { serial_driver::seed(v, empty); });
  }
  template <bool gather_lms, typename C, typename T>
  T induce(const steps::level<C, T>& v) noexcept {
    T result = 0;
    timed(v.n, gather_lms ? 2 : 5, [&] { result = serial_driver::template induce<gather_lms>(v); });
    return result;
  }
  template <typename C, typename T>
  T name(const steps::level<C, T>& v, T n1, T empty, T* unique) noexcept {
    T result = 0;
    timed(v.n, 3, [&] { result = serial_driver::name(v, n1, empty, unique); });
    return result;
  }
  template <typename C, typename T>
  void place(const steps::level<C, T>& v, T n1, T empty) noexcept {
    timed(v.n, 4, [&] { serial_driver::place(v, n1, empty); });
  }

 private:
  template <typename F>
  void timed(std::uint64_t positions, int step, F f) {
    const auto start = clock_type::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    auto at = std::find_if(levels_->begin(), levels_->end(),
                           [&](const level_times& l) { return l.positions == positions; });
    if (at == levels_->end()) at = levels_->insert(levels_->end(), level_times{positions, {}});
    at->ms[step] += ms;
  }
  std::vector<level_times>* levels_;
};

// -s: runs sorts through the timing driver, then a line per level, the
// largest first; false if a sort fails or gives another array.
bool report_steps(const char* path, const block<std::uint8_t>& data, std::uint32_t n,
                  const block<std::uint32_t>& expected, const block<unsigned char>& arena,
                  int runs) {
  const block<std::uint32_t> sa(std::size_t{n} + 1, false);
  std::vector<level_times> levels;
  for (int r = 0; r < runs; ++r) {
    timing_driver driver(&levels);
    if (!steps::induced_sort_with(sa.data(), data.data(), n, arena.data(), arena.size(), driver) ||
        !same(sa, expected)) {
      return false;
    }
  }
  std::sort(levels.begin(), levels.end(),
            [](const level_times& a, const level_times& b) { return a.positions > b.positions; });
  for (const level_times& l : levels) {
    std::printf("%s\tlevel %llu\t", path, static_cast<unsigned long long>(l.positions));
    for (int step = 0; step < 6; ++step)
      std::printf(step == 0 ? "%.1f" : " %.1f", l.ms[step] / runs);
    std::printf("\n");
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

constexpr const char* kUsage =
    "usage: sort_bench [-H] [-1] [-s] [-t THREADS,...] [-r RUNS] FILE...\n"
    "  -H          sort in memory advised for huge pages, as the tool gives it\n"
    "  -1          the one-thread sorts (the library's and the yardstick) in the first round only\n"
    "  -s          then RUNS more one-thread sorts with each step timed: a line per level,\n"
    "              file, level positions, mean ms of classify seed first-induction name\n"
    "              place last-induction\n"
    "  -t LIST     thread counts of the parallel sort, comma-separated (default 2,4,8;\n"
    "              0 is the team fitted to the machine; an empty list times none)\n"
    "  -r RUNS     rounds, each sort once a round; the best time is reported (default 3)\n"
    "prints: file, bytes, sort, threads, best seconds, same array as the library's sort,\n"
    "        median seconds\n";

int main(int argc, char** argv) {
  std::vector<unsigned> thread_counts{2, 4, 8};
  int runs = 3;
  bool huge = false;
  bool one_round = false;
  bool step_times = false;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--help") == 0 || std::strcmp(argv[a], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int opt; (opt = getopt(argc, argv, "H1st:r:")) != -1;) {
    if (opt == 'H') {
      huge = true;
    } else if (opt == '1') {
      one_round = true;
    } else if (opt == 's') {
      step_times = true;
    } else if (opt == 't') {
      thread_counts.clear();
      for (char* p = optarg; *p != '\0';) {
        thread_counts.push_back(static_cast<unsigned>(std::strtoul(p, &p, 10)));
        if (*p == ',') ++p;
      }
    } else if (opt == 'r') {
      runs = std::atoi(optarg);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  for (int a = optind; a < argc; ++a) {
    std::vector<std::uint8_t> file;
    if (!packdiff::reference::read_file(argv[a], &file) || file.size() > packdiff::kMaxOldSize32) {
      std::fprintf(stderr, "sort_bench: cannot take %s\n", argv[a]);
      return 1;
    }
    const auto n = static_cast<std::uint32_t>(file.size());
    const block<std::uint8_t> data(n, huge);
    if (n != 0) std::memcpy(data.data(), file.data(), n);
    const block<std::uint32_t> expected(std::size_t{n} + 1, huge), sa(std::size_t{n} + 1, huge);
    // The work space bsdiff gives the sort: its group-array block.
    const block<unsigned char> arena(8 * (std::size_t{n} + 1), huge);
    // The library's sort fills `expected`, the one every other array is
    // checked against.
    timings one;
    std::vector<timings> team(thread_counts.size());
    std::vector<char> team_same(thread_counts.size(), 1);
    timings yardstick;
#ifdef PACKDIFF_BENCH_DIVSUFSORT
    // libdivsufsort leaves out the empty suffix: its array is ours from 1.
    const block<saidx_t> ds(n, huge);
#endif
    for (int r = 0; r < runs; ++r) {
      const bool alone = r == 0 || !one_round;
      if (alone) {
        time_into(&one, [&] {
          return packdiff::induced_sort(expected.data(), data.data(), n, arena.data(),
                                        arena.size());
        });
      }
      for (std::size_t k = 0; k < thread_counts.size(); ++k) {
        time_into(&team[k], [&] {
          return packdiff::parallel_sort_suffixes(sa.data(), data.data(), n,
                                                  team_for(thread_counts[k], n));
        });
        team_same[k] = team_same[k] && same(sa, expected);
      }
#ifdef PACKDIFF_BENCH_DIVSUFSORT
      if (alone) {
        time_into(&yardstick,
                  [&] { return divsufsort(data.data(), ds.data(), static_cast<saidx_t>(n)) == 0; });
      }
#endif
    }
    report(argv[a], n, "induced_sort", 1, one, true);
    for (std::size_t k = 0; k < thread_counts.size(); ++k) {
      report(argv[a], n, "parallel_sort", thread_counts[k], team[k], team_same[k] != 0);
    }
#ifdef PACKDIFF_BENCH_DIVSUFSORT
    bool same = true;
    for (std::uint32_t i = 0; i < n && same; ++i)
      same = static_cast<std::uint32_t>(ds[i]) == expected[i + 1];
    report(argv[a], n, "divsufsort", 1, yardstick, same);
#else
    (void)yardstick;
#endif
    if (step_times && !report_steps(argv[a], data, n, expected, arena, runs)) {
      std::fprintf(stderr, "sort_bench: the timed sort of %s failed\n", argv[a]);
      return 1;
    }
  }
  return 0;
}
