// Catches the bounded-memory apply road touching its target or leaving a
// temporary file behind when the disk is full, the directory cannot be
// written, the process is killed mid-write or the target must be kept; and
// the streaming engine going wrong past 4 GiB of new file.
#include "bridge/streaming_apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/patch_files.h"
#include "packdiff.h"
#include "parallel/bz2/bit_writer.h"
#include "parallel/bz2/block_coder.h"
#include "parallel/hooks/parallel_body.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

const bytes kUntouched = bytes_of("must stay as it is");

bytes random_bytes(std::mt19937* rng, std::size_t n) {
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>((*rng)());
  return b;
}

std::vector<std::string> entries(const std::string& dir) { return directory_names(dir); }

class StreamingApply : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/packdiff-streaming-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::mt19937 rng(9);
    old_data_ = random_bytes(&rng, 200000);
    new_data_ = old_data_;
    for (int i = 0; i < 500; ++i) new_data_[rng() % new_data_.size()] ^= 0x5a;
    const bytes fresh = random_bytes(&rng, 100000);
    new_data_.insert(new_data_.begin() + 5000, fresh.begin(), fresh.end());
    ASSERT_TRUE(write_file(path("old"), old_data_));
    ASSERT_TRUE(write_file(path("new"), new_data_));
    ASSERT_TRUE(
        make_patch_file(path("old").c_str(), path("new").c_str(), path("patch").c_str()).ok());
  }
  void TearDown() override {
    for (const std::string& m : mounts_) umount(m.c_str());
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A tmpfs at dir/name with the given options; false where mounting is not
  // permitted.
  bool mount_tmpfs(const std::string& name, unsigned long flags, const char* options) {
    if (mkdir(path(name).c_str(), 0755) != 0) return false;
    if (mount("tmpfs", path(name).c_str(), "tmpfs", flags, options) != 0) return false;
    mounts_.push_back(path(name));
    return true;
  }
  static bytes contents(const std::string& p) {
    bytes b;
    EXPECT_TRUE(read_file(p, &b)) << p;
    return b;
  }
  bridge_status apply_to(const std::string& target) const {
    return apply_patch_streaming(path("old").c_str(), target.c_str(), path("patch").c_str());
  }

  std::string dir_;
  std::vector<std::string> mounts_;
  bytes old_data_, new_data_;
};

// The status of a call run in a child process, where limits and identities
// can be changed without touching the test's own.
template <typename Call>
bridge_status in_child(Call call) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {bridge_step::bad_argument, errno};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const bridge_status s = call();
    (void)!write(pipe_fds[1], &s, sizeof s);
    _exit(0);
  }
  close(pipe_fds[1]);
  bridge_status s{bridge_step::bad_argument, -1};
  (void)!read(pipe_fds[0], &s, sizeof s);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return s;
}

// No room for the new file: the target as it was, no temporary left.  On a
// small tmpfs where one can be mounted, refused before the body is read;
// otherwise under a file-size limit, where the first write that passes it
// fails.
TEST_F(StreamingApply, FullDiskLeavesTheTargetAndNoTemporary) {
  std::string disk;
  bool limited = false;
  if (mount_tmpfs("disk", 0, "size=128k")) {
    disk = path("disk");
  } else {
    ASSERT_EQ(mkdir(path("disk").c_str(), 0755), 0);
    disk = path("disk");
    limited = true;
  }
  const std::string target = disk + "/app.bin";
  ASSERT_TRUE(write_file(target, kUntouched));
  const bridge_status s = in_child([&] {
    if (limited) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit small{65536, 65536};
      setrlimit(RLIMIT_FSIZE, &small);
    }
    return apply_to(target);
  });
  EXPECT_EQ(s.step, limited ? bridge_step::write_output : bridge_step::reserve_output)
      << (limited ? "file-size limit" : "tmpfs");
  EXPECT_EQ(s.error, limited ? EFBIG : ENOSPC);
  EXPECT_EQ(contents(target), kUntouched);
  EXPECT_EQ(entries(disk), std::vector<std::string>{"app.bin"});
}

// A directory that cannot be written: 1 at create_output, nothing created.
// A read-only tmpfs where one can be mounted; otherwise, for a user without
// the power to override permissions, a directory without write permission.
TEST_F(StreamingApply, UnwritableDirectoryFailsClearly) {
  std::string ro;
  if (mount_tmpfs("ro", MS_RDONLY, "size=64k")) {
    ro = path("ro");
  } else {
    ro = path("ro");
    if (geteuid() == 0) GTEST_SKIP() << "neither a mount nor a permission stops this user";
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  }
  const bridge_status s = apply_to(ro + "/new");
  EXPECT_EQ(s.step, bridge_step::create_output);
  EXPECT_TRUE(entries(ro).empty());
}

