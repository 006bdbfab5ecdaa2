// The bounded-memory apply road (apply_patch_streaming, behind
// PackStreamJNI.pack) against the in-memory one (apply_patch_file, behind
// PackJNI.pack): wall time, peak anonymous memory and peak RSS of each call.
//
// Each call runs in a child process of its own; the parent reads the child's
// RssAnon from /proc/PID/status every 200 microseconds while it runs (heap
// and stacks, not the mapped old file), and takes the peak RSS from wait4.
// The two roads alternate, so that a slow moment of the machine touches both.
//
//   stream_apply_bench pairs ROUNDS OUT_DIR OLD PATCH [OLD PATCH ...]
//   stream_apply_bench large GIB OUT_DIR
//       writes a small old file and a patch whose new file is GIB GiB (the old
//       file repeated), applies it through the streaming road and checks it.
#include <bzlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bridge/patch_files.h"
#include "bridge/streaming_apply.h"
#include "reference/patch_writer.h"

namespace {

struct measured {
  double seconds = 0;
  long peak_anon_kib = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

long rss_anon_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::strtol(line + 8, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename Call>
measured in_child(Call call) {
  measured m;
  const double start = now();
  const pid_t child = fork();
  if (child == 0) _exit(call() ? 0 : 1);
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    m.peak_anon_kib = std::max(m.peak_anon_kib, rss_anon_kib(child));
    usleep(200);
  }
  m.seconds = now() - start;
  m.peak_rss_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

bool same_files(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() ||
        std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
  }
  return !x && !y;
}

int run_pairs(int rounds, const std::string& out_dir, char** args, int count) {
  std::printf(
      "| pair | pack s | stream s | stream / pack | pack anon MiB | stream anon MiB |"
      " pack RSS MiB | stream RSS MiB | same file |\n|---|---|---|---|---|---|---|---|---|\n");
  for (int k = 0; k + 1 < count; k += 2) {
    const std::string old_path = args[k], patch_path = args[k + 1];
    const std::string memory_out = out_dir + "/memory.out", stream_out = out_dir + "/stream.out";
    std::vector<double> memory_s, stream_s;
    measured memory_peak, stream_peak;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      const measured m = in_child([&] {
        return packdiff::apply_patch_file(old_path.c_str(), memory_out.c_str(), patch_path.c_str())
            .ok();
      });
      const measured s = in_child([&] {
        return packdiff::apply_patch_streaming(old_path.c_str(), stream_out.c_str(),
                                               patch_path.c_str())
            .ok();
      });
      ok = ok && m.ok && s.ok;
      memory_s.push_back(m.seconds);
      stream_s.push_back(s.seconds);
      memory_peak.peak_anon_kib = std::max(memory_peak.peak_anon_kib, m.peak_anon_kib);
      memory_peak.peak_rss_kib = std::max(memory_peak.peak_rss_kib, m.peak_rss_kib);
      stream_peak.peak_anon_kib = std::max(stream_peak.peak_anon_kib, s.peak_anon_kib);
      stream_peak.peak_rss_kib = std::max(stream_peak.peak_rss_kib, s.peak_rss_kib);
    }
    std::sort(memory_s.begin(), memory_s.end());
    std::sort(stream_s.begin(), stream_s.end());
    const double pm = memory_s[memory_s.size() / 2], ps = stream_s[stream_s.size() / 2];
    std::printf("| %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.1f | %.1f | %s |\n", old_path.c_str(),
                pm, ps, ps / pm, mib(memory_peak.peak_anon_kib), mib(stream_peak.peak_anon_kib),
                mib(memory_peak.peak_rss_kib), mib(stream_peak.peak_rss_kib),
                ok && same_files(memory_out, stream_out) ? "yes" : "NO");
    std::fflush(stdout);
  }
  return 0;
}

// Old: 1 MiB of random bytes.  Records: add 1 MiB of zeros over the whole
// old file, insert nothing, move back to its start, so the new file is the
// old one repeated.
int run_large(int gib, const std::string& out_dir) {
  constexpr std::int64_t kOld = std::int64_t{1} << 20;
  const std::int64_t new_size = std::int64_t{gib} << 30;
  std::mt19937_64 rng(3);
  packdiff::reference::bytes old_data(kOld);
  for (auto& b : old_data) b = static_cast<std::uint8_t>(rng());
  const std::string old_path = out_dir + "/large.old", patch_path = out_dir + "/large.patch",
                    new_path = out_dir + "/large.new";
  if (!packdiff::reference::write_file(old_path, old_data)) return 1;
  std::FILE* patch = std::fopen(patch_path.c_str(), "wb");
  if (patch == nullptr) return 1;
  const packdiff::reference::bytes header = packdiff::reference::patch_file(new_size, {});
  std::fwrite(header.data(), 1, header.size(), patch);
  int error = BZ_OK;
  BZFILE* bz = BZ2_bzWriteOpen(&error, patch, 9, 0, 0);
  packdiff::reference::bytes record;
  packdiff::reference::append_record(&record, kOld, 0, -kOld);
  std::vector<char> zeros(static_cast<std::size_t>(kOld), 0);
  const double made_at = now();
  for (std::int64_t at = 0; at < new_size; at += kOld) {
    BZ2_bzWrite(&error, bz, record.data(), static_cast<int>(record.size()));
    BZ2_bzWrite(&error, bz, zeros.data(), static_cast<int>(zeros.size()));
  }
  BZ2_bzWriteClose(&error, bz, 0, nullptr, nullptr);
  std::fclose(patch);
  std::printf("patch for %d GiB written in %.1f s\n", gib, now() - made_at);
  const measured s = in_child([&] {
    return packdiff::apply_patch_streaming(old_path.c_str(), new_path.c_str(), patch_path.c_str())
        .ok();
  });
  // The new file is the old one repeated.
  bool right = s.ok;
  std::ifstream in(new_path, std::ios::binary);
  std::vector<char> piece(static_cast<std::size_t>(kOld));
  std::int64_t total = 0;
  while (right && in.read(piece.data(), kOld)) {
    right = std::memcmp(piece.data(), old_data.data(), piece.size()) == 0;
    total += kOld;
  }
  right = right && total == new_size;
  std::printf(
      "| new file | stream s | peak anon MiB | peak RSS MiB | right |\n|---|---|---|---|---|\n"
      "| %d GiB | %.1f | %.1f | %.1f | %s |\n",
      gib, s.seconds, mib(s.peak_anon_kib), mib(s.peak_rss_kib), right ? "yes" : "NO");
  std::remove(new_path.c_str());
  std::remove(patch_path.c_str());
  std::remove(old_path.c_str());
  return right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "pairs") == 0) {
    return run_pairs(std::atoi(argv[2]), argv[3], argv + 4, argc - 4);
  }
  if (argc == 4 && std::strcmp(argv[1], "large") == 0)
    return run_large(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr,
               "usage: stream_apply_bench pairs ROUNDS OUT_DIR OLD PATCH [OLD PATCH ...]\n"
               "       stream_apply_bench large GIB OUT_DIR\n");
  return 2;
}
