// Catches a bad patch, a directory or FIFO in place of a file, or an output
// path naming an input making the bridge crash, give the wrong result or
// touch a path that it must leave alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/patch_files.h"
#include "bridge/streaming_apply.h"
#include "parallel/hooks/parallel_body.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

const bytes kUntouched = bytes_of("must stay as it is");

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* fixtures = std::getenv("PACKDIFF_FIXTURE_DIR");
    ASSERT_NE(fixtures, nullptr) << "PACKDIFF_FIXTURE_DIR not set";
    fixtures_ = fixtures;
    char tmpl[] = "/tmp/packdiff-bad-input-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A FIFO whose reader went away must give EPIPE, not kill the test.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string fixture(const std::string& name) const { return fixtures_ + "/" + name; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string fresh(const std::string& name) const {
    EXPECT_TRUE(write_file(path(name), kUntouched));
    return path(name);
  }
  static bytes contents(const std::string& p) {
    bytes b;
    EXPECT_TRUE(read_file(p, &b)) << p;
    return b;
  }
  static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  // The names in the scratch directory, sorted: no temporary file may stay.
  std::vector<std::string> entries() const { return directory_names(dir_); }

  std::string fixtures_, dir_;
};

struct manifest_line {
  std::string patch, old_name, expected;
  int result;
};

std::vector<manifest_line> read_manifest(const std::string& file) {
  std::vector<manifest_line> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    manifest_line m;
    std::string result;
    std::getline(fields, m.patch, '\t');
    std::getline(fields, m.old_name, '\t');
    std::getline(fields, result, '\t');
    std::getline(fields, m.expected, '\t');
    m.result = std::stoi(result);
    lines.push_back(m);
  }
  return lines;
}

// Every fixture: the result, and the output either the expected file or, for
// a failure, left as it was (an existing file) or never created.
TEST_F(BadInput, EveryFixtureGivesItsResult) {
  const std::vector<manifest_line> lines = read_manifest(fixture("fixtures.tsv"));
  ASSERT_FALSE(lines.empty());
  for (const manifest_line& m : lines) {
    const std::string out = fresh("out-" + m.patch);
    const bridge_status s =
        apply_patch_file(fixture(m.old_name).c_str(), out.c_str(), fixture(m.patch).c_str());
    EXPECT_EQ(s.ok() ? 0 : 1, m.result) << m.patch << " failed at step " << int(s.step);
    if (m.expected == "-") {
      EXPECT_EQ(contents(out), kUntouched) << m.patch << ": output path changed";
      const std::string missing = path("missing-" + m.patch);
      apply_patch_file(fixture(m.old_name).c_str(), missing.c_str(), fixture(m.patch).c_str());
      EXPECT_FALSE(exists(missing)) << m.patch << ": a failed apply created its output";
    } else {
      EXPECT_EQ(contents(out), contents(fixture(m.expected))) << m.patch;
    }
  }
}

// The bounded-memory road gives every fixture the in-memory road's result:
// the same step (but where the in-memory road refuses a size it cannot hold,
// which on 64-bit hosts the streaming road reaches as a disk without room or
// a body that ends early), the same
// output, and no temporary file left beside it.
TEST_F(BadInput, StreamingRoadGivesTheInMemoryResultOnEveryFixture) {
  const std::vector<manifest_line> lines = read_manifest(fixture("fixtures.tsv"));
  ASSERT_FALSE(lines.empty());
  for (const manifest_line& m : lines) {
    const std::string memory_out = fresh("memory-" + m.patch);
    const std::string stream_out = fresh("stream-" + m.patch);
    const std::vector<std::string> before = entries();
    const bridge_status memory =
        apply_patch_file(fixture(m.old_name).c_str(), memory_out.c_str(), fixture(m.patch).c_str());
    const bridge_status streamed = apply_patch_streaming(
        fixture(m.old_name).c_str(), stream_out.c_str(), fixture(m.patch).c_str());
    if (memory.step == bridge_step::image_too_large || memory.step == bridge_step::alloc_image) {
      // A 32-bit host refuses the size as the in-memory road does.
      EXPECT_TRUE(streamed.step == memory.step || streamed.step == bridge_step::apply_records ||
                  streamed.step == bridge_step::reserve_output)
          << m.patch << ": step " << int(streamed.step);
    } else {
      EXPECT_EQ(streamed.step, memory.step) << m.patch;
    }
    EXPECT_EQ(contents(stream_out), contents(memory_out)) << m.patch;
    EXPECT_EQ(entries(), before) << m.patch << ": a temporary file was left";
  }
}

