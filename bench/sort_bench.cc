// Times the suffix sort of whole files: the library's induced sort on one
// thread, the parallel engine's sort on each thread count asked for, and,
// when the build found it, libdivsufsort as a yardstick.  Every array is
// checked against the first one.  One line per file and sort:
//
//   sort_bench [-t THREADS,...] [-r RUNS] FILE...
//
//   file <TAB> bytes <TAB> sort <TAB> threads <TAB> best seconds <TAB> same
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diff/induced_sort.h"
#include "parallel/parallel_sort.h"
#include "reference/patch_writer.h"

#ifdef PACKDIFF_BENCH_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

// Best of `runs` timings of sort(), which fills sa[0 .. n].
template <typename F>
double best_of(int runs, F sort) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto start = clock_type::now();
    if (!sort()) return -1;
    best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
  }
  return best;
}

void report(const char* path, std::size_t n, const char* name, unsigned threads, double s,
            bool same) {
  std::printf("%s\t%zu\t%s\t%u\t%.3f\t%s\n", path, n, name, threads, s, same ? "yes" : "no");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> thread_counts{2, 4, 8};
  int runs = 3;
  for (int opt; (opt = getopt(argc, argv, "t:r:")) != -1;) {
    if (opt == 't') {
      thread_counts.clear();
      for (char* p = optarg; *p != '\0';) {
        thread_counts.push_back(static_cast<unsigned>(std::strtoul(p, &p, 10)));
        if (*p == ',') ++p;
      }
    } else if (opt == 'r') {
      runs = std::atoi(optarg);
    } else {
      std::fprintf(stderr, "usage: sort_bench [-t THREADS,...] [-r RUNS] FILE...\n");
      return 2;
    }
  }
  for (int a = optind; a < argc; ++a) {
    std::vector<std::uint8_t> data;
    if (!packdiff::reference::read_file(argv[a], &data) || data.size() > packdiff::kMaxOldSize32) {
      std::fprintf(stderr, "sort_bench: cannot take %s\n", argv[a]);
      return 1;
    }
    const auto n = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint32_t> expected(std::size_t{n} + 1), sa(std::size_t{n} + 1);
    // The work space bsdiff gives the sort: its group-array block.
    std::vector<unsigned char> arena(8 * (std::size_t{n} + 1));
    const double one = best_of(runs, [&] {
      return packdiff::induced_sort(expected.data(), data.data(), n, arena.data(), arena.size());
    });
    report(argv[a], n, "induced_sort", 1, one, true);
    for (const unsigned t : thread_counts) {
      const double s = best_of(
          runs, [&] { return packdiff::parallel_sort_suffixes(sa.data(), data.data(), n, t); });
      report(argv[a], n, "parallel_sort", t, s, sa == expected);
    }
#ifdef PACKDIFF_BENCH_DIVSUFSORT
    // libdivsufsort leaves out the empty suffix: its array is ours from 1.
    std::vector<saidx_t> ds(n);
    const double d = best_of(
        runs, [&] { return divsufsort(data.data(), ds.data(), static_cast<saidx_t>(n)) == 0; });
    bool same = true;
    for (std::uint32_t i = 0; i < n && same; ++i)
      same = static_cast<std::uint32_t>(ds[i]) == expected[i + 1];
    report(argv[a], n, "divsufsort", 1, d, same);
#endif
  }
  return 0;
}