// Kept existing files, permission bits, and a target created fresh.
TEST_F(StreamingApply, TargetModesAndKeepingAnExistingFile) {
  const std::string target = path("target");
  ASSERT_TRUE(write_file(target, kUntouched));
  streaming_options keep;
  keep.keep_existing = true;
  const bridge_status kept =
      apply_patch_streaming(path("old").c_str(), target.c_str(), path("patch").c_str(), keep);
  EXPECT_EQ(kept.step, bridge_step::replace_output);
  EXPECT_EQ(kept.error, EEXIST);
  EXPECT_EQ(contents(target), kUntouched);

  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(apply_to(target).ok());
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's permission bits";
  EXPECT_EQ(contents(target), new_data_);
  // The owner too, where the process may set it.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(apply_to(target).ok());
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the replaced file's owner";
    EXPECT_EQ(st.st_gid, 65534u);
  }

  const mode_t mask = umask(022);
  EXPECT_TRUE(
      apply_patch_streaming(path("old").c_str(), path("fresh").c_str(), path("patch").c_str(), keep)
          .ok());
  umask(mask);
  ASSERT_EQ(stat(path("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(contents(path("fresh")), new_data_);
  // A relative target lands in the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const bridge_status relative = apply_patch_streaming("old", "relative", "patch");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(relative.ok());
  EXPECT_EQ(contents(path("relative")), new_data_);
  EXPECT_EQ(entries(dir_),
            (std::vector<std::string>{"fresh", "new", "old", "patch", "relative", "target"}));
}

// A process killed while it writes leaves the target as it was and, where
// the temporary file has no name, nothing else.  The patch comes through a
// FIFO that the test feeds with half the patch and then holds open, so the
// child waits mid-body with its temporary file open.
TEST_F(StreamingApply, KilledMidWriteLeavesNoTemporary) {
  const std::string out_dir = path("out");
  ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
  const std::string target = out_dir + "/app.bin";
  ASSERT_TRUE(write_file(target, kUntouched));
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const bytes patch = contents(path("patch"));

  const pid_t child = fork();
  if (child == 0) {
    apply_patch_streaming(path("old").c_str(), target.c_str(), fifo.c_str());
    _exit(0);
  }
  const int feed = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(write(feed, patch.data(), patch.size() / 2), static_cast<ssize_t>(patch.size() / 2));
  // Wait until the child holds a file in the output directory open.
  bool writing = false;
  for (int i = 0; i < 500 && !writing; ++i) {
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    for (const std::string& fd : entries(fds)) {
      char link[4096] = {};
      if (readlink((fds + "/" + fd).c_str(), link, sizeof link - 1) > 0 &&
          std::strncmp(link, out_dir.c_str(), out_dir.size()) == 0) {
        writing = true;
      }
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(writing) << "the child never opened its temporary file";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(feed);
  EXPECT_EQ(contents(target), kUntouched);
  const std::vector<std::string> left = entries(out_dir);
  // A named temporary (a file system without unnamed ones) is the only thing
  // a killed process can leave, and only then.
  const int probe = open(out_dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe >= 0) {
    close(probe);
    EXPECT_EQ(left, std::vector<std::string>{"app.bin"});
  }
}

// A stream of one block per byte of data: each byte coded as a stream of its
// own, whose block is copied out, then the end and the combined CRC.
bytes tiny_block_stream(const bytes& data) {
  bz2_bit_writer out;
  EXPECT_TRUE(out.put('B', 8) && out.put('Z', 8) && out.put('h', 8) && out.put('9', 8));
  std::uint32_t combined = 0;
  for (const std::uint8_t b : data) {
    byte_buffer one;
    bz2_single_block block;
    if (!encode_bz2_block(&b, 1, &one, &block)) {
      ADD_FAILURE() << "the block coder refused one byte";
      return {};
    }
    out.put_bits(one.data(), kBz2HeaderBits, block.end - kBz2HeaderBits);
    combined = combine_bz2_crc(combined, block.crc);
  }
  out.put(kBz2EndMagic >> 24, 24);
  out.put(kBz2EndMagic & 0xFFFFFF, 24);
  out.put(combined, 32);
  out.pad_to_byte();
  return bytes(out.bytes(), out.bytes() + out.byte_count());
}

// What a hostile patch comes to: the status and the new file, applied with
// libbz2 alone (threads 0) or through the tool's decoder, in a child under
// an address-space limit where the build has no sanitizer.  The patch is the
// file at patch, or with endless set the file's bytes followed by an endless
// stream on a pipe.
// The sanitizers reserve their shadow memory as address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PACKDIFF_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PACKDIFF_TEST_SANITIZED 1
#endif
#endif
#ifndef PACKDIFF_TEST_SANITIZED
#define PACKDIFF_TEST_SANITIZED 0
#endif

struct hostile_result {
  bridge_status status;
  bytes out;
};

hostile_result apply_hostile(const std::string& dir, const std::string& patch, bool endless,
                             unsigned threads) {
  const std::string out = dir + "/hostile-out-" + std::to_string(threads);
  std::remove(out.c_str());
  hostile_result r;
  r.status = in_child([&] {
#if !PACKDIFF_TEST_SANITIZED
    const rlimit space{std::uint64_t{160} << 20, std::uint64_t{160} << 20};
    setrlimit(RLIMIT_AS, &space);
#endif
    int fds[2] = {-1, -1};
    if (endless) {
      if (pipe(fds) != 0) return bridge_status{bridge_step::bad_argument, errno};
      if (fork() == 0) {
        close(fds[0]);
        bytes head;
        read_file(patch, &head);
        (void)!write(fds[1], head.data(), head.size());
        const bytes more(1 << 16, 'y');
        while (write(fds[1], more.data(), more.size()) > 0) {
        }
        _exit(0);
      }
      close(fds[1]);
    }
    struct opened {
      static int output(void* context) {
        return open(static_cast<const char*>(context), O_RDWR | O_CREAT | O_TRUNC, 0600);
      }
      static int input(void* context) { return dup(*static_cast<int*>(context)); }
    };
    const descriptor_opener output{const_cast<char*>(out.c_str()), opened::output};
    const descriptor_opener input{&fds[0], opened::input};
    const parallel_settings settings{threads == 0 ? 1 : threads};
    const body_decoder decoder = parallel_body_decoder(&settings);
    streaming_options options;
    options.output = &output;
    options.patch_input = endless ? &input : nullptr;
    options.decoder = threads == 0 ? nullptr : &decoder;
    const bridge_status s =
        apply_patch_streaming((dir + "/old").c_str(), out.c_str(), patch.c_str(), options);
    if (endless) close(fds[0]);  // the writer ends on its next write
    return s;
  });
  read_file(out, &r.out);
  return r;
}

// Streams that cost the tool what libbz2's reader never pays: every one
// gives libbz2's result on one thread and on eight, within the limit.
TEST_F(StreamingApply, HostileStreamsGiveTheSerialResult) {
  std::mt19937 rng(31);
  const bytes small = random_bytes(&rng, 1000);
  bytes records;
  append_record(&records, 0, 1000, 0, {}, small);
  bytes padded = records;  // the records, then megabytes no record asks for
  const bytes junk = random_bytes(&rng, std::size_t{5} << 20);
  padded.insert(padded.end(), junk.begin(), junk.end());
  const bytes big = random_bytes(&rng, std::size_t{6} << 20);
  bytes large;  // a body of several full blocks, all read
  append_record(&large, 0, static_cast<std::int64_t>(big.size()), 0, {}, big);
  bytes many;  // many records over the old file, one block per byte
  for (int i = 0; i < 100; ++i) {
    append_record(&many, 50, 10, 7, bytes(50, 1), random_bytes(&rng, 10));
  }

  const bytes valid = contents(path("patch"));
  struct hostile_case {
    const char* name;
    bytes patch;
    std::int64_t trailing;  // zero bytes after the patch, as a hole
    bool endless;
  };
  const std::vector<hostile_case> cases = {
      {"a valid patch", valid, 0, false},
      // A 32-bit off_t holds no file past 2 GiB: there, a gigabyte.
      {"trailing gigabytes", valid,
       sizeof(off_t) < 8 ? std::int64_t{1} << 30 : std::int64_t{6} << 30, false},
      {"an endless pipe after the patch", valid, 0, true},
      {"blocks after the records", patch_file(1000, bzip2_compress(padded)), 0, false},
      {"full blocks", patch_file(static_cast<std::int64_t>(big.size()), bzip2_compress(large)), 0,
       false},
      {"a block per byte", patch_file(100 * 60, tiny_block_stream(many)), 0, false},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = path("hostile.patch");
    ASSERT_TRUE(write_file(patch, c.patch));
    if (c.trailing > 0) {
      ASSERT_EQ(
          truncate(patch.c_str(),
                   static_cast<off_t>(static_cast<std::int64_t>(c.patch.size()) + c.trailing)),
          0);
    }
    const hostile_result serial = apply_hostile(dir_, patch, c.endless, 0);
    EXPECT_TRUE(serial.status.ok()) << "step " << int(serial.status.step);
    for (const unsigned threads : {1u, 8u}) {
      const hostile_result tool = apply_hostile(dir_, patch, c.endless, threads);
      EXPECT_EQ(tool.status.step, serial.status.step) << threads << " threads";
      EXPECT_EQ(tool.out, serial.out) << threads << " threads";
    }
    std::remove(patch.c_str());
  }
}

// Past 4 GiB of new file on a 64-bit host: positions and lengths stay exact.
// The source makes the records up as they are requested (add sections of
// zeros over a small old image, and insert sections that carry their own
// offset), and the sink checks every byte, so no file and no large buffer is
// needed.
TEST(StreamingEngine, NewFileLargerThanFourGiB) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 64-bit host only";
  constexpr std::int64_t kSection = (std::int64_t{1} << 31) - 1;
  constexpr std::int64_t kRecords = 3;  // 3 * (kSection + 8) > 4 GiB
  constexpr std::int64_t kInsert = 8;
  constexpr std::int64_t kNewSize = kRecords * (kSection + kInsert);
  static_assert(kNewSize > (std::int64_t{1} << 32));
  const bytes old_data = {1, 2, 3, 4};

  struct state {
    std::int64_t record = 0, part = 0, delivered = 0;
    std::int64_t checked = 0;
    bool bad = false;
    bytes zeros = bytes(kStreamWindow, 0);
  } st;
  struct made_source {
    bspatch_source source;
    state* s;
  } src{{nullptr,
         [](bspatch_source* self, void* buffer, std::int32_t length) {
           state* s = static_cast<made_source*>(self->context)->s;
           auto* out = static_cast<std::uint8_t*>(buffer);
           // Parts of record r: three fields, then kSection zero add bytes,
           // then kInsert bytes holding the insert's offset in the new file.
           if (s->part < 3) {
             if (length != 8) return -1;
             const std::int64_t values[3] = {kSection, kInsert, -kSection};
             const bytes field = offset_bytes(values[s->part]);
             std::memcpy(out, field.data(), 8);
             ++s->part;
             return 0;
           }
           if (s->part == 3) {
             std::memset(out, 0, static_cast<std::size_t>(length));
             s->delivered += length;
             if (s->delivered == kSection) {
               s->delivered = 0;
               s->part = 4;
             }
             return 0;
           }
           if (length != kInsert) return -1;
           const std::int64_t at = s->record * (kSection + kInsert) + kSection;
           std::memcpy(out, &at, 8);
           ++s->record;
           s->part = 0;
           return 0;
         }},
        &st};
  src.source.context = &src;
  struct check_sink {
    bspatch_sink sink;
    state* s;
  } sink{{nullptr,
          [](bspatch_sink* self, const void* data, std::int32_t length) {
            state* s = static_cast<check_sink*>(self->context)->s;
            const auto* p = static_cast<const std::uint8_t*>(data);
            for (std::int32_t i = 0; i < length;) {
              const std::int64_t in_record = s->checked % (kSection + kInsert);
              if (in_record >= 4 && in_record < kSection) {
                // The zeros between: compared a run at a time.
                const std::int64_t run = std::min<std::int64_t>(kSection - in_record, length - i);
                if (std::memcmp(p + i, s->zeros.data(), static_cast<std::size_t>(run)) != 0) {
                  s->bad = true;
                }
                i += static_cast<std::int32_t>(run);
                s->checked += run;
                continue;
              }
              std::uint8_t want = static_cast<std::uint8_t>(in_record + 1);  // old bytes + 0
              if (in_record >= kSection) {
                const std::int64_t at = s->checked - (in_record - kSection);
                want = static_cast<std::uint8_t>(at >> (8 * (in_record - kSection)));
              }
              if (p[i] != want) s->bad = true;
              ++i;
              ++s->checked;
            }
            return 0;
          }},
         &st};
  sink.sink.context = &sink;
  std::vector<std::uint8_t> window(kStreamWindow);
  ASSERT_EQ(bspatch_stream(old_data.data(), 4, kNewSize, &src.source, &sink.sink, window.data(),
                           kStreamWindow),
            0);
  EXPECT_EQ(st.record, kRecords);
  EXPECT_EQ(st.checked, kNewSize);
  EXPECT_FALSE(st.bad);
}

}  // namespace
}  // namespace packdiff::testing