// The command-line tool's parallel decoder gives every fixture exactly the
// serial result: the same step, and the same output.
TEST_F(BadInput, ParallelDecoderGivesTheSerialResultOnEveryFixture) {
  const std::vector<manifest_line> lines = read_manifest(fixture("fixtures.tsv"));
  ASSERT_FALSE(lines.empty());
  for (const unsigned threads : {2u, 8u}) {
    // Every body through the parallel reader, however short.
    const parallel_settings settings{threads, 0};
    const body_decoder decoder = parallel_body_decoder(&settings);
    apply_options options;
    options.decoder = &decoder;
    for (const manifest_line& m : lines) {
      const std::string serial_out = fresh("serial-" + m.patch);
      const std::string parallel_out = fresh("parallel-" + m.patch);
      const bridge_status serial = apply_patch_file(fixture(m.old_name).c_str(), serial_out.c_str(),
                                                    fixture(m.patch).c_str());
      const bridge_status parallel = apply_patch_file(
          fixture(m.old_name).c_str(), parallel_out.c_str(), fixture(m.patch).c_str(), options);
      EXPECT_EQ(parallel.step, serial.step) << m.patch << " on " << threads << " threads";
      EXPECT_EQ(contents(parallel_out), contents(serial_out)) << m.patch;
    }
  }
}

// Where the parallel decoder's image cannot stand and the body is read again
// serially, the progress observer hears so before the serial reports, which
// count from the start again; a call that succeeds ends its last count at
// the new size.
TEST_F(BadInput, ProgressSaysWhenTheBodyIsReadAgain) {
  const std::vector<manifest_line> lines = read_manifest(fixture("fixtures.tsv"));
  const parallel_settings settings{2, 0};
  const body_decoder decoder = parallel_body_decoder(&settings);
  struct events {
    std::vector<std::vector<std::int64_t>> passes{{}};  // the reports of each reading
    std::int64_t total = 0;
  };
  int rereadings = 0;
  for (const manifest_line& m : lines) {
    events seen;
    const progress_observer observer{
        &seen,
        [](void* context, std::int64_t done, std::int64_t total) {
          auto* e = static_cast<events*>(context);
          e->passes.back().push_back(done);
          e->total = total;
        },
        [](void* context) { static_cast<events*>(context)->passes.emplace_back(); }};
    apply_options options;
    options.decoder = &decoder;
    options.progress = &observer;
    const std::string out = fresh("progress-" + m.patch);
    const bridge_status s = apply_patch_file(fixture(m.old_name).c_str(), out.c_str(),
                                             fixture(m.patch).c_str(), options);
    ASSERT_LE(seen.passes.size(), 2u) << m.patch << ": read again more than once";
    rereadings += static_cast<int>(seen.passes.size()) - 1;
    for (const auto& pass : seen.passes) {
      EXPECT_TRUE(std::is_sorted(pass.begin(), pass.end())) << m.patch << ": a count went back";
    }
    if (s.ok() && !seen.passes.back().empty()) {
      EXPECT_EQ(seen.passes.back().back(), seen.total) << m.patch;
    }
  }
  EXPECT_GT(rereadings, 0) << "no fixture had its body read again";
}

