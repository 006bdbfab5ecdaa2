// Catches size checks that overflow or go missing where size_t and off_t are 32 bits wide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/patch_files.h"
#include "packdiff.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

constexpr bool kSize32 = sizeof(std::size_t) == 4;
constexpr bool kOffset32 = sizeof(off_t) == 4;
constexpr std::int64_t k2p29 = std::int64_t{1} << 29;
constexpr std::int64_t k2p31 = std::int64_t{1} << 31;
constexpr std::int64_t k2p32 = std::int64_t{1} << 32;

struct size_case {
  const char* name;
  std::int64_t old_size;
  std::int64_t new_size;
  // The alloc requests bsdiff makes; the last one is answered with null.
  // Empty: the sizes are refused before any alloc.
  std::vector<std::size_t> allocs;
};

// bsdiff works out (old_size + 1) * 8 and new_size + 1 in size_t.  Refused
// sizes must fail before the first alloc; the largest sizes that fit must
// reach alloc with the exact byte count, so the check is not off by one.
// The image pointers cover one byte: nothing may read them before the allocs.
void expect_refused(const std::vector<size_case>& cases) {
  const std::uint8_t byte = 0;
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_sink sink;
    sink.fail_alloc_at = c.allocs.size();
    EXPECT_EQ(bsdiff(&byte, c.old_size, &byte, c.new_size, &sink.sink), -1);
    EXPECT_EQ(sink.allocs, c.allocs);
    EXPECT_TRUE(sink.writes.empty());
    EXPECT_TRUE(sink.all_released());
  }
}

TEST(Limits32, BsdiffRefusesSizesThatOverflowAnySizeT) {
  expect_refused({
      {"negative old size", -1, 0, {}},
      {"negative new size", 0, -1, {}},
      {"(old size + 1) * 8 overflows 64 bits", INT64_MAX, 0, {}},
  });
}

TEST(Limits32, BsdiffRefusesSizesThatOverflow32BitSizeT) {
  if (!kSize32) GTEST_SKIP() << "size_t is 64 bits: these sizes need only memory";
  expect_refused({
      {"(old size + 1) * 8 is 2^32", k2p29 - 1, 0, {}},
      {"old size does not fit size_t", k2p32, 0, {}},
      {"new size + 1 is 2^32", 0, k2p32 - 1, {}},
      {"new size does not fit size_t", 0, k2p32 + 7, {}},
      {"largest old size that fits", k2p29 - 2, 0, {4294967288u}},
      {"largest new size that fits", 0, k2p32 - 2, {8, 4294967295u}},
  });
}

class Limits32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "packdiff_limits32_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0) << dir_;
  }
  void TearDown() override {
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file(const char* name, const bytes& contents) {
    const std::string path = dir_ + "/" + name;
    files_.push_back(path);
    EXPECT_TRUE(write_file(path, contents)) << path;
    return path;
  }
  // A file of 2^31 bytes that uses no disk: one past the largest 32-bit
  // file offset.  truncate64 reaches that length even where off_t is 32 bits.
  std::string sparse_2gib(const char* name) {
    const std::string path = file(name, {});
    EXPECT_EQ(::truncate64(path.c_str(), k2p31), 0) << path;
    return path;
  }
  bytes contents(const std::string& path) {
    bytes data;
    EXPECT_TRUE(read_file(path, &data)) << path;
    return data;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// The input cannot be opened or measured with a 32-bit off_t: the call
// fails there, with EOVERFLOW, before the output path is touched.
void expect_input_too_large(const bridge_status& status, bridge_step open, bridge_step measure) {
  EXPECT_TRUE(status.step == open || status.step == measure)
      << "failed at step " << static_cast<int>(status.step);
  EXPECT_EQ(status.error, EOVERFLOW);
}

TEST_F(Limits32Files, InputOf2GiBFailsAndLeavesOutputUntouched) {
  if (!kOffset32) GTEST_SKIP() << "off_t is 64 bits: a 2 GiB input is valid here";
  const std::string big = sparse_2gib("big");
  const std::string small = file("small", bytes_of("a small file"));
  const bytes kept = bytes_of("existing output");
  const std::string out = file("out", kept);

  expect_input_too_large(make_patch_file(big.c_str(), small.c_str(), out.c_str()),
                         bridge_step::open_old, bridge_step::measure_old);
  EXPECT_EQ(contents(out), kept);
  expect_input_too_large(make_patch_file(small.c_str(), big.c_str(), out.c_str()),
                         bridge_step::open_new, bridge_step::measure_new);
  EXPECT_EQ(contents(out), kept);

  // Applying: a valid patch, a 2 GiB old file.
  const std::string patch = file("patch", {});
  ASSERT_TRUE(make_patch_file(small.c_str(), small.c_str(), patch.c_str()).ok());
  expect_input_too_large(apply_patch_file(big.c_str(), out.c_str(), patch.c_str()),
                         bridge_step::open_old, bridge_step::measure_old);
  EXPECT_EQ(contents(out), kept);
}

// The header's new size must leave room for the image's extra byte in
// size_t; otherwise applying fails as an allocation failure, before the
// body is read and before the new path is touched.
TEST_F(Limits32Files, PatchWhoseNewSizePlusOneOverflowsSizeTIsRefused) {
  if (!kSize32) GTEST_SKIP() << "size_t is 64 bits: these sizes need only memory";
  const std::string old_file = file("old", bytes_of("old"));
  const bytes kept = bytes_of("existing output");
  const std::string out = file("out", kept);
  for (const std::int64_t new_size : {k2p32 - 1, k2p32, INT64_MAX}) {
    SCOPED_TRACE(new_size);
    // The body is never reached; any bzip2 stream will do.
    const std::string patch = file("patch", patch_file(new_size, bzip2_compress(bytes_of("x"))));
    // The Java methods refuse any image above one write() first; the tool,
    // which loops over writes, finds that the image cannot be allocated.
    EXPECT_EQ(apply_patch_file(old_file.c_str(), out.c_str(), patch.c_str()).step,
              bridge_step::image_too_large);
    apply_options looped;
    looped.access = file_access::looped;
    EXPECT_EQ(apply_patch_file(old_file.c_str(), out.c_str(), patch.c_str(), looped).step,
              bridge_step::alloc_image);
    EXPECT_EQ(contents(out), kept);
  }
}

}  // namespace
}  // namespace packdiff::testing
