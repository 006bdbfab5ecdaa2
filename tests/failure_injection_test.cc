// Catches the bridge mishandling a failing system, heap or libbz2 call: a
// wrong result or step, a path created, truncated or written when it must not
// be, or a descriptor, stream, bzip2 handle or heap block not released.
//
// The executable is linked with --wrap for every such call that the bridge
// makes; while a call is armed the wrappers log and count each call and make
// the chosen one fail.  Each failure table row is one entry of a table keyed
// by the failing call and its occurrence; a sweep fails every call of a
// successful run in turn and requires a row for each.
#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bridge/patch_files.h"
#include "bridge/streaming_apply.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"

extern "C" {
int __real_open(const char* path, int flags, ...);
off_t __real_lseek(int fd, off_t offset, int whence);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_close(int fd);
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
int __real_ftruncate(int fd, off_t length);
FILE* __real_fopen(const char* path, const char* mode);
size_t __real_fread(void* buffer, size_t size, size_t count, FILE* stream);
size_t __real_fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
int __real_fclose(FILE* stream);
void* __real_malloc(size_t size);
void __real_free(void* block);
BZFILE* __real_BZ2_bzWriteOpen(int* error, FILE* stream, int block_size, int verbosity, int work);
void __real_BZ2_bzWrite(int* error, BZFILE* handle, void* buffer, int length);
void __real_BZ2_bzWriteClose(int* error, BZFILE* handle, int abandon, unsigned* in, unsigned* out);
BZFILE* __real_BZ2_bzReadOpen(int* error, FILE* stream, int verbosity, int small, void* unused,
                              int unused_count);
int __real_BZ2_bzRead(int* error, BZFILE* handle, void* buffer, int length);
void __real_BZ2_bzReadClose(int* error, BZFILE* handle);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_fstat(int fd, struct stat* st);
int __real_fstatat(int dir, const char* path, struct stat* st, int flags);
void* __real_mmap(void* at, size_t length, int prot, int flags, int fd, off_t offset);
int __real_munmap(void* at, size_t length);
int __real_fsync(int fd);
int __real_fchmod(int fd, mode_t mode);
int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_unlinkat(int dir, const char* path, int flags);
int __real_fstatvfs(int fd, struct statvfs* fs);
int __real_sync_file_range(int fd, off64_t offset, off64_t length, unsigned flags);
}