// A directory can be opened for reading but neither measured nor read as a
// file, and cannot be opened for writing: each call gives 1 and changes
// nothing.
TEST_F(BadInput, DirectoryWhereAFileIsExpected) {
  const std::string d = path("a-directory");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string old_file = fixture("counting.old");
  const std::string patch = fixture("good-two-records.patch");
  const std::string out = fresh("out");
  const struct {
    const char* name;
    bridge_status status;
  } cases[] = {
      {"apply: old", apply_patch_file(d.c_str(), out.c_str(), patch.c_str())},
      {"apply: patch", apply_patch_file(old_file.c_str(), out.c_str(), d.c_str())},
      {"apply: new", apply_patch_file(old_file.c_str(), d.c_str(), patch.c_str())},
      {"streaming: old", apply_patch_streaming(d.c_str(), out.c_str(), patch.c_str())},
      {"streaming: patch", apply_patch_streaming(old_file.c_str(), out.c_str(), d.c_str())},
      {"streaming: new", apply_patch_streaming(old_file.c_str(), d.c_str(), patch.c_str())},
      {"streaming: new ends in /",
       apply_patch_streaming(old_file.c_str(), (d + "/").c_str(), patch.c_str())},
      {"make: old", make_patch_file(d.c_str(), old_file.c_str(), out.c_str())},
      {"make: new", make_patch_file(old_file.c_str(), d.c_str(), out.c_str())},
      {"make: patch", make_patch_file(old_file.c_str(), old_file.c_str(), d.c_str())},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.status.ok()) << c.name;
  EXPECT_EQ(contents(out), kUntouched);
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(rmdir(d.c_str()), 0) << "something was created inside the directory";
}

