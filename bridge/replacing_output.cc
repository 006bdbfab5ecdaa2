// The replace-when-complete output: a temporary file beside the target,
// flushed, then renamed over it.
#include "bridge/replacing_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace packdiff {
namespace {

constexpr char kTempPrefix[] = ".packdiff-";
constexpr char kTempSuffix[] = ".tmp";
constexpr int kNameAttempts = 64;
static_assert(sizeof kTempPrefix - 1 + 16 + sizeof kTempSuffix - 1 ==
              replacing_output::kTempNameLength);

std::uint64_t mix(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// A seed for temporary names: the kernel's random bytes where it gives them,
// otherwise the clock, the process and an address of this call.
std::uint64_t name_seed(const void* where) noexcept {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return mix(
      static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
      (static_cast<std::uint64_t>(::getpid()) << 40) ^ reinterpret_cast<std::uintptr_t>(where));
}

void write_temp_name(std::uint64_t bits, char* out) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(out, kTempPrefix, sizeof kTempPrefix - 1);
  char* digits = out + sizeof kTempPrefix - 1;
  for (int i = 0; i < 16; ++i) digits[i] = kHex[(bits >> (4 * i)) & 15u];
  std::memcpy(digits + 16, kTempSuffix, sizeof kTempSuffix);  // with the terminator
}

// The directory part of path, opened for lookups and for its flush.
unique_fd open_directory_as(const char* path, const char* name, int flags) noexcept {
  const int kFlags = flags | O_DIRECTORY | O_CLOEXEC;
  if (name == path) return unique_fd{::open(".", kFlags)};
  if (name == path + 1) return unique_fd{::open("/", kFlags)};
  const auto length = static_cast<std::size_t>(name - path);
  char* dir = static_cast<char*>(std::malloc(length));
  if (dir == nullptr) {
    errno = ENOMEM;
    return unique_fd{};
  }
  std::memcpy(dir, path, length - 1);
  dir[length - 1] = 0;
  unique_fd fd{::open(dir, kFlags)};
  const int saved = errno;
  std::free(dir);
  errno = saved;
  return fd;
}

// Read access is needed only for the directory's flush: with unreadable
// true, a directory that may only be searched and written is opened for
// lookups, and the reason it could not be read is kept for a flush that
// asks for it.
unique_fd open_directory(const char* path, const char* name, bool unreadable,
                         int* read_error) noexcept {
  unique_fd fd = open_directory_as(path, name, O_RDONLY);
  *read_error = 0;
  if (fd.valid() || errno != EACCES || !unreadable) return fd;
  *read_error = errno;
  fd = open_directory_as(path, name, O_PATH);
  if (!fd.valid()) errno = *read_error;
  return fd;
}

// Whether an unnamed temporary file failed for want of support (by the
// kernel or the file system) rather than for a reason a named one would
// share.
bool unsupported(int error) noexcept {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

}  // namespace

void write_back::wrote(int fd, std::int64_t size) noexcept {
  pending_ += size;
  if (pending_ < kSpan) return;
#if defined(SYNC_FILE_RANGE_WRITE) && (!defined(__ANDROID__) || __ANDROID_API__ >= 26)
  // The call takes 64-bit offsets on every word size.
  const int saved = errno;
  (void)::sync_file_range(fd, started_, pending_, SYNC_FILE_RANGE_WRITE);
  errno = saved;
#else
  (void)fd;
#endif
  started_ += pending_;
  pending_ = 0;
}

replacing_output::~replacing_output() {
  if (file_.valid()) (void)file_.close();
  remove_temp();
}

void replacing_output::remove_temp() noexcept {
  if (!named_) return;
  const int saved = errno;
  ::unlinkat(dir_.get(), temp_, 0);
  errno = saved;
  named_ = false;
}

bool replacing_output::open(const char* target, replace_mode mode, failure_mark* mark,
                            bool unreadable_directory) noexcept {
  mode_ = mode;
  const char* slash = std::strrchr(target, '/');
  name_ = slash == nullptr ? target : slash + 1;
  if (*name_ == 0 || std::strcmp(name_, ".") == 0 || std::strcmp(name_, "..") == 0) {
    mark->set(bridge_step::create_output, EISDIR);
    return false;
  }
  dir_ = open_directory(target, name_, unreadable_directory, &dir_error_);
  if (!dir_.valid()) {
    mark->set_errno(bridge_step::create_output);
    return false;
  }
  // An existing target: a regular file, whose permission bits the new file
  // takes.
  struct stat st {};
  bool keep_mode = false;
  if (::fstatat(dir_.get(), name_, &st, 0) == 0) {
    if (!S_ISREG(st.st_mode)) {
      mark->set(bridge_step::create_output, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      return false;
    }
    keep_mode = true;
  } else if (errno != ENOENT) {
    mark->set_errno(bridge_step::create_output);
    return false;
  }
#ifdef O_TMPFILE
  // An unnamed file gets its name through /proc/self/fd (linking the
  // descriptor itself needs privilege): without /proc, a named one.
  if (::access("/proc/self/fd", X_OK) == 0) {
    file_ = unique_fd{::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (!file_.valid() && !unsupported(errno)) {
      mark->set_errno(bridge_step::create_output);
      return false;
    }
  }
#endif
  if (!file_.valid() && !create_named(mark)) return false;
  // The owner carries over where the process may set it.
  if (keep_mode) (void)!::fchown(file_.get(), st.st_uid, st.st_gid);
  if (keep_mode && ::fchmod(file_.get(), st.st_mode & 07777) != 0) {
    mark->set_errno(bridge_step::create_output);
    (void)file_.close();
    remove_temp();
    return false;
  }
  return true;
}

bool replacing_output::create_named(failure_mark* mark) noexcept {
  std::uint64_t bits = name_seed(this);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, bits = mix(bits)) {
    write_temp_name(bits, temp_);
    file_ = unique_fd{
        ::openat(dir_.get(), temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666)};
    if (file_.valid()) {
      named_ = true;
      return true;
    }
    if (errno != EEXIST) break;
  }
  mark->set_errno(bridge_step::create_output);
  return false;
}

bool replacing_output::link_unnamed() noexcept {
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file_.get());
  std::uint64_t bits = name_seed(this);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, bits = mix(bits)) {
    write_temp_name(bits, temp_);
    int linked = ::linkat(AT_FDCWD, proc_path, dir_.get(), temp_, AT_SYMLINK_FOLLOW);
    // Without /proc, the descriptor itself (which needs more privilege).
    if (linked != 0 && errno == ENOENT) {
      linked = ::linkat(file_.get(), "", dir_.get(), temp_, AT_EMPTY_PATH);
    }
    if (linked == 0) {
      named_ = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool replacing_output::put_in_place() noexcept {
  if (mode_ == replace_mode::replace) return ::renameat(dir_.get(), temp_, dir_.get(), name_) == 0;
#ifdef SYS_renameat2
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, dir_.get(), temp_, dir_.get(), name_, kNoReplace) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
#endif
  // A link fails on an existing name too; the temporary name then goes.
  if (::linkat(dir_.get(), temp_, dir_.get(), name_, 0) != 0) return false;
  remove_temp();
  return true;
}

bool replacing_output::flush_directory() const noexcept {
  if (dir_error_ != 0) {
    errno = dir_error_;
    return false;
  }
  return ::fsync(dir_.get()) == 0;
}

bool replacing_output::commit(failure_mark* mark, bool flush) noexcept {
  bool ok = true;
  if (flush && ::fsync(file_.get()) != 0) {
    mark->set_errno(bridge_step::flush_output);
    ok = false;
  } else if (!named_ && !link_unnamed()) {
    mark->set_errno(bridge_step::name_output);
    ok = false;
  }
  if (!file_.close() && ok) {
    mark->set_errno(bridge_step::close_output);
    ok = false;
  }
  if (ok && !put_in_place()) {
    mark->set_errno(bridge_step::replace_output);
    ok = false;
  }
  if (!ok) {
    remove_temp();
    return false;
  }
  named_ = false;  // the name is the target's now
  if (flush) (void)flush_directory();
  return true;
}

}  // namespace packdiff