namespace {

// The seam's state: test-only, reached from the wrappers.
struct seam_state {
  bool armed = false;
  int calls = 0;                // calls that can be made to fail, made while armed
  int fail_at = 0;              // the 1-based call to fail; 0 for none
  bool short_transfer = false;  // a failing read or write moves one byte less instead of -1
  // Streams opened from now on deliver or accept only this many bytes and
  // then fail with EIO; -1 for plain streams.
  long stream_limit = -1;
  // The file system has no unnamed temporary files: openat with O_TMPFILE
  // fails with EOPNOTSUPP (not counted as a call that can be made to fail).
  bool no_unnamed = false;
  std::vector<const char*> log;      // the names of those calls, in order (reserved ahead)
  int read_error = BZ_IO_ERROR;      // the status a failing BZ2_bzRead reports
  bool reserve_unsupported = false;  // fallocate: the file system cannot reserve
  long long free_bytes = -1;         // what fstatvfs says is free; -1: the truth
  // What was acquired while armed and not yet released.
  int fds = 0, streams = 0, handles = 0, blocks = 0;
};
seam_state seam;

// Logs one call; true when it is the one to fail.
bool next_fails(const char* name) {
  if (!seam.armed) return false;
  seam.log.push_back(name);
  return ++seam.calls == seam.fail_at;
}

// A FILE stream over a descriptor that fails after a byte limit, standing in
// for a full disk or a failing device under libbz2's own fread and fwrite.
struct limited_file {
  int fd;
  long left;
};

ssize_t limited_read(void* cookie, char* buffer, size_t size) {
  auto* f = static_cast<limited_file*>(cookie);
  if (f->left <= 0) {
    errno = EIO;
    return -1;
  }
  const size_t n = size < static_cast<size_t>(f->left) ? size : static_cast<size_t>(f->left);
  const ssize_t got = __real_read(f->fd, buffer, n);
  if (got > 0) f->left -= got;
  return got;
}

ssize_t limited_write(void* cookie, const char* buffer, size_t size) {
  auto* f = static_cast<limited_file*>(cookie);
  if (f->left <= 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t n = size < static_cast<size_t>(f->left) ? size : static_cast<size_t>(f->left);
  const ssize_t put = __real_write(f->fd, buffer, n);
  if (put > 0) f->left -= put;
  return put;
}

int limited_close(void* cookie) {
  auto* f = static_cast<limited_file*>(cookie);
  const int r = __real_close(f->fd);
  __real_free(f);
  return r;
}

FILE* open_limited(const char* path, const char* mode) {
  const bool writing = mode[0] == 'w';
  const int fd = __real_open(path, writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0666);
  if (fd < 0) return nullptr;
  auto* f = static_cast<limited_file*>(__real_malloc(sizeof(limited_file)));
  *f = limited_file{fd, seam.stream_limit};
  cookie_io_functions_t io{};
  io.read = limited_read;
  io.write = limited_write;
  io.close = limited_close;
  return fopencookie(f, mode, io);
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (next_fails("open")) {
    errno = EACCES;
    return -1;
  }
  const int fd = __real_open(path, flags, mode);
  if (seam.armed && fd >= 0) ++seam.fds;
  return fd;
}

off_t __wrap_lseek(int fd, off_t offset, int whence) {
  if (next_fails("lseek")) {
    errno = EIO;
    return -1;
  }
  return __real_lseek(fd, offset, whence);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (next_fails("read")) {
    if (seam.short_transfer && count > 0) return __real_read(fd, buffer, count - 1);
    errno = EIO;
    return -1;
  }
  return __real_read(fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  if (next_fails("write")) {
    if (seam.short_transfer && count > 0) return __real_write(fd, buffer, count - 1);
    errno = ENOSPC;
    return -1;
  }
  return __real_write(fd, buffer, count);
}

int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
  if (next_fails("fallocate")) {
    errno = ENOSPC;
    return -1;
  }
  if (seam.reserve_unsupported) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return __real_fallocate(fd, mode, offset, length);
}

int __wrap_ftruncate(int fd, off_t length) {
  if (next_fails("ftruncate")) {
    errno = EIO;
    return -1;
  }
  return __real_ftruncate(fd, length);
}

int __wrap_close(int fd) {
  const bool fail = next_fails("close");
  // A failing close still releases the descriptor, as close(2) does.
  const int r = __real_close(fd);
  if (seam.armed && r == 0) --seam.fds;
  if (fail) {
    errno = EIO;
    return -1;
  }
  return r;
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (next_fails("fopen")) {
    errno = EACCES;
    return nullptr;
  }
  FILE* f =
      seam.armed && seam.stream_limit >= 0 ? open_limited(path, mode) : __real_fopen(path, mode);
  if (seam.armed && f != nullptr) ++seam.streams;
  return f;
}

size_t __wrap_fread(void* buffer, size_t size, size_t count, FILE* stream) {
  if (next_fails("fread")) return 0;
  return __real_fread(buffer, size, count, stream);
}

size_t __wrap_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  if (next_fails("fwrite")) {
    errno = ENOSPC;
    return 0;
  }
  return __real_fwrite(buffer, size, count, stream);
}

int __wrap_fclose(FILE* stream) {
  const bool fail = next_fails("fclose");
  const int r = __real_fclose(stream);  // the stream is gone whatever the result
  if (seam.armed) --seam.streams;
  if (fail) {
    errno = EIO;
    return EOF;
  }
  return r;
}

void* __wrap_malloc(size_t size) {
  if (next_fails("malloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = __real_malloc(size);
  if (seam.armed && block != nullptr) ++seam.blocks;
  return block;
}

void __wrap_free(void* block) {
  if (seam.armed && block != nullptr) --seam.blocks;
  __real_free(block);
}

BZFILE* __wrap_BZ2_bzWriteOpen(int* error, FILE* stream, int block_size, int verbosity, int work) {
  if (next_fails("BZ2_bzWriteOpen")) {
    *error = BZ_MEM_ERROR;
    return nullptr;
  }
  BZFILE* handle = __real_BZ2_bzWriteOpen(error, stream, block_size, verbosity, work);
  if (seam.armed && handle != nullptr) ++seam.handles;
  return handle;
}

void __wrap_BZ2_bzWrite(int* error, BZFILE* handle, void* buffer, int length) {
  if (next_fails("BZ2_bzWrite")) {
    *error = BZ_IO_ERROR;
    return;
  }
  __real_BZ2_bzWrite(error, handle, buffer, length);
}

void __wrap_BZ2_bzWriteClose(int* error, BZFILE* handle, int abandon, unsigned* in, unsigned* out) {
  if (next_fails("BZ2_bzWriteClose")) {
    // As libbz2 on an I/O error: the handle is not released.
    *error = BZ_IO_ERROR;
    return;
  }
  __real_BZ2_bzWriteClose(error, handle, abandon, in, out);
  // libbz2 frees the handle exactly when it reports BZ_OK.
  if (seam.armed && handle != nullptr && *error == BZ_OK) --seam.handles;
}

BZFILE* __wrap_BZ2_bzReadOpen(int* error, FILE* stream, int verbosity, int small, void* unused,
                              int unused_count) {
  if (next_fails("BZ2_bzReadOpen")) {
    *error = BZ_MEM_ERROR;
    return nullptr;
  }
  BZFILE* handle = __real_BZ2_bzReadOpen(error, stream, verbosity, small, unused, unused_count);
  if (seam.armed && handle != nullptr) ++seam.handles;
  return handle;
}

int __wrap_BZ2_bzRead(int* error, BZFILE* handle, void* buffer, int length) {
  // A request for no bytes cannot fail: its count is 0 either way.
  if (next_fails(length == 0 ? "BZ2_bzRead of 0 bytes" : "BZ2_bzRead")) {
    *error = seam.read_error;
    return 0;
  }
  return __real_BZ2_bzRead(error, handle, buffer, length);
}

void __wrap_BZ2_bzReadClose(int* error, BZFILE* handle) {
  const bool fail = next_fails("BZ2_bzReadClose");
  __real_BZ2_bzReadClose(error, handle);
  if (seam.armed && handle != nullptr) --seam.handles;
  if (fail) *error = BZ_IO_ERROR;
}

int __wrap_openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (seam.armed && seam.no_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (next_fails("openat")) {
    errno = EACCES;
    return -1;
  }
  const int fd = __real_openat(dir, path, flags, mode);
  if (seam.armed && fd >= 0) ++seam.fds;
  return fd;
}

int __wrap_fstat(int fd, struct stat* st) {
  if (next_fails("fstat")) {
    errno = EIO;
    return -1;
  }
  return __real_fstat(fd, st);
}

int __wrap_fstatat(int dir, const char* path, struct stat* st, int flags) {
  if (next_fails("fstatat")) {
    errno = EACCES;
    return -1;
  }
  return __real_fstatat(dir, path, st, flags);
}

void* __wrap_mmap(void* at, size_t length, int prot, int flags, int fd, off_t offset) {
  if (next_fails("mmap")) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* mapped = __real_mmap(at, length, prot, flags, fd, offset);
  if (seam.armed && mapped != MAP_FAILED) ++seam.blocks;
  return mapped;
}

int __wrap_munmap(void* at, size_t length) {
  const bool fail = next_fails("munmap");
  const int r = __real_munmap(at, length);
  if (seam.armed && r == 0) --seam.blocks;
  if (fail) {
    errno = EINVAL;
    return -1;
  }
  return r;
}

int __wrap_fsync(int fd) {
  if (next_fails("fsync")) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

int __wrap_fchmod(int fd, mode_t mode) {
  if (next_fails("fchmod")) {
    errno = EPERM;
    return -1;
  }
  return __real_fchmod(fd, mode);
}

int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (next_fails("linkat")) {
    errno = EMLINK;
    return -1;
  }
  return __real_linkat(from_dir, from, to_dir, to, flags);
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (next_fails("renameat")) {
    errno = EXDEV;
    return -1;
  }
  return __real_renameat(from_dir, from, to_dir, to);
}

int __wrap_fstatvfs(int fd, struct statvfs* fs) {
  if (next_fails("fstatvfs")) {
    errno = EIO;
    return -1;
  }
  const int r = __real_fstatvfs(fd, fs);
  if (r == 0 && seam.armed && seam.free_bytes >= 0) {
    fs->f_bavail = static_cast<fsblkcnt_t>(seam.free_bytes) / fs->f_frsize;
  }
  return r;
}

int __wrap_sync_file_range(int fd, off64_t offset, off64_t length, unsigned flags) {
  if (next_fails("sync_file_range")) {
    errno = EIO;
    return -1;
  }
  return __real_sync_file_range(fd, offset, length, flags);
}

int __wrap_unlinkat(int dir, const char* path, int flags) {
  if (next_fails("unlinkat")) {
    errno = EIO;
    return -1;
  }
  return __real_unlinkat(dir, path, flags);
}

}  // extern "C"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

const bytes kUntouched = bytes_of("must stay as it is");

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Heap bytes in use as glibc counts them, libbz2's and stdio's own blocks
// included, which no wrapper sees.
// (Under AddressSanitizer this stays 0; its leak check covers the same.)
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct armed_run {
  bridge_status status;
  std::vector<std::string> log;
  int fds = 0, streams = 0, handles = 0, blocks = 0;
  int descriptors_left = 0;  // open descriptors after minus before
  long long heap_left = 0;   // heap bytes in use after minus before
};

template <typename Call>
armed_run run_armed(int fail_at, bool short_transfer, long stream_limit, Call call,
                    bool no_unnamed = false) {
  seam = seam_state{};
  seam.no_unnamed = no_unnamed;
  seam.fail_at = fail_at;
  seam.short_transfer = short_transfer;
  seam.stream_limit = stream_limit;
  seam.log.reserve(1 << 16);  // so that logging allocates nothing while armed
  const int fds_before = open_descriptors();
  const std::size_t heap_before = heap_in_use();
  seam.armed = true;
  const bridge_status status = call();
  seam.armed = false;
  armed_run r;
  r.heap_left = static_cast<long long>(heap_in_use()) - static_cast<long long>(heap_before);
  r.descriptors_left = open_descriptors() - fds_before;
  r.status = status;
  r.log.assign(seam.log.begin(), seam.log.end());
  EXPECT_LT(seam.log.size(), std::size_t{1} << 16) << "the log grew while armed";
  r.fds = seam.fds;
  r.streams = seam.streams;
  r.handles = seam.handles;
  r.blocks = seam.blocks;
  seam.log = {};
  return r;
}

void expect_all_released(const armed_run& r, const std::string& what) {
  EXPECT_EQ(r.fds, 0) << what << ": descriptors";
  EXPECT_EQ(r.descriptors_left, 0) << what << ": entries in /proc/self/fd";
  EXPECT_EQ(r.streams, 0) << what << ": FILE streams";
  EXPECT_EQ(r.handles, 0) << what << ": bzip2 handles";
  EXPECT_EQ(r.blocks, 0) << what << ": heap blocks";
  // glibc counts blocks parked in its per-thread cache as in use, so the
  // figure moves by a few small blocks; anything of libbz2's (a handle is
  // over 5 KiB, its compressor state megabytes) stands out.
  EXPECT_LE(std::llabs(r.heap_left), 1024) << what << ": heap bytes";
}

// The calls a stopped call may still make: releases only.
bool only_releases_after(const std::vector<std::string>& log, std::size_t failed_index) {
  for (std::size_t i = failed_index + 1; i < log.size(); ++i) {
    const std::string& c = log[i];
    if (c != "close" && c != "fclose" && c != "BZ2_bzReadClose" && c != "BZ2_bzWriteClose" &&
        c != "munmap" && c != "unlinkat") {
      return false;
    }
  }
  return true;
}

// How the rest of the call must go after the failure.
enum class flow {
  stop,  // only releases follow
  same,  // every other call of the successful run still follows, in order
  any,   // checked by the file contents alone
};

// What the output path (the patch for make, the new file for apply) holds.
enum class output {
  untouched,       // the file that was there before
  complete,        // the whole correct file
  body_only,       // make: the body alone, no header
  without_size,    // make: the magic and the body
  header_only,     // make: the 24-byte header and nothing more
  stops_short,     // make: header, then a complete bzip2 stream of a prefix of the records
  prefix,          // some prefix of the complete file
  empty,           // apply: truncated and nothing written
  one_byte_short,  // apply: all but the last byte
};

struct row {
  bridge_step step;  // none: the call still succeeds
  flow after;
  output out;
};

class FailureInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/packdiff-inject-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::mt19937 rng(11);
    old_data_.resize(30000);
    for (auto& b : old_data_) b = static_cast<std::uint8_t>(rng());
    new_data_ = old_data_;
    for (int i = 0; i < 300; ++i) new_data_[rng() % new_data_.size()] ^= 0x21;
    // New bytes that do not compress, so that the body spans several of
    // libbz2's writes.
    bytes fresh(12000);
    for (auto& b : fresh) b = static_cast<std::uint8_t>(rng());
    new_data_.insert(new_data_.begin() + 1000, fresh.begin(), fresh.end());
    ASSERT_TRUE(write_file(path("old"), old_data_));
    ASSERT_TRUE(write_file(path("new"), new_data_));
    ASSERT_TRUE(
        make_patch_file(path("old").c_str(), path("new").c_str(), path("good.patch").c_str()).ok());
    ASSERT_TRUE(read_file(path("good.patch"), &good_patch_));
    ASSERT_EQ(make_records(old_data_, new_data_, &records_), 0);
    // The first run of some of these paths in a process leaves glibc state
    // of its own behind; run each once.
    for (const long limit : {-1L, 0L, 100L}) {
      reset_outputs();
      run_armed(0, false, limit, [this] { return make(); });
      run_armed(0, false, limit, [this] { return apply(); });
      run_armed(0, false, limit, [this] { return apply_streaming(); });
    }
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  void reset_outputs() {
    ASSERT_TRUE(write_file(path("patch"), kUntouched));
    ASSERT_TRUE(write_file(path("out"), kUntouched));
  }
  bridge_status make() const {
    return make_patch_file(path("old").c_str(), path("new").c_str(), path("patch").c_str());
  }
  bridge_status apply() const {
    return apply_patch_file(path("old").c_str(), path("out").c_str(), path("good.patch").c_str());
  }
  bridge_status apply_streaming() const {
    return apply_patch_streaming(path("old").c_str(), path("out").c_str(),
                                 path("good.patch").c_str());
  }

  // True when got is a header for new_data_ followed by one complete bzip2
  // stream whose content is a prefix of the records.
  bool is_short_patch(const bytes& got) const {
    if (got.size() < 24 || !std::equal(got.begin(), got.begin() + 24, good_patch_.begin()))
      return false;
    bytes out(records_.size() + 1);
    auto out_size = static_cast<unsigned>(out.size());
    bytes body(got.begin() + 24, got.end());
    body.reserve(1);
    if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &out_size,
                                   reinterpret_cast<char*>(body.data()),
                                   static_cast<unsigned>(body.size()), 0, 0) != BZ_OK) {
      return false;
    }
    return out_size <= records_.size() &&
           std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_size),
                      records_.begin());
  }

  void check_output(output o, const std::string& file, const bytes& complete,
                    const std::string& what) {
    bytes got;
    ASSERT_TRUE(read_file(file, &got)) << what;
    switch (o) {
      case output::untouched:
        EXPECT_EQ(got, kUntouched) << what;
        break;
      case output::complete:
        EXPECT_EQ(got, complete) << what;
        break;
      case output::body_only:
        EXPECT_EQ(got, bytes(complete.begin() + 24, complete.end())) << what;
        break;
      case output::without_size: {
        bytes expected(complete.begin(), complete.begin() + 16);
        expected.insert(expected.end(), complete.begin() + 24, complete.end());
        EXPECT_EQ(got, expected) << what;
        break;
      }
      case output::header_only:
        EXPECT_EQ(got, bytes(complete.begin(), complete.begin() + 24)) << what;
        break;
      case output::stops_short:
        EXPECT_TRUE(is_short_patch(got)) << what;
        break;
      case output::prefix:
        EXPECT_TRUE(got.size() <= complete.size() &&
                    std::equal(got.begin(), got.end(), complete.begin()))
            << what << ": " << got.size() << " bytes";
        break;
      case output::empty:
        EXPECT_TRUE(got.empty()) << what;
        break;
      case output::one_byte_short:
        EXPECT_EQ(got, bytes(complete.begin(), complete.end() - 1)) << what;
        break;
    }
  }

  // The names in the scratch directory, sorted.
  std::vector<std::string> entries() const { return directory_names(dir_); }

  // Fails every call of a successful run in turn; each must have a row.
  // Every run leaves the same files in the directory as the clean one (no
  // temporary file behind).
  template <typename Call>
  void sweep(const std::map<std::pair<std::string, int>, row>& rows, Call call,
             const std::string& output_file, const bytes& complete, bool short_transfer,
             bool no_unnamed = false) {
    reset_outputs();
    const armed_run clean = run_armed(0, false, -1, call, no_unnamed);
    const std::vector<std::string> files = entries();
    ASSERT_TRUE(clean.status.ok());
    expect_all_released(clean, "successful run");
    ASSERT_FALSE(clean.log.empty()) << "the seam saw no call: is the test linked with --wrap?";

    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < clean.log.size(); ++i) {
      const std::string& name = clean.log[i];
      const int occurrence = ++seen[name];
      if (short_transfer && name != "read" && name != "write") continue;
      const std::string what =
          name + " #" + std::to_string(occurrence) + (short_transfer ? " (short)" : "");
      const auto found = rows.find({name, occurrence});
      const auto any = rows.find({name, 0});  // a row for every occurrence
      if (found == rows.end() && any == rows.end()) {
        ADD_FAILURE() << what << ": no row says what its failure does";
        continue;
      }
      const row& expected = found != rows.end() ? found->second : any->second;
      reset_outputs();
      const armed_run r = run_armed(static_cast<int>(i + 1), short_transfer, -1, call, no_unnamed);
      EXPECT_EQ(r.status.step, expected.step) << what << " (errno " << r.status.error << ")";
      EXPECT_EQ(entries(), files) << what << ": files left in the directory";
      expect_all_released(r, what);
      if (expected.after == flow::stop) {
        EXPECT_TRUE(only_releases_after(r.log, i))
            << what << ": the call went on after the failure";
      } else if (expected.after == flow::same) {
        EXPECT_EQ(r.log, clean.log) << what << ": the remaining steps did not all run";
      }
      check_output(expected.out, output_file, complete, what);
    }
  }

  std::string dir_;
  bytes old_data_, new_data_, good_patch_, records_;
};

