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

#include "bridge/failure_mark.h"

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

// Makes only calls that POSIX permits in a signal handler, since it may interrupt the program
// anywhere, even inside malloc. This is why the name sits in a plain char array and not in a
// std::string.
void on_cleanup_signal(int signal_number) {
  if (g_temp_name[0] != 0) ::unlink(g_temp_name);
  // End by the same signal, so that the parent sees the conventional status.
  struct sigaction fallback {};
  // The signal is blocked while its handler runs, so the raise below stays pending and the default
  // action ends the process when the handler returns.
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
  // Restores the saved mask rather than unblocking, so scopes nest: when commit fails, discard
  // opens a second scope inside the first, and leaving it keeps the signals blocked.
  ~signals_blocked() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t saved_;
};

// Call with the cleanup signals blocked, or the handler could see a half-copied name. At most
// PATH_MAX bytes are copied, which leaves the last element for the terminating zero.
void remember_temp(const std::string& name) noexcept {
  const std::size_t n = name.size() < PATH_MAX ? name.size() : PATH_MAX;
  std::memcpy(g_temp_name, name.data(), n);
  g_temp_name[n] = 0;
}

// "out.bin" gives ".", "/out.bin" gives "/" and "a/b/out.bin" gives "a/b".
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
    // A failed lstat also ends the walk with success, since the name may simply not exist yet; the
    // stat in prepare then sorts a missing file from a real error.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = current;
      return true;
    }
    char target[PATH_MAX];
    // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = 0;
    // A relative target counts from the link's own directory: "out/cur" pointing to "v2.bin"
    // becomes "out/v2.bin".
    current = target[0] == '/' ? std::string(target) : directory_of(current) + "/" + target;
  }
  errno = ELOOP;
  return false;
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
  } else if (errno != ENOENT) {
    *problem = "cannot look at " + shown + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int atomic_output::open_temporary() {
  const signals_blocked blocked;
  out_.emplace();
  failure_mark mark;
  if (!out_->open(target_.c_str(), force_ ? replace_mode::replace : replace_mode::no_replace, &mark,
                  true)) {
    out_.reset();
    errno = mark.status().error;
    return -1;
  }
  if (const char* temp = out_->temp_name()) remember_temp(dir_ + "/" + temp);
  return ::fcntl(out_->fd(), F_DUPFD_CLOEXEC, 0);
}

std::string atomic_output::describe(bridge_status status) const {
  const char* what = "cannot replace";
  switch (status.step) {
    case bridge_step::flush_output:
      what = "cannot sync";
      break;
    case bridge_step::name_output:
      what = "cannot name the new";
      break;
    case bridge_step::close_output:
      what = "cannot close";
      break;
    default:
      if (force_) break;
      if (status.error == EEXIST) {
        return shown_ +
               " already exists (it appeared while the command ran); use -f to overwrite it";
      }
      if (status.error == EPERM || status.error == EOPNOTSUPP) {
        return "cannot put " + shown_ +
               " in place without the risk of replacing a file made meanwhile (the file"
               " system can neither rename without replacing nor link); use -f";
      }
  }
  return std::string(what) + " " + shown_ + ": " + std::strerror(status.error);
}

bool atomic_output::commit(bool sync, std::string* problem) {
  if (!out_) {
    *problem = "nothing was written to " + shown_;
    return false;
  }
  // Everything that may fail comes before the target changes.  With sync
  // the directory is flushed once first: a directory that cannot be read
  // or a file system that refuses to flush one fails here.
  if (sync && !out_->flush_directory()) {
    *problem = "cannot sync the directory of " + shown_ + ": " + std::strerror(errno);
    discard();
    return false;
  }
  failure_mark mark;
  {
    const signals_blocked blocked;
    const bool placed = out_->commit(&mark, sync);
    g_temp_name[0] = 0;
    if (!placed) {
      *problem = describe(mark.status());
      out_.reset();
      return false;
    }
  }
  if (sync && !out_->flush_directory()) {
    *problem = shown_ + " was replaced, but its directory could not be flushed to the disk: " +
               std::strerror(errno);
    return false;
  }
  return true;
}

void atomic_output::discard() noexcept {
  const signals_blocked blocked;
  out_.reset();
  g_temp_name[0] = 0;
}

}  // namespace packdiff::cli
