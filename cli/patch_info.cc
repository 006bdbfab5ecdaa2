/*
 * Checks a patch and sums up its contents in one forward pass, so that a pipe works as well as a
 * file. The bytes go from the descriptor through counted_read into a FILE, from which first the
 * header and then the bzip2 decompressor read. A record_walker says which part comes next and how
 * long it is; the loop reads that part and reports it back before asking again. The compressed
 * size is known only once the stream has been read to its end, so it is taken last.
 */
#include "cli/patch_info.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bridge/bz2_adapters.h"
#include "bridge/whole_file.h"
#include "format/patch_format.h"
#include "format/patch_header.h"
#include "patch/record_walker.h"

namespace packdiff::cli {
namespace {

// Works on a copy of the summary, so what was filled in before the failure stays: new_size once
// the header has passed, and the bytes of the sections completed so far.
patch_summary invalid(patch_summary s, std::string why) {
  s.valid = false;
  s.problem = std::move(why);
  return s;
}

// Counts the bytes read through a FILE stream, so that the body's size is
// known for a pipe too.
struct counted_input {
  // Borrowed: the stream gets no close function, so closing it leaves the descriptor to its
  // unique_fd.
  int fd;
  std::int64_t bytes = 0;
};

// Returns what fopencookie expects of a read function: a count, 0 at the end, -1 on error. The
// count runs ahead of what the stream's user has consumed, because stdio reads into its buffer.
ssize_t counted_read(void* cookie, char* buffer, std::size_t size) {
  auto* in = static_cast<counted_input*>(cookie);
  for (;;) {
    const ssize_t got = ::read(in->fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) in->bytes += got;
    return got;
  }
}

}  // namespace

patch_summary inspect_patch(const char* path) {
  patch_summary s;
  const bool from_stdin = std::strcmp(path, "-") == 0;
  // Standard input is duplicated, so that closing fd at the end leaves descriptor 0 open.
  unique_fd fd{from_stdin ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                          : open_stream_input(path).release()};
  if (!fd.valid()) return invalid(s, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return invalid(s, std::string("cannot open: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return invalid(s, "is a directory");
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return invalid(s, "is neither a regular file nor a pipe");
  }
  counted_input counted{fd.get()};
  cookie_io_functions_t io{};
  io.read = counted_read;
  // Declared after fd and counted, so it is destroyed before them; its reads use both.
  unique_file file{fopencookie(&counted, "r", io)};
  if (!file) return invalid(s, std::string("cannot open: ") + std::strerror(errno));
  // The bytes behind the header: read to the end, however far the records go.
  auto body_size = [&] {
    // A short fread ends the loop, at the end of the input or on a read error. Counting at the
    // descriptor includes what bzlib took: 1000 bytes in all give a body of 976.
    char sink[1 << 14];
    while (std::fread(sink, 1, sizeof sink, file.get()) == sizeof sink) {
    }
    return counted.bytes - static_cast<std::int64_t>(kHeaderSize);
  };

  std::uint8_t header[kHeaderSize];
  const std::size_t got = std::fread(header, 1, kHeaderSize, file.get());
  const header_check header_state = check_patch_header(header, got);
  switch (header_state.problem) {
    case header_problem::too_short:
      return invalid(s,
                     "too short: " + std::to_string(got) + " bytes, a patch has a 24-byte header");
    case header_problem::wrong_magic:
      return invalid(s, "wrong magic");
    case header_problem::negative_size:
      return invalid(s, "negative new size " + std::to_string(header_state.new_size));
    case header_problem::none:
      break;
  }
  s.new_size = header_state.new_size;
  // An empty new image needs no records, so the body is counted but not decompressed.
  if (s.new_size == 0) {
    s.body_size = body_size();
    s.valid = true;
    return s;
  }

  int status = BZ_OK;
  bz2_reader reader{BZ2_bzReadOpen(&status, file.get(), 0, 0, nullptr, 0)};
  if (reader.get() == nullptr) return invalid(s, "cannot start decompressing the body");
  bspatch_source source{reader.get(), bz2_source_read};

  // The records are followed as applying follows them; sections are read
  // into a scratch buffer piece by piece.
  std::vector<std::uint8_t> scratch(1 << 16);
  // Reads at most 65536 bytes at a time, so 150000 bytes go as 65536, 65536 and 18928. Each piece
  // overwrites the last, and a length of 0 reads nothing and succeeds.
  auto read_part = [&](std::int64_t length) {
    while (length > 0) {
      const std::int64_t piece = length < static_cast<std::int64_t>(scratch.size())
                                     ? length
                                     : static_cast<std::int64_t>(scratch.size());
      if (bz2_source_read(&source, scratch.data(), static_cast<std::int32_t>(piece)) != 0) {
        return false;
      }
      length -= piece;
    }
    return true;
  };
  record_walker walker(s.new_size);
  for (;;) {
    const record_part part = walker.next();
    if (part == record_part::complete) break;
    if (part == record_part::invalid) {
      // Both lengths are tested again only to choose the wording: if both are in range, the record
      // must overrun the new size.
      return invalid(s,
                     "record " + std::to_string(walker.records()) +
                         (walker.add_length() < 0 || walker.add_length() > kMaxSection ||
                                  walker.insert_length() < 0 || walker.insert_length() > kMaxSection
                              ? " has a bad section length"
                              : " runs past the new size"));
    }
    if (!read_part(walker.length())) {
      if (part == record_part::add_length) {
        return invalid(s, "body damaged or short: record " + std::to_string(walker.records() + 1) +
                              " is missing, the records cover " + std::to_string(walker.new_pos()) +
                              " of " + std::to_string(s.new_size) + " bytes");
      }
      // Parts ordered before add are length fields, where records() does not yet count the current
      // record: after 3 records, a failure there is reported in record 4.
      return invalid(s, "body damaged or short inside record " +
                            std::to_string(walker.records() + (part < record_part::add ? 1 : 0)));
    }
    if (part == record_part::add || part == record_part::insert) {
      (part == record_part::add ? s.add_bytes : s.insert_bytes) += walker.length();
      walker.take_section();
    } else {
      walker.take_field(scratch.data());
    }
  }
  s.records = walker.records();
  // The decompressor is done with the stream; what it left unread is counted.
  s.body_size = body_size();
  s.valid = true;
  return s;
}

}  // namespace packdiff::cli