using steps = bridge_step;

// Making a patch: every row of the table, for the old and the new input
// alike.
const std::map<std::pair<std::string, int>, row> kMakeRows = {
    {{"open", 1}, {steps::open_old, flow::stop, output::untouched}},
    {{"lseek", 1}, {steps::measure_old, flow::stop, output::untouched}},
    {{"malloc", 1}, {steps::alloc_old, flow::stop, output::untouched}},
    {{"lseek", 2}, {steps::rewind_old, flow::stop, output::untouched}},
    {{"read", 1}, {steps::read_old, flow::stop, output::untouched}},
    {{"close", 1}, {steps::close_old, flow::same, output::complete}},
    {{"open", 2}, {steps::open_new, flow::stop, output::untouched}},
    {{"lseek", 3}, {steps::measure_new, flow::stop, output::untouched}},
    {{"malloc", 2}, {steps::alloc_new, flow::stop, output::untouched}},
    {{"lseek", 4}, {steps::rewind_new, flow::stop, output::untouched}},
    {{"read", 2}, {steps::read_new, flow::stop, output::untouched}},
    {{"close", 2}, {steps::close_new, flow::same, output::complete}},
    {{"fopen", 1}, {steps::create_patch, flow::stop, output::untouched}},
    // The size write is skipped; the bzip2 stream still follows.
    {{"fwrite", 1}, {steps::write_magic, flow::any, output::body_only}},
    {{"fwrite", 2}, {steps::write_size, flow::same, output::without_size}},
    {{"BZ2_bzWriteOpen", 1}, {steps::open_compressor, flow::stop, output::header_only}},
    // bsdiff's working memory and its writes: the stream is still completed.
    {{"malloc", 0}, {steps::make_records, flow::any, output::stops_short}},
    {{"BZ2_bzWrite", 0}, {steps::make_records, flow::any, output::stops_short}},
    // The stream cannot be completed: the handle is abandoned, the file
    // holds whatever reached it.
    {{"BZ2_bzWriteClose", 1}, {steps::finish_compressor, flow::any, output::prefix}},
    {{"fclose", 1}, {steps::close_patch, flow::same, output::complete}},
};

