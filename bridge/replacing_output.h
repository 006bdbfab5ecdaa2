// A new file that takes the place of its target only when it is complete:
// written to a temporary file in the target's directory, flushed to the
// disk, and then renamed over the target (or linked in where none exists).
// Until that last step the target is exactly as it was, whatever fails, and
// no temporary file is left behind.
//
// Where the file system has unnamed temporary files (O_TMPFILE), the file
// has no name while it is written, so a process killed then leaves nothing;
// it gets a name only once it is flushed, right before the rename.
// Elsewhere it is a named temporary of fixed length (".packdiff-" and 16 hex
// digits, then ".tmp"), removed on every failure path.
//
// The directory is opened first and every later step works relative to it,
// so nothing that can fail is left to do once the target has been replaced
// (only a flush of the directory, whose failure cannot be undone and is not
// reported).  No signal is touched and nothing is kept between calls.
#ifndef PACKDIFF_BRIDGE_REPLACING_OUTPUT_H
#define PACKDIFF_BRIDGE_REPLACING_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "bridge/failure_mark.h"
#include "common/owners.h"

namespace packdiff {

enum class replace_mode : std::uint8_t {
  replace,     // an existing target is replaced
  no_replace,  // an existing target makes the final step fail with EEXIST
};

// Starts the disk's write-back of a file's data while the file is still
// being written, so that the flush before the rename finds little left to
// write: the device works on the first spans while the later ones are
// decompressed.  It only starts the writes (sync_file_range's
// SYNC_FILE_RANGE_WRITE on Linux and Android, one call per completed span)
// and waits for nothing; it makes nothing durable, the flush still does.
// Where the system has no such call it does nothing.  Any failure is left
// to the flush, which meets the same error.
class write_back {
 public:
  // The span of data written before its write-back is started.
  static constexpr std::int64_t kSpan = std::int64_t{1} << 20;

  // After size more bytes were written to fd, right behind the ones before
  // (from offset 0, or from where restart said).
  void wrote(int fd, std::int64_t size) noexcept;
  // The file is written again from offset from (after a truncation).
  void restart(std::int64_t from) noexcept {
    started_ = from;
    pending_ = 0;
  }

 private:
  std::int64_t started_ = 0;  // the offset where no write-back was started yet
  std::int64_t pending_ = 0;  // bytes written from there
};

class replacing_output {
 public:
  static constexpr std::size_t kTempNameLength = 30;

  replacing_output() noexcept = default;
  replacing_output(const replacing_output&) = delete;
  replacing_output& operator=(const replacing_output&) = delete;
  // Discards whatever was not committed: the temporary file is closed and,
  // if it has a name, removed.
  ~replacing_output();

  // Opens the directory of target and creates the temporary file in it.  An
  // existing target must be a regular file (a symbolic link is followed to
  // check it; the link itself is what gets replaced); the new file takes its
  // permission bits and, where the process may set it, its owner, or 0666
  // less the file-creation mask where there is no target.  With
  // unreadable_directory a directory that may be searched and written but
  // not read still takes the file (it cannot be flushed then).  target must stay valid until
  // commit.  On failure false, step create_output in mark, nothing created.
  bool open(const char* target, replace_mode mode, failure_mark* mark,
            bool unreadable_directory = false) noexcept;

  // The temporary file, open for writing.
  int fd() const noexcept { return file_.get(); }
  // Whether the temporary file has no name (O_TMPFILE).
  bool unnamed() const noexcept { return !named_; }

  // Flushes the file, data and metadata alike (flush_output: a reader
  // needs its size and blocks, and its mode and owner are part of the new
  // file), gives it its temporary name if it has none (name_output), closes
  // it (close_output) and renames it over the target (replace_output).  On
  // failure false with the step in mark, the temporary removed and the
  // target as it was.  After the rename the directory is flushed, so that
  // the replacement itself is on the disk when the call reports it done;
  // that flush's failure is not reported (the target is the new file by
  // then, and nothing can be undone).  With flush false neither the file
  // nor the directory is flushed (the caller takes the risk, or flushes
  // them itself).
  bool commit(failure_mark* mark, bool flush = true) noexcept;

  // The temporary file's name in the target's directory while it has one,
  // else null.
  const char* temp_name() const noexcept { return named_ ? temp_ : nullptr; }
  // Flushes the target's directory; false with errno where it cannot be
  // (also where it could only be opened for lookups, not for reading).
  bool flush_directory() const noexcept;

 private:
  bool create_named(failure_mark* mark) noexcept;
  bool link_unnamed() noexcept;
  bool put_in_place() noexcept;
  void remove_temp() noexcept;

  unique_fd dir_;
  int dir_error_ = 0;  // why the directory could not be opened for reading
  unique_fd file_;
  const char* name_ = nullptr;  // the target's last component, inside target
  char temp_[kTempNameLength + 1] = {};
  bool named_ = false;
  replace_mode mode_ = replace_mode::replace;
};

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_REPLACING_OUTPUT_H
