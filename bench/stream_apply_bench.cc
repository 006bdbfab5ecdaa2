// The bounded-memory apply road (apply_patch_streaming, behind
// PackStreamJNI.pack) against the in-memory one (apply_patch_file, behind
// PackJNI.pack): wall time, peak anonymous memory and peak RSS of each call.
//
// Each call runs in a child process of its own; the parent reads the child's
// RssAnon from /proc/PID/status every 200 microseconds while it runs (heap
// and stacks, not the mapped old file), and takes the peak RSS from wait4.
// The two roads alternate, so that a slow moment of the machine touches both.
// Each pair has output files of its own, and the output's file system is
// synced before each call (outside the timing): a flush in one call then
// waits for that call's own writes only, not for a journal that the calls
// before it left, such as the blocks freed where a larger file was
// replaced (on a file system mounted with discard they are discarded at
// the next commit, which the streaming road's flush forces).
//
//   stream_apply_bench pairs ROUNDS OUT_DIR OLD PATCH [OLD PATCH ...]
//   stream_apply_bench large GIB OUT_DIR
//       writes a small old file and a patch whose new file is GIB GiB (the old
//       file repeated), applies it through the streaming road and checks it.
//   stream_apply_bench flush ROUNDS OUT_DIR MIB [MIB ...]
//       writes MIB MiB to a new file in pieces of the streaming road's write
//       buffer, paced like a decompressor, with and without the write-back
//       started per span (packdiff::write_back), and times the final fsync;
//       also with every byte written to the device before the fsync
//       (sync_file_range's wait), which leaves it the device's flush alone.
#include <bzlib.h>
#include <fcntl.h>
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
#include "bridge/replacing_output.h"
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

// Everything written to the file system of dir so far is on the disk.
void settle(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)syncfs(fd);
  close(fd);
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
    const std::string memory_out = out_dir + "/memory-" + std::to_string(k / 2) + ".out",
                      stream_out = out_dir + "/stream-" + std::to_string(k / 2) + ".out";
    std::vector<double> memory_s, stream_s;
    measured memory_peak, stream_peak;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      settle(out_dir);
      const measured m = in_child([&] {
        return packdiff::apply_patch_file(old_path.c_str(), memory_out.c_str(), patch_path.c_str())
            .ok();
      });
      settle(out_dir);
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

// One file of mib MiB written in pieces of the write buffer, busy-waiting
// between them as a decompressor would (about 100 MiB/s), and flushed: the
// seconds of the writes and of the fsync.
struct flush_times {
  double write_s = 0;
  double fsync_s = 0;
};

enum class flush_way { plain, ahead, written_first };

flush_times write_and_flush(const std::string& path, int mib, flush_way way) {
  constexpr std::int64_t kPiece = packdiff::kWriteBuffer;
  constexpr double kPieceSeconds = 0.0025;
  std::vector<char> piece(static_cast<std::size_t>(kPiece), 7);
  flush_times t;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return t;
  packdiff::write_back back;
  const double start = now();
  for (std::int64_t at = 0; at < std::int64_t{mib} << 20; at += kPiece) {
    if (write(fd, piece.data(), piece.size()) != kPiece) break;
    if (way != flush_way::plain) back.wrote(fd, kPiece);
    for (const double until = now() + kPieceSeconds; now() < until;) {
    }
  }
  if (way == flush_way::written_first) {
    (void)sync_file_range(
        fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  const double written = now();
  (void)fsync(fd);
  t.write_s = written - start;
  t.fsync_s = now() - written;
  close(fd);
  return t;
}

void run_flush(int mib, int rounds, const std::string& out_dir) {
  const std::string path = out_dir + "/flush.out";
  std::vector<double> fsync_s[3];
  for (int r = 0; r < rounds; ++r) {
    for (const flush_way way : {flush_way::plain, flush_way::ahead, flush_way::written_first}) {
      std::remove(path.c_str());
      settle(out_dir);
      fsync_s[static_cast<int>(way)].push_back(write_and_flush(path, mib, way).fsync_s);
    }
  }
  std::remove(path.c_str());
  for (auto& times : fsync_s) std::sort(times.begin(), times.end());
  std::printf("| %d MiB | %.4f | %.4f | %.4f |\n", mib, fsync_s[0][fsync_s[0].size() / 2],
              fsync_s[1][fsync_s[1].size() / 2], fsync_s[2][fsync_s[2].size() / 2]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "pairs") == 0) {
    return run_pairs(std::atoi(argv[2]), argv[3], argv + 4, argc - 4);
  }
  if (argc == 4 && std::strcmp(argv[1], "large") == 0)
    return run_large(std::atoi(argv[2]), argv[3]);
  if (argc >= 5 && std::strcmp(argv[1], "flush") == 0 && std::atoi(argv[2]) > 0) {
    std::printf(
        "| new file | fsync s, no write-back | fsync s, write-back per span | fsync s, data "
        "written first |\n|---|---|---|---|\n");
    for (int k = 4; k < argc; ++k) run_flush(std::atoi(argv[k]), std::atoi(argv[2]), argv[3]);
    return 0;
  }
  std::fprintf(stderr,
               "usage: stream_apply_bench pairs ROUNDS OUT_DIR OLD PATCH [OLD PATCH ...]\n"
               "       stream_apply_bench large GIB OUT_DIR\n"
               "       stream_apply_bench flush ROUNDS OUT_DIR MIB [MIB ...]\n");
  return 2;
}
