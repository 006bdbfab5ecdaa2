// Runs a fuzz target's entry point on every file named on the command line,
// or found in a directory named there: how the committed corpora run under
// CTest in a build without libFuzzer.

// 64-bit directory entries also on 32-bit targets, whose plain readdir()
// fails on a file system with large inode numbers.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool run_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<std::uint8_t> data;
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int ran = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    if (stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!run_file(argv[i])) return 1;
      ++ran;
      continue;
    }
    DIR* d = opendir(argv[i]);
    if (d == nullptr) return 1;
    errno = 0;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (!run_file(std::string(argv[i]) + "/" + e->d_name)) return 1;
      ++ran;
      errno = 0;
    }
    const int error = errno;
    closedir(d);
    if (error != 0) {
      std::fprintf(stderr, "replay: cannot list %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("replay: %d inputs\n", ran);
  return ran > 0 ? 0 : 1;
}
