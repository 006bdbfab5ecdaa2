// Catches the Java methods' output path losing data: a full disk that eats
// the existing new file or leaves a new one behind, an inode or mode that changes, and a file
// larger than one read() or write() that is worked on before it is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "bridge/patch_files.h"
#include "reference/generated_inputs.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

class PackOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/packdiff-output-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (mounted_) umount(path("disk").c_str());
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  // A 1 MiB tmpfs at dir/disk; false where mounting is not permitted.
  bool mount_small_disk() {
    if (mkdir(path("disk").c_str(), 0755) != 0) return false;
    mounted_ = mount("tmpfs", path("disk").c_str(), "tmpfs", 0, "size=1m") == 0;
    return mounted_;
  }

  std::string dir_;
  bool mounted_ = false;
};

// pack over an existing file on a disk without room for the new size: 1,
// and the file keeps its bytes and its size; to a new file, 1 and no file.  With room, the file is
// rewritten in place: same inode, same mode.
TEST_F(PackOutput, FullDiskKeepsTheExistingFile) {
  if (!mount_small_disk()) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::mt19937_64 rng(5);
  const bytes old_data = random_bytes(rng, 300000, 256);
  bytes new_data = random_bytes(rng, 700000, 256);
  ASSERT_TRUE(write_file(path("old"), old_data));
  ASSERT_TRUE(write_file(path("new"), new_data));
  ASSERT_TRUE(
      make_patch_file(path("old").c_str(), path("new").c_str(), path("patch").c_str()).ok());

  // The old file lives on the small disk and is patched in place.
  const std::string target = path("disk") + "/app.bin";
  ASSERT_TRUE(write_file(target, old_data));
  ASSERT_TRUE(write_file(path("disk") + "/filler", bytes(500000, 7)));
  const bridge_status full =
      apply_patch_file(target.c_str(), target.c_str(), path("patch").c_str());
  EXPECT_EQ(full.step, bridge_step::reserve_output);
  EXPECT_EQ(full.error, ENOSPC);
  bytes kept;
  ASSERT_TRUE(read_file(target, &kept));
  EXPECT_EQ(kept, old_data) << "the full disk changed the existing file";
  // A new file that does not fit is not left behind, empty or partial.
  const std::string fresh = path("disk") + "/fresh.bin";
  EXPECT_EQ(apply_patch_file(target.c_str(), fresh.c_str(), path("patch").c_str()).step,
            bridge_step::reserve_output);
  EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the full disk left a new file behind";

  ASSERT_EQ(unlink((path("disk") + "/filler").c_str()), 0);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  ASSERT_TRUE(apply_patch_file(target.c_str(), target.c_str(), path("patch").c_str()).ok());
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  bytes rebuilt;
  ASSERT_TRUE(read_file(target, &rebuilt));
  EXPECT_EQ(rebuilt, new_data);

  // A shorter new file leaves no tail of the longer one.
  ASSERT_TRUE(make_patch_file(path("new").c_str(), path("old").c_str(), path("back").c_str()).ok());
  ASSERT_TRUE(apply_patch_file(target.c_str(), target.c_str(), path("back").c_str()).ok());
  ASSERT_TRUE(read_file(target, &rebuilt));
  EXPECT_EQ(rebuilt, old_data);
}

// One byte more than Linux moves in one read() or write(): refused right
// after measuring (making) or after the header (applying), before any
// allocation, with the output untouched.
TEST_F(PackOutput, MoreThanOneTransferIsRefusedBeforeTheWork) {
  const std::int64_t too_big = kMaxSingleTransfer + 1;
  const std::string big = path("big");
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const bool sparse = ftruncate(fd, static_cast<off_t>(too_big)) == 0;
  close(fd);
  if (!sparse) GTEST_SKIP() << "cannot make a sparse file of that size here";
  const bytes kept = bytes_of("existing output");
  ASSERT_TRUE(write_file(path("small"), bytes_of("a small file")));
  ASSERT_TRUE(write_file(path("out"), kept));
  ASSERT_TRUE(write_file(path("patch"), patch_file(too_big, bzip2_compress(bytes_of("x")))));

  EXPECT_EQ(make_patch_file(big.c_str(), path("small").c_str(), path("out").c_str()).step,
            bridge_step::old_too_large);
  EXPECT_EQ(make_patch_file(path("small").c_str(), big.c_str(), path("out").c_str()).step,
            bridge_step::new_too_large);
  EXPECT_EQ(
      apply_patch_file(path("small").c_str(), path("out").c_str(), path("patch").c_str()).step,
      bridge_step::image_too_large);
  bytes got;
  ASSERT_TRUE(read_file(path("out"), &got));
  EXPECT_EQ(got, kept);
}

}  // namespace
}  // namespace packdiff::testing
