// Outputs that appear at their path only when complete: the data goes to a
// temporary file in the target's directory, which takes the target's place
// when it is written and closed.  On any failure, and on any signal that
// ends the process and may be caught, the temporary file is removed and the
// target stays as it was.
#ifndef PACKDIFF_CLI_ATOMIC_OUTPUT_H
#define PACKDIFF_CLI_ATOMIC_OUTPUT_H

#include <optional>
#include <string>

#include "bridge/bridge_status.h"
#include "bridge/replacing_output.h"

namespace packdiff::cli {

// Installs the handlers that remove a temporary file on SIGHUP, SIGINT,
// SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF
// and SIGXCPU and then end the process by the same signal (signals ignored
// when the tool started, as under nohup, stay ignored), and ignores SIGXFSZ
// so that a write past the file size limit fails as a write.
void install_cleanup_handlers();

class atomic_output {
 public:
  atomic_output() = default;
  atomic_output(const atomic_output&) = delete;
  atomic_output& operator=(const atomic_output&) = delete;
  ~atomic_output();  // removes the temporary file unless committed

  // Follows symlinks from path to the file they name (the links stay) and
  // checks that the output may go there: without force an existing file is
  // refused; an empty path, a directory or another non-regular file (such
  // as a pipe reached through /dev/stdout) is refused always.  Touches
  // nothing.  On failure false with a one-line reason.
  bool prepare(const char* path, const std::string& shown, bool force, std::string* problem);

  // Creates the temporary file beside the target (bridge/replacing_output.h)
  // and returns a descriptor to write to that the caller owns; -1 with
  // errno.  A named temporary is registered for the signal handlers.
  int open_temporary();

  // Puts the written file in place of the target; without force, fails
  // with "already exists" if anything has appeared at the target since
  // prepare, and leaves it.  With sync the directory is flushed and the
  // file flushed before the target changes, and the directory once more
  // after.  Every failure but that last flush leaves the target as it was.
  // On failure false with a one-line reason.
  bool commit(bool sync, std::string* problem);

 private:
  void discard() noexcept;
  std::string describe(bridge_status status) const;

  std::string target_;  // the file replaced, symlinks followed
  std::string dir_;
  std::string shown_;
  bool force_ = false;
  std::optional<replacing_output> out_;
};

}  // namespace packdiff::cli

#endif  // PACKDIFF_CLI_ATOMIC_OUTPUT_H
