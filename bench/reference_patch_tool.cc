// packdiff_reference_diff OLD NEW PATCH: writes the patch file that the
// independent reference engine makes, in the same file layout as `packdiff
// diff`, so that the benchmark can time the reference and compare the two
// patches byte for byte.  The reference sorts by plain recursion, so it runs
// on a thread with a large stack.  Benchmark tool only; not installed.
#include <bzlib.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "format/patch_format.h"
#include "reference/reference_engine.h"

namespace {

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

bool read_whole(const char* path, std::vector<std::uint8_t>* out) {
  const file_ptr f(std::fopen(path, "rb"));
  if (!f) return false;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
  out->resize(static_cast<std::size_t>(size) + 1);
  return std::fread(out->data(), 1, static_cast<std::size_t>(size), f.get()) ==
         static_cast<std::size_t>(size);
}

struct job {
  const std::vector<std::uint8_t>* old_data;
  const std::vector<std::uint8_t>* new_data;
  std::vector<std::uint8_t> records;
};

void* run_reference(void* argument) {
  auto* j = static_cast<job*>(argument);
  j->records = packdiff::reference::reference_diff(*j->old_data, *j->new_data);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: packdiff_reference_diff OLD NEW PATCH\n");
    return 2;
  }
  std::vector<std::uint8_t> old_data;
  std::vector<std::uint8_t> new_data;
  if (!read_whole(argv[1], &old_data) || !read_whole(argv[2], &new_data)) {
    std::fprintf(stderr, "packdiff_reference_diff: cannot read the inputs\n");
    return 1;
  }
  old_data.pop_back();
  new_data.pop_back();
  job j{&old_data, &new_data, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{1} << 30);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, run_reference, &j) != 0) return 1;
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);

  const file_ptr out(std::fopen(argv[3], "wb"));
  if (!out) return 1;
  std::uint8_t header[packdiff::kHeaderSize];
  for (std::size_t k = 0; k < packdiff::kMagicSize; ++k) {
    header[k] = static_cast<std::uint8_t>(packdiff::kMagic[k]);
  }
  packdiff::encode_offset(static_cast<std::int64_t>(new_data.size()),
                          header + packdiff::kMagicSize);
  if (std::fwrite(header, 1, sizeof header, out.get()) != sizeof header) return 1;
  int error = BZ_OK;
  BZFILE* bz = BZ2_bzWriteOpen(&error, out.get(), 9, 0, 0);
  if (error != BZ_OK) return 1;
  // The library's bridge writes the stream as bsdiff's writes come; bzip2's
  // output does not depend on how its input is cut into writes.
  if (!j.records.empty()) {
    BZ2_bzWrite(&error, bz, j.records.data(), static_cast<int>(j.records.size()));
  }
  const bool written = error == BZ_OK;
  BZ2_bzWriteClose(&error, bz, 0, nullptr, nullptr);
  if (!written || error != BZ_OK) {
    std::fprintf(stderr, "packdiff_reference_diff: failed\n");
    return 1;
  }
  return 0;
}