const std::map<std::pair<std::string, int>, row> kApplyRows = {
    {{"fopen", 1}, {steps::open_patch, flow::stop, output::untouched}},
    {{"fread", 1}, {steps::read_header, flow::stop, output::untouched}},
    {{"open", 1}, {steps::open_old, flow::stop, output::untouched}},
    {{"lseek", 1}, {steps::measure_old, flow::stop, output::untouched}},
    {{"malloc", 1}, {steps::alloc_old, flow::stop, output::untouched}},
    {{"lseek", 2}, {steps::rewind_old, flow::stop, output::untouched}},
    {{"read", 1}, {steps::read_old, flow::stop, output::untouched}},
    {{"close", 1}, {steps::close_old, flow::same, output::complete}},
    {{"malloc", 2}, {steps::alloc_image, flow::stop, output::untouched}},
    {{"BZ2_bzReadOpen", 1}, {steps::open_decompressor, flow::stop, output::untouched}},
    {{"BZ2_bzRead", 0}, {steps::apply_records, flow::stop, output::untouched}},
    {{"BZ2_bzRead of 0 bytes", 0}, {steps::none, flow::same, output::complete}},
    // Neither result counts.
    {{"BZ2_bzReadClose", 1}, {steps::none, flow::same, output::complete}},
    {{"fclose", 1}, {steps::none, flow::same, output::complete}},
    {{"open", 2}, {steps::create_output, flow::stop, output::untouched}},
    // The new size is reserved before the existing file changes: a full disk
    // leaves it as it was.
    {{"fallocate", 1}, {steps::reserve_output, flow::stop, output::untouched}},
    // A failed write skips the truncation; nothing reached the file.
    {{"write", 1}, {steps::write_output, flow::any, output::untouched}},
    // Every byte is written; the file was shorter than the new one.
    {{"ftruncate", 1}, {steps::truncate_output, flow::same, output::complete}},
    {{"close", 2}, {steps::close_output, flow::same, output::complete}},
};

