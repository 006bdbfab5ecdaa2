// packdiff_plain_diff OLD NEW PATCH: writes the patch file that the plain
// reference engine makes, in the same file layout as `packdiff diff`, so that
// the benchmark can time the plain engine and compare the two patches byte
// for byte.  Benchmark tool only; not installed.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "packdiff.h"
#include "patch_format.h"
#include "plain_diff.h"

namespace {

struct file_closer {
  // unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Leaves one zero byte behind the contents, so a 10-byte file gives a vector of 11 and an empty
// file still has a non-null data(). Callers must take that byte off the size.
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

// Turns libbz2's status into the sink's 0 or -1. The const_cast is needed because BZ2_bzWrite
// takes a plain void pointer, though it only reads the data.
int32_t bz_write(bsdiff_sink* sink, const void* data, int32_t length) {
  int error = BZ_OK;
  BZ2_bzWrite(&error, static_cast<BZFILE*>(sink->context), const_cast<void*>(data), length);
  return error == BZ_OK ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: packdiff_plain_diff OLD NEW PATCH\n");
    return 2;
  }
  std::vector<std::uint8_t> old_data;
  std::vector<std::uint8_t> new_data;
  if (!read_whole(argv[1], &old_data) || !read_whole(argv[2], &new_data)) {
    std::fprintf(stderr, "packdiff_plain_diff: cannot read the inputs\n");
    return 1;
  }
  const auto old_size = static_cast<std::int64_t>(old_data.size() - 1);
  const auto new_size = static_cast<std::int64_t>(new_data.size() - 1);
  const file_ptr out(std::fopen(argv[3], "wb"));
  if (!out) return 1;
  std::uint8_t header[packdiff::kHeaderSize];
  for (std::size_t k = 0; k < packdiff::kMagicSize; ++k) {
    header[k] = static_cast<std::uint8_t>(packdiff::kMagic[k]);
  }
  // The new size follows the magic, and both go out uncompressed. The header must be written
  // before the compressor opens, because the bzip2 stream starts at the file's current position.
  packdiff::encode_offset(new_size, header + packdiff::kMagicSize);
  if (std::fwrite(header, 1, sizeof header, out.get()) != sizeof header) return 1;
  int error = BZ_OK;
  BZFILE* bz = BZ2_bzWriteOpen(&error, out.get(), 9, 0, 0);
  if (error != BZ_OK) return 1;
  bsdiff_sink sink{bz, std::malloc, std::free, bz_write};
  const int result =
      packdiff::plain::plain_bsdiff(old_data.data(), old_size, new_data.data(), new_size, &sink);
  // Runs even when the diff failed, to release the handle. Closing also compresses and writes what
  // is still buffered, so an error can first appear here; out must still be open at this point.
  BZ2_bzWriteClose(&error, bz, 0, nullptr, nullptr);
  if (result != 0 || error != BZ_OK) {
    std::fprintf(stderr, "packdiff_plain_diff: failed\n");
    return 1;
  }
  return 0;
}
