#include "cli/atomic_output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace packdiff::cli {
namespace {

// The temporary name that a signal handler removes; empty when there is
// none.  Written only while the cleanup signals are blocked.
char g_temp_name[PATH_MAX + 1];

// Every signal whose default action ends the process and that a handler may
// catch: each removes the temporary name before the process ends by it.
// SIGXFSZ is ignored instead (see install_cleanup_handlers).
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU};

void on_cleanup_signal(int signal_number) {
  if (g_temp_name[0] != 0) ::unlink(g_temp_name);
  // End by the same signal, so that the parent sees the conventional status.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
}

// Blocks the cleanup signals for one scope, so that the temporary name and
// the file system agree whenever a handler runs.
class signals_blocked {
 public:
  signals_blocked() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kCleanupSignals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~signals_blocked() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t saved_;
};

void remember_temp(const std::string& name) noexcept {
  const std::size_t n = name.size() < PATH_MAX ? name.size() : PATH_MAX;
  std::memcpy(g_temp_name, name.data(), n);
  g_temp_name[n] = 0;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that path names once every symlink on its last component is
// followed; a dangling link names the file it would create.
bool follow_links(const char* path, std::string* out) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = current;
      return true;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = 0;
    current = target[0] == '/' ? std::string(target) : directory_of(current) + "/" + target;
  }
  errno = ELOOP;
  return false;
}

// The temporary files' names: this stem and six or ten characters.
constexpr char kTempStem[] = ".packdiff-";

// A directory descriptor closed at the end of its scope.
struct unique_dir {
  int fd = -1;
  unique_dir() = default;
  unique_dir(const unique_dir&) = delete;
  unique_dir& operator=(const unique_dir&) = delete;
  ~unique_dir() {
    if (fd >= 0) ::close(fd);
  }
};

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void install_cleanup_handlers() {
  for (const int s : kCleanupSignals) {
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_cleanup_signal;
    sigemptyset(&action.sa_mask);
    for (const int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(s, &action, nullptr);
  }
  // Past a file size limit (ulimit -f) the write then fails with EFBIG, and
  // the failure is reported and cleaned up like any other.
  ::signal(SIGXFSZ, SIG_IGN);
}

atomic_output::~atomic_output() { discard(); }

bool atomic_output::prepare(const char* path, const std::string& shown, bool force,
                            std::string* problem) {
  shown_ = shown;
  force_ = force;
  if (*path == 0) {
    *problem = "an empty name is not a file name";
    return false;
  }
  // What the path names, links followed by the system: a path such as
  // /dev/stdout may lead through a link to something that has no name.
  struct stat st {};
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *problem = shown + " is a directory";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *problem = shown + " is not a regular file; not replaced";
      return false;
    }
  }
  if (!follow_links(path, &target_)) {
    *problem = "cannot follow the links of " + shown + ": " + std::strerror(errno);
    return false;
  }
  dir_ = directory_of(target_);
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *problem = shown + " is a directory";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *problem = shown + " is not a regular file; not replaced";
      return false;
    }
    if (!force) {
      *problem = shown + " already exists; use -f to overwrite it";
      return false;
    }
    exists_ = true;
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  } else if (errno != ENOENT) {
    *problem = "cannot look at " + shown + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int atomic_output::open_temporary() {
  const mode_t mode = exists_ ? mode_ : creation_mode();
  int fd = -1;
#ifdef O_TMPFILE
  // linkat gives an unnamed file its name through /proc/self/fd.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      return -1;
    }
  }
#endif
  if (fd < 0) {
    // A name of fixed length, whatever the target's: a target whose name
    // is as long as the file system allows still has a temporary beside it.
    std::string name = dir_ + "/" + kTempStem + "XXXXXX";
    const signals_blocked blocked;
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    temp_ = name;
    remember_temp(temp_);
  }
  fd_ = fd;
  // The existing target's owner and permission bits carry over (the owner
  // only where the process may set it).
  if (exists_) (void)!::fchown(fd_, uid_, gid_);
  if (::fchmod(fd_, mode) != 0) {
    const int error = errno;
    discard();
    errno = error;
    return -1;
  }
  return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

// Gives the unnamed file a temporary name of fixed length beside the target.
bool atomic_output::name_unnamed() {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  char suffix[32];
  for (unsigned attempt = 0;; ++attempt) {
    std::snprintf(suffix, sizeof suffix, "%08x%02x", static_cast<unsigned>(::getpid()),
                  attempt & 0xffu);
    std::string name = dir_ + "/" + kTempStem + suffix;
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = name;
      remember_temp(temp_);
      return true;
    }
    if (errno != EEXIST || attempt == 255) return false;
  }
}

// Moves the temporary name to the target.  Without force nothing that is at
// the target by then is replaced, however late it came: renameat2 with
// RENAME_NOREPLACE, or where the file system lacks it, a hard link (which
// fails on an existing name just as atomically) and the temporary name's
// removal.
bool atomic_output::place(std::string* problem) {
  if (force_) {
    if (::rename(temp_.c_str(), target_.c_str()) == 0) return true;
  } else {
    int result = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      result = ::link(temp_.c_str(), target_.c_str());
      if (result == 0) {
        (void)::unlink(temp_.c_str());
      } else if (errno == EPERM || errno == EOPNOTSUPP) {
        *problem = "cannot put " + shown_ +
                   " in place without the risk of replacing a file made meanwhile (the file"
                   " system can neither rename without replacing nor link); use -f";
        return false;
      }
    }
    if (result == 0) return true;
    if (errno == EEXIST) {
      *problem = shown_ +
                 " already exists (it appeared while the command ran); use -f to"
                 " overwrite it";
      return false;
    }
  }
  *problem = "cannot replace " + shown_ + ": " + std::strerror(errno);
  return false;
}

bool atomic_output::commit(bool sync, std::string* problem) {
  auto fail = [&](const char* what) {
    *problem = std::string(what) + " " + shown_ + ": " + std::strerror(errno);
    discard();
    return false;
  };
  // Everything that may fail comes before the target changes.  With sync
  // the directory is opened and flushed once first: a directory that cannot
  // be opened or a file system that refuses to flush one fails here.
  unique_dir dir;
  if (sync) {
    dir.fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return fail("cannot sync the directory of");
    if (::fsync(fd_) != 0) return fail("cannot sync");
  }
  {
    const signals_blocked blocked;
    if (unnamed_ && !name_unnamed()) return fail("cannot name the new");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail("cannot close");
    if (!place(problem)) {
      discard();
      return false;
    }
    temp_.clear();
    g_temp_name[0] = 0;
  }
  if (sync && ::fsync(dir.fd) != 0) {
    *problem = shown_ + " was replaced, but its directory could not be flushed to the disk: " +
               std::strerror(errno);
    return false;
  }
  return true;
}

void atomic_output::discard() noexcept {
  const signals_blocked blocked;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  g_temp_name[0] = 0;
}

}  // namespace packdiff::cli
