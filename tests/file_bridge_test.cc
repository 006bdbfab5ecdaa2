// Catches the file bridge writing anything but magic, size and libbz2's
// block-size-9 compression of the engine's records, or failing to read back
// what it wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bridge/patch_files.h"
#include "format/patch_format.h"
#include "reference/generated_inputs.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

// Runs the bridge on real files in a temporary directory that SetUp creates for each test and
// TearDown removes. The tests write their input images there, call make_patch_file or
// apply_patch_file on the paths, and judge the returned status and the files left behind. Expected
// patches are not stored: make_records runs on the same images in memory, and patch_file joins the
// new size to the compressed result for a byte-for-byte comparison.
class FileBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/packdiff-bridge-XXXXXX";
    // A fatal failure here keeps the test body from running with dir_ empty, when path("old")
    // would be "/old".
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(FileBridge, PatchIsHeaderPlusCompressedRecords) {
  std::mt19937_64 rng(3);
  const bytes base = random_bytes(rng, 300000, 256);
  bytes edited = base;
  // A position may be drawn twice, and a second XOR restores the byte, so at most 500 bytes
  // differ; the size stays the same.
  for (int i = 0; i < 500; ++i) edited[below(rng, edited.size())] ^= 0x5a;
  const struct {
    const char* name;
    bytes old_data, new_data;
  } pairs[] = {
      {"edited", base, edited},
      {"empty new", base, {}},
      {"empty old", {}, bytes(base.begin(), base.begin() + 1000)},
      {"258 bytes", bytes_of("old"), bytes(258, 'x')},
  };
  // The rounds share file names, so each output replaces the one before. "empty new" follows a
  // 300000-byte rebuilt file and must leave it with no bytes: a stale tail would fail the
  // comparison.
  for (const auto& p : pairs) {
    ASSERT_TRUE(write_file(path("old"), p.old_data));
    ASSERT_TRUE(write_file(path("new"), p.new_data));
    ASSERT_TRUE(
        make_patch_file(path("old").c_str(), path("new").c_str(), path("patch").c_str()).ok())
        << p.name;
    bytes records;
    ASSERT_EQ(make_records(p.old_data, p.new_data, &records), 0) << p.name;
    bytes written;
    ASSERT_TRUE(read_file(path("patch"), &written));
    EXPECT_EQ(written,
              patch_file(static_cast<std::int64_t>(p.new_data.size()), bzip2_compress(records)))
        << p.name;

    ASSERT_TRUE(
        apply_patch_file(path("old").c_str(), path("rebuilt").c_str(), path("patch").c_str()).ok())
        << p.name;
    bytes rebuilt;
    ASSERT_TRUE(read_file(path("rebuilt"), &rebuilt));
    EXPECT_EQ(rebuilt, p.new_data) << p.name;
  }
}

TEST_F(FileBridge, ReportsTheStepThatFailed) {
  ASSERT_TRUE(write_file(path("old"), bytes_of("old bytes")));
  ASSERT_TRUE(write_file(path("bad"), bytes_of("this is not a patch at all")));
  const std::string missing = path("missing");
  // The directory no-dir is not created, so the output cannot be either, while both inputs open
  // normally.
  const std::string nowhere = path("no-dir/file");
  // The calls run in row order while the array is initialised; the loop below only inspects saved
  // statuses.
  struct step_case {
    const char* name;
    bridge_status status;
    bridge_step step;
  } cases[] = {
      {"missing old", make_patch_file(missing.c_str(), path("old").c_str(), path("p").c_str()),
       bridge_step::open_old},
      {"missing new", make_patch_file(path("old").c_str(), missing.c_str(), path("p").c_str()),
       bridge_step::open_new},
      {"patch nowhere", make_patch_file(path("old").c_str(), path("old").c_str(), nowhere.c_str()),
       bridge_step::create_patch},
      {"null path", make_patch_file(nullptr, path("old").c_str(), path("p").c_str()),
       bridge_step::bad_argument},
      {"missing patch", apply_patch_file(path("old").c_str(), path("o").c_str(), missing.c_str()),
       bridge_step::open_patch},
      {"not a patch", apply_patch_file(path("old").c_str(), path("o").c_str(), path("bad").c_str()),
       bridge_step::check_magic},
  };
  for (const step_case& c : cases) {
    EXPECT_EQ(c.status.step, c.step) << c.name;
  }
  // Both apply rows name "o" as output, so this one check covers the missing patch and the wrong
  // magic.
  EXPECT_NE(access(path("o").c_str(), F_OK), 0) << "a failed apply created its output";
}

// The progress observer sees, once per record and in order, how much of the
// new image the records written so far cover, ending at the new size; and
// it does not change the patch.
TEST_F(FileBridge, ProgressFollowsTheRecords) {
  std::mt19937_64 rng(9);
  const bytes base = random_bytes(rng, 200000, 256);
  bytes edited = base;
  for (int i = 0; i < 300; ++i) edited[below(rng, edited.size())] ^= 0x33;
  // Makes the new image 200000 + 7000 = 207000 bytes, so the old size cannot pass for the total.
  edited.insert(edited.begin() + 5000, 7000, 0);
  ASSERT_TRUE(write_file(path("old"), base));
  ASSERT_TRUE(write_file(path("new"), edited));
  std::vector<std::int64_t> reports;
  // The lambda captures nothing and reaches the vector through the context pointer.
  const progress_observer observer{&reports,
                                   [](void* context, std::int64_t done, std::int64_t total) {
                                     auto* seen = static_cast<std::vector<std::int64_t>*>(context);
                                     EXPECT_EQ(total, 207000);
                                     seen->push_back(done);
                                   }};
  make_options options;
  options.progress = &observer;
  ASSERT_TRUE(
      make_patch_file(path("old").c_str(), path("new").c_str(), path("patch").c_str(), options)
          .ok());
  bytes records;
  ASSERT_EQ(make_records(base, edited, &records), 0);
  std::vector<std::int64_t> want;
  std::int64_t covered = 0;
  // A record is 24 bytes of numbers, the add and insert lengths first, then that many bytes of
  // data. With add 100 and insert 20, covered grows by 120 and at by 144.
  for (std::size_t at = 0; at < records.size();) {
    const std::int64_t add = decode_offset(records.data() + at);
    const std::int64_t insert = decode_offset(records.data() + at + 8);
    covered += add + insert;
    want.push_back(covered);
    at += 24 + static_cast<std::size_t>(add + insert);
  }
  EXPECT_EQ(reports, want);
  // Must stop the test when empty, as back() on an empty vector is undefined.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 207000);
  bytes written;
  ASSERT_TRUE(read_file(path("patch"), &written));
  // These records come from a call that was handed no observer.
  EXPECT_EQ(written, patch_file(207000, bzip2_compress(records)));
}

}  // namespace
}  // namespace packdiff::testing