// The bounded-memory road: every failure before the temporary file is put
// in place stops the call and leaves the output as it was; the ones after
// (the flush of the directory, the releases) do not count.
const std::map<std::pair<std::string, int>, row> kStreamingRows = {
    {{"fopen", 1}, {steps::open_patch, flow::stop, output::untouched}},
    {{"fread", 1}, {steps::read_header, flow::stop, output::untouched}},
    {{"open", 1}, {steps::open_old, flow::stop, output::untouched}},
    {{"fstat", 1}, {steps::measure_old, flow::stop, output::untouched}},
    {{"mmap", 1}, {steps::map_old, flow::stop, output::untouched}},
    // Unlike the in-memory road, a failed close of the old file puts
    // nothing in place: a result of 1 always means the target is as it was.
    {{"close", 1}, {steps::close_old, flow::stop, output::untouched}},
    {{"malloc", 1}, {steps::alloc_window, flow::stop, output::untouched}},
    {{"malloc", 2}, {steps::create_output, flow::stop, output::untouched}},  // the directory's path
    {{"open", 2}, {steps::create_output, flow::stop, output::untouched}},    // the directory
    {{"fstatat", 1}, {steps::create_output, flow::stop, output::untouched}},
    {{"openat", 1}, {steps::create_output, flow::stop, output::untouched}},
    {{"fchmod", 1}, {steps::create_output, flow::stop, output::untouched}},
    // The free space unknown: the writes find out.
    {{"fstatvfs", 1}, {steps::none, flow::same, output::complete}},
    {{"BZ2_bzReadOpen", 1}, {steps::open_decompressor, flow::stop, output::untouched}},
    {{"BZ2_bzRead", 0}, {steps::apply_records, flow::stop, output::untouched}},
    {{"BZ2_bzRead of 0 bytes", 0}, {steps::none, flow::same, output::complete}},
    {{"write", 0}, {steps::write_output, flow::stop, output::untouched}},
    {{"BZ2_bzReadClose", 1}, {steps::none, flow::same, output::complete}},
    {{"fclose", 1}, {steps::none, flow::same, output::complete}},
    {{"fsync", 1}, {steps::flush_output, flow::stop, output::untouched}},
    {{"linkat", 1}, {steps::name_output, flow::stop, output::untouched}},
    {{"close", 2}, {steps::close_output, flow::stop, output::untouched}},
    {{"renameat", 1}, {steps::replace_output, flow::stop, output::untouched}},
    // After the target is replaced: the directory's flush and the releases.
    {{"fsync", 2}, {steps::none, flow::same, output::complete}},
    {{"close", 3}, {steps::none, flow::same, output::complete}},
    {{"munmap", 1}, {steps::none, flow::same, output::complete}},
};