// The other end of a FIFO, run on a thread: feeds bytes in or collects what
// comes out.  The bridge's blocking open() meets this thread's open(); if the
// bridge never opens the FIFO, finish() opens the far side once so that the
// thread is not left waiting.
class fifo_peer {
 public:
  fifo_peer(std::string fifo, bool feeding, bytes feed)
      : fifo_(std::move(fifo)), feeding_(feeding), feed_(std::move(feed)) {
    thread_ = std::thread([this] { run(); });
  }
  bytes finish() {
    // Closed at once: holding it would keep a reading thread from its end
    // of file.  A thread blocked in open() wakes all the same.
    const int release = ::open(fifo_.c_str(), (feeding_ ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
    if (release >= 0) ::close(release);
    thread_.join();
    return received_;
  }

 private:
  void run() {
    const int fd = ::open(fifo_.c_str(), feeding_ ? O_WRONLY : O_RDONLY);
    if (fd < 0) return;
    if (feeding_) {
      (void)!::write(fd, feed_.data(), feed_.size());
    } else {
      std::uint8_t buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        received_.insert(received_.end(), buffer, buffer + n);
    }
    ::close(fd);
  }

  std::string fifo_;
  bool feeding_;
  bytes feed_, received_;
  std::thread thread_;
};

// Inputs that are measured by seeking fail on a FIFO; the patch, which is
// only read as a stream, and both outputs, which are only written, work
// through one.
TEST_F(BadInput, FifoWhereAFileIsExpected) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string old_file = fixture("counting.old");
  const std::string patch = fixture("good-two-records.patch");
  const bytes old_bytes = contents(old_file);
  const bytes new_bytes = contents(fixture("counting.new"));
  const bytes patch_bytes = contents(patch);
  const std::string out = fresh("out");

  {
    fifo_peer peer(fifo, true, old_bytes);
    EXPECT_EQ(apply_patch_file(fifo.c_str(), out.c_str(), patch.c_str()).step,
              bridge_step::measure_old);
    peer.finish();
  }
  {
    fifo_peer peer(fifo, true, old_bytes);
    EXPECT_EQ(make_patch_file(fifo.c_str(), old_file.c_str(), out.c_str()).step,
              bridge_step::measure_old);
    peer.finish();
  }
  {
    fifo_peer peer(fifo, true, new_bytes);
    EXPECT_EQ(make_patch_file(old_file.c_str(), fifo.c_str(), out.c_str()).step,
              bridge_step::measure_new);
    peer.finish();
  }
  EXPECT_EQ(contents(out), kUntouched);

  {
    fifo_peer peer(fifo, true, patch_bytes);
    EXPECT_TRUE(apply_patch_file(old_file.c_str(), out.c_str(), fifo.c_str()).ok());
    peer.finish();
    EXPECT_EQ(contents(out), new_bytes);
  }
  {
    fifo_peer peer(fifo, false, {});
    EXPECT_TRUE(apply_patch_file(old_file.c_str(), fifo.c_str(), patch.c_str()).ok());
    EXPECT_EQ(peer.finish(), new_bytes);
  }
  {
    const std::string new_file = path("new");
    ASSERT_TRUE(write_file(new_file, new_bytes));
    fifo_peer peer(fifo, false, {});
    EXPECT_TRUE(make_patch_file(old_file.c_str(), new_file.c_str(), fifo.c_str()).ok());
    const bytes made = peer.finish();
    ASSERT_TRUE(write_file(path("made.patch"), made));
    EXPECT_TRUE(
        make_patch_file(old_file.c_str(), new_file.c_str(), path("direct.patch").c_str()).ok());
    EXPECT_EQ(made, contents(path("direct.patch")));
  }
}

// Both inputs are in memory and closed before the output is opened, so the
// output may replace either of them.
TEST_F(BadInput, OutputPathEqualToAnInput) {
  const bytes old_bytes = contents(fixture("counting.old"));
  const bytes new_bytes = contents(fixture("counting.new"));
  const bytes patch_bytes = contents(fixture("good-two-records.patch"));
  const std::string old_copy = path("old");
  const std::string new_copy = path("new");
  const std::string patch_copy = path("patch");

  ASSERT_TRUE(write_file(old_copy, old_bytes));
  EXPECT_TRUE(apply_patch_file(old_copy.c_str(), old_copy.c_str(),
                               fixture("good-two-records.patch").c_str())
                  .ok());
  EXPECT_EQ(contents(old_copy), new_bytes) << "apply: new path = old path";

  ASSERT_TRUE(write_file(patch_copy, patch_bytes));
  EXPECT_TRUE(
      apply_patch_file(fixture("counting.old").c_str(), patch_copy.c_str(), patch_copy.c_str())
          .ok());
  EXPECT_EQ(contents(patch_copy), new_bytes) << "apply: new path = patch path";

  // The streaming road holds both inputs open while it writes; the rename
  // replaces their names, not the files it reads.
  ASSERT_TRUE(write_file(old_copy, old_bytes));
  EXPECT_TRUE(apply_patch_streaming(old_copy.c_str(), old_copy.c_str(),
                                    fixture("good-two-records.patch").c_str())
                  .ok());
  EXPECT_EQ(contents(old_copy), new_bytes) << "streaming: new path = old path";
  ASSERT_TRUE(write_file(patch_copy, patch_bytes));
  EXPECT_TRUE(
      apply_patch_streaming(fixture("counting.old").c_str(), patch_copy.c_str(), patch_copy.c_str())
          .ok());
  EXPECT_EQ(contents(patch_copy), new_bytes) << "streaming: new path = patch path";

  // A made patch over either input still turns the old file into the new.
  for (const bool over_old : {true, false}) {
    ASSERT_TRUE(write_file(old_copy, old_bytes));
    ASSERT_TRUE(write_file(new_copy, new_bytes));
    const std::string& target = over_old ? old_copy : new_copy;
    EXPECT_TRUE(make_patch_file(old_copy.c_str(), new_copy.c_str(), target.c_str()).ok())
        << over_old;
    ASSERT_TRUE(write_file(path("pristine-old"), old_bytes));
    EXPECT_TRUE(
        apply_patch_file(path("pristine-old").c_str(), path("rebuilt").c_str(), target.c_str())
            .ok());
    EXPECT_EQ(contents(path("rebuilt")), new_bytes)
        << (over_old ? "make: patch = old" : "make: patch = new");
  }
}

}  // namespace
}  // namespace packdiff::testing