TEST_F(FailureInjection, EveryCallOfApplyingAsTheRecordsArrive) {
  // With unnamed temporary files, and with a named one in their place.
  for (const bool no_unnamed : {false, true}) {
    SCOPED_TRACE(no_unnamed ? "named temporary" : "unnamed temporary");
    sweep(
        kStreamingRows, [this] { return apply_streaming(); }, path("out"), new_data_, false,
        no_unnamed);
  }
  // Writes that fall short are completed by the next one.
  auto rows = kStreamingRows;
  rows[{"write", 0}] = {steps::none, flow::any, output::complete};
  sweep(
      rows, [this] { return apply_streaming(); }, path("out"), new_data_, true);
}

// The write-back started as a large new file is written only starts
// writes: its failure is left to the flush, which meets the same error, and
// without one the call writes the file.
TEST_F(FailureInjection, FailedWriteBackIsLeftToTheFlush) {
  // An old file of 3 MiB and a patch that copies it: the new file crosses
  // the write-back's span a few times.
  bytes big(std::size_t{3} << 20);
  std::mt19937 rng(5);
  for (auto& b : big) b = static_cast<std::uint8_t>(rng());
  ASSERT_TRUE(write_file(path("big.old"), big));
  bytes records;
  append_record(&records, static_cast<std::int64_t>(big.size()), 0, 0, bytes(big.size(), 0));
  ASSERT_TRUE(write_file(path("big.patch"), patch_file(static_cast<std::int64_t>(big.size()),
                                                       bzip2_compress(records))));
  const auto call = [this] {
    return apply_patch_streaming(path("big.old").c_str(), path("out").c_str(),
                                 path("big.patch").c_str());
  };
  reset_outputs();
  const armed_run clean = run_armed(0, false, -1, call);
  ASSERT_TRUE(clean.status.ok());
  const std::vector<std::string> files = entries();
  int tried = 0;
  for (std::size_t i = 0; i < clean.log.size(); ++i) {
    if (clean.log[i] != "sync_file_range") continue;
    ++tried;
    reset_outputs();
    const armed_run r = run_armed(static_cast<int>(i + 1), false, -1, call);
    const std::string what = "sync_file_range #" + std::to_string(tried);
    EXPECT_TRUE(r.status.ok()) << what;
    EXPECT_EQ(r.log, clean.log) << what << ": the remaining steps did not all run";
    expect_all_released(r, what);
    EXPECT_EQ(entries(), files) << what;
    check_output(output::complete, path("out"), big, what);
  }
  EXPECT_GE(tried, 2) << "the write-back was not started while the file was written";
}

TEST_F(FailureInjection, EveryCallOfMakingAPatch) {
  sweep(
      kMakeRows, [this] { return make(); }, path("patch"), good_patch_, false);
}

TEST_F(FailureInjection, EveryCallOfApplyingAPatch) {
  sweep(
      kApplyRows, [this] { return apply(); }, path("out"), new_data_, false);
}

// A read or write that moves fewer bytes than asked is a failure too.
TEST_F(FailureInjection, ShortTransfers) {
  auto make_rows = kMakeRows;
  auto apply_rows = kApplyRows;
  apply_rows[{"write", 1}] = {steps::write_output, flow::any, output::one_byte_short};
  sweep(
      make_rows, [this] { return make(); }, path("patch"), good_patch_, true);
  sweep(
      apply_rows, [this] { return apply(); }, path("out"), new_data_, true);
}

// The magic write failing leaves the size write out, and only it.
TEST_F(FailureInjection, FailedMagicWriteSkipsOnlyTheSizeWrite) {
  reset_outputs();
  const armed_run clean = run_armed(0, false, -1, [this] { return make(); });
  int fwrite_at = 0;
  while (clean.log[static_cast<std::size_t>(fwrite_at)] != "fwrite") ++fwrite_at;
  reset_outputs();
  const armed_run r = run_armed(fwrite_at + 1, false, -1, [this] { return make(); });
  std::vector<std::string> expected = clean.log;
  expected.erase(expected.begin() + fwrite_at + 1);
  EXPECT_EQ(r.log, expected);
}

// A device that fails after n bytes, under libbz2's own writes and reads:
// make writes exactly those n bytes of the patch and reports the failure;
// apply, which then cannot read the patch to its end, leaves the output
// alone.  libbz2 keeps its handle when closing fails
// on an I/O error, so this shows the bridge releasing it all the same.
TEST_F(FailureInjection, StreamThatFailsPartWay) {
  const long size = static_cast<long>(good_patch_.size());
  ASSERT_GT(size, 10000) << "the patch should span several of libbz2's writes";
  const long limits[] = {0,    1,    15,   16,       23,        24,       25,   100,     4095,
                         4096, 4097, 5000, size / 2, size - 11, size - 1, size, size + 1};
  for (const long limit : limits) {
    const std::string what = "limit " + std::to_string(limit);
    reset_outputs();
    const armed_run m = run_armed(0, false, limit, [this] { return make(); });
    EXPECT_EQ(m.status.ok(), limit >= size) << what << ": make, step " << int(m.status.step);
    expect_all_released(m, what + ": make");
    bytes got;
    ASSERT_TRUE(read_file(path("patch"), &got));
    EXPECT_EQ(got, bytes(good_patch_.begin(), good_patch_.begin() + std::min(limit, size))) << what;

    reset_outputs();
    const armed_run a = run_armed(0, false, limit, [this] { return apply(); });
    // Reading fails once the limit is reached, even at the end of the file.
    EXPECT_EQ(a.status.ok(), limit > size) << what << ": apply, step " << int(a.status.step);
    expect_all_released(a, what + ": apply");
    check_output(limit > size ? output::complete : output::untouched, path("out"), new_data_,
                 what + ": apply");
  }
}

// Bad patches through the seam too: whatever stops the call, everything it
// acquired is released.
TEST_F(FailureInjection, BadPatchesReleaseEverything) {
  bytes records;
  append_record(&records, 4, 2, 3, {0, 1, 2, 3}, {0x58, 0x59});
  bytes bad_magic = good_patch_;
  bad_magic[0] ^= 1;
  bytes negative = good_patch_;
  negative[23] |= 0x80;
  bytes damaged = good_patch_;
  damaged[good_patch_.size() / 2] ^= 0x40;
  const struct {
    const char* name;
    bytes patch;
    bridge_step step;
  } cases[] = {
      {"short header", bytes(good_patch_.begin(), good_patch_.begin() + 23), steps::read_header},
      {"bad magic", bad_magic, steps::check_magic},
      {"negative size", negative, steps::check_size},
      // More than one write() can move: refused before any allocation.
      {"size 0x7ffff001", patch_file(0x7ffff001, {}), steps::image_too_large},
      {"size 2^63 - 1", patch_file(INT64_MAX, {}), steps::image_too_large},
      {"damaged body", damaged, steps::apply_records},
      {"records stop short", patch_file(10, bzip2_compress(records)), steps::apply_records},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(path("bad.patch"), c.patch));
    reset_outputs();
    const armed_run r = run_armed(0, false, -1, [this] {
      return apply_patch_file(path("old").c_str(), path("out").c_str(), path("bad.patch").c_str());
    });
    EXPECT_EQ(r.status.step, c.step) << c.name;
    expect_all_released(r, c.name);
    check_output(output::untouched, path("out"), new_data_, c.name);
  }
}

// The 1-based number of the call to make fail: the occurrence-th call of
// name in a log.
int call_number(const std::vector<std::string>& log, const std::string& name, int occurrence) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == name && --occurrence == 0) return static_cast<int>(i + 1);
  }
  ADD_FAILURE() << "no call " << name;
  return 0;
}

// A body that falls short says why: no memory and a failed read are not a
// damaged body.
TEST_F(FailureInjection, ApplyTellsWhyTheBodyFellShort) {
  reset_outputs();
  const armed_run clean = run_armed(0, false, -1, [this] { return apply(); });
  const int read_call = call_number(clean.log, "BZ2_bzRead", 2);
  const struct {
    const char* name;
    int status;
    int error;
  } cases[] = {{"no memory", BZ_MEM_ERROR, ENOMEM},
               {"failed read", BZ_IO_ERROR, EIO},
               {"damaged data", BZ_DATA_ERROR, EINVAL},
               {"stream ends early", BZ_UNEXPECTED_EOF, EINVAL}};
  for (const auto& c : cases) {
    reset_outputs();
    const armed_run r = run_armed(read_call, false, -1, [this, &c] {
      seam.read_error = c.status;
      return apply();
    });
    EXPECT_EQ(r.status.step, steps::apply_records) << c.name;
    EXPECT_EQ(r.status.error, c.error) << c.name;
    expect_all_released(r, c.name);
    check_output(output::untouched, path("out"), new_data_, c.name);
  }
}

// Where the file system cannot reserve, the free space decides: too little
// for the growth refuses before a byte changes; enough writes the file.
// Both for an existing file and for a new one, which a refusal leaves
// absent.
TEST_F(FailureInjection, WithoutReservingTheFreeSpaceDecides) {
  const struct {
    const char* name;
    bool existing;
    long long free_bytes;
    bridge_step step;
  } cases[] = {
      {"existing, no room", true, 0, steps::reserve_output},
      {"existing, a block free", true, 4096, steps::reserve_output},
      {"existing, room", true, 1 << 20, steps::none},
      {"new, no room", false, 0, steps::reserve_output},
      {"new, room", false, 1 << 20, steps::none},
  };
  for (const auto& c : cases) {
    reset_outputs();
    if (!c.existing) {
      ASSERT_EQ(unlink(path("out").c_str()), 0);
    }
    const armed_run r = run_armed(0, false, -1, [this, &c] {
      seam.reserve_unsupported = true;
      seam.free_bytes = c.free_bytes;
      return apply();
    });
    EXPECT_EQ(r.status.step, c.step) << c.name;
    if (c.step != steps::none) {
      EXPECT_EQ(r.status.error, ENOSPC) << c.name;
    }
    expect_all_released(r, c.name);
    if (c.step == steps::none) {
      check_output(output::complete, path("out"), new_data_, c.name);
    } else if (c.existing) {
      check_output(output::untouched, path("out"), new_data_, c.name);
    } else {
      EXPECT_NE(access(path("out").c_str(), F_OK), 0) << c.name << ": a file was left";
    }
  }
}

// A new file whose writing fails is removed again: no empty or partial file
// where there was none.
TEST_F(FailureInjection, FailedNewFileIsRemoved) {
  ASSERT_EQ(unlink(path("out").c_str()), 0);
  const armed_run clean = run_armed(0, false, -1, [this] { return apply(); });
  ASSERT_TRUE(clean.status.ok());
  const struct {
    const char* call;
    int occurrence;
    bridge_step step;
  } cases[] = {{"fallocate", 1, steps::reserve_output},
               {"write", 1, steps::write_output},
               {"ftruncate", 1, steps::truncate_output},
               {"close", 2, steps::close_output}};
  for (const auto& c : cases) {
    (void)unlink(path("out").c_str());
    const armed_run r = run_armed(call_number(clean.log, c.call, c.occurrence), false, -1,
                                  [this] { return apply(); });
    EXPECT_EQ(r.status.step, c.step) << c.call;
    expect_all_released(r, c.call);
    EXPECT_NE(access(path("out").c_str(), F_OK), 0) << c.call << ": a file was left";
  }
}

}  // namespace
}  // namespace packdiff::testing
