/*
 * Turns a failed bridge call's status into one line of text, and a path into a form that fits on
 * such a line. describe_failure() asks the status overload of text_of() for the wording; that
 * overload first settles the cases where the errno changes the meaning, then falls back to the
 * table kept per step. The table entry says which of the three paths to insert, and the system's
 * error text follows unless it would add nothing. Paths are inserted as they arrive, so callers
 * must have passed them through display_name() first.
 */
#include "cli/messages.h"

#include <cerrno>
#include <cstring>

namespace packdiff::cli {
namespace {

enum role { none, old_file, new_file, patch_file };

// describe_failure() puts a space between before and the name but none ahead of after, so after
// has to bring its own. {"old file", old_file, " is too large"} with the path 'a.bin' in quotes
// gives: old file 'a.bin' is too large.
struct step_text {
  const char* before;  // the text before the file's name
  role file;
  // The empty default lets entries that end with the name leave it out, and keeps the pointer
  // valid for appending.
  const char* after = "";  // the text after it
};

// The switch has no default label, so compilers that warn about unhandled enumerators can point
// out a step added without a text.
step_text text_of(bridge_step step) {
  switch (step) {
    case bridge_step::none:
      return {"no failure", none};
    case bridge_step::bad_argument:
      return {"missing path", none};
    case bridge_step::open_old:
      return {"cannot open old file", old_file};
    case bridge_step::not_regular_old:
      return {"old file", old_file, " is not a regular file"};
    case bridge_step::measure_old:
      return {"cannot measure old file", old_file};
    case bridge_step::old_too_large:
      return {"old file", old_file, " is too large"};
    case bridge_step::alloc_old:
      return {"no memory to read old file", old_file};
    case bridge_step::rewind_old:
      return {"cannot rewind old file", old_file};
    case bridge_step::read_old:
      return {"cannot read old file", old_file};
    case bridge_step::close_old:
      return {"cannot close old file", old_file};
    case bridge_step::check_old:
      return {"old file", old_file, " does not match --old-sha256"};
    case bridge_step::open_new:
      return {"cannot open new file", new_file};
    case bridge_step::not_regular_new:
      return {"new file", new_file, " is not a regular file"};
    case bridge_step::measure_new:
      return {"cannot measure new file", new_file};
    case bridge_step::new_too_large:
      // This text states the limit itself, so describe_failure() adds no errno text for this step,
      // unlike for old_too_large.
      return {"new file", new_file,
              " is 2 GiB or larger: a patch's record section holds fewer than 2^31 bytes, so"
              " no patch is made for it"};
    case bridge_step::alloc_new:
      return {"no memory to read new file", new_file};
    case bridge_step::rewind_new:
      return {"cannot rewind new file", new_file};
    case bridge_step::read_new:
      return {"cannot read new file", new_file};
    case bridge_step::close_new:
      return {"cannot close new file", new_file};
    case bridge_step::check_new:
      return {"new file", new_file, " failed its check"};
    case bridge_step::create_patch:
      return {"cannot create patch file", patch_file};
    case bridge_step::write_magic:
    case bridge_step::write_size:
      return {"cannot write header of patch file", patch_file};
    case bridge_step::open_compressor:
      return {"cannot start compressing into patch file", patch_file};
    case bridge_step::make_records:
      return {"cannot write records to patch file", patch_file};
    case bridge_step::finish_compressor:
      return {"cannot finish compressing patch file", patch_file};
    case bridge_step::close_patch:
      return {"cannot close patch file", patch_file};
    case bridge_step::open_patch:
      return {"cannot open patch file", patch_file};
    case bridge_step::not_regular_patch:
      return {"patch file", patch_file, " is neither a regular file nor a pipe"};
    case bridge_step::read_header:
      return {"not a patch (shorter than its 24-byte header):", patch_file};
    case bridge_step::check_magic:
      return {"not a patch (wrong magic):", patch_file};
    case bridge_step::check_size:
      return {"not a patch (negative new size):", patch_file};
    case bridge_step::image_too_large:
      return {"the new image of patch", patch_file, " is too large to write"};
    case bridge_step::alloc_image:
      return {"no memory for the new image of patch", patch_file};
    case bridge_step::open_decompressor:
      return {"cannot start decompressing patch file", patch_file};
    case bridge_step::apply_records:
      // Through the status overload this is reached only with EINVAL; other errors of this step
      // get their own text there.
      return {"patch body is damaged, short or malformed in", patch_file};
    case bridge_step::check_image:
      return {"the rebuilt file does not match --new-sha256; nothing written to", new_file};
    case bridge_step::create_output:
      return {"cannot create new file", new_file};
    case bridge_step::reserve_output:
      return {"cannot reserve space for new file", new_file};
    case bridge_step::write_output:
      return {"cannot write new file", new_file};
    case bridge_step::truncate_output:
      return {"cannot truncate new file", new_file};
    case bridge_step::close_output:
      return {"cannot close new file", new_file};
    case bridge_step::map_old:
      return {"cannot map old file", old_file};
    case bridge_step::alloc_window:
      return {"no memory to apply patch", patch_file};
    case bridge_step::flush_output:
      return {"cannot flush new file", new_file};
    case bridge_step::name_output:
      return {"cannot name the temporary file for new file", new_file};
    case bridge_step::replace_output:
      return {"cannot put in place new file", new_file};
  }
  return {"unknown failure", none};
}

}  // namespace

// The path must not be null. For "-" the stream name comes back without quotes or escapes, which
// sets it apart from a quoted file name.
std::string display_name(const char* path, const char* stream_name) {
  if (std::strcmp(path, "-") == 0) return stream_name;
  static const char kHex[] = "0123456789abcdef";
  std::string shown = "'";
  for (const char* p = path; *p != 0; ++p) {
    // Where plain char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters and index kHex out of range. As unsigned values they are copied unchanged, so
    // UTF-8 names stay readable.
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\n':
        shown += "\\n";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\\':
        // Doubled so that a backslash followed by n in a name can't be mistaken for an escaped
        // newline.
        shown += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          shown += "\\x";
          // High digit first, always two digits: 0x1b gives 1 and then 11, which is b.
          shown += kHex[c >> 4];
          shown += kHex[c & 15];
        } else {
          shown += static_cast<char>(c);
        }
    }
  }
  return shown + "'";
}

// Where a step's errno changes what failed: the engines and the decompressor
// out of memory, or the patch unreadable rather than damaged.
step_text text_of(const bridge_status& status) {
  if (status.error == ENOMEM && status.step == bridge_step::make_records) {
    return {"out of memory while making the records of patch file", patch_file};
  }
  if (status.step == bridge_step::apply_records) {
    // ENOMEM has to be tested first, since it would also satisfy the EINVAL comparison below.
    if (status.error == ENOMEM) return {"out of memory while decompressing patch file", patch_file};
    if (status.error != EINVAL) return {"cannot read patch file", patch_file};
  }
  return text_of(status.step);
}

std::string describe_failure(const bridge_status& status, const paths& files) {
  const step_text t = text_of(status);
  std::string line = t.before;
  // A text without a file leaves this null, and then neither a name nor a space is added.
  const std::string* path = t.file == old_file     ? &files.old_path
                            : t.file == new_file   ? &files.new_path
                            : t.file == patch_file ? &files.patch_path
                                                   : nullptr;
  if (path != nullptr) line += " " + *path;
  line += t.after;
  // The text already says what the errno would.
  const bool said = (status.error == ENOMEM && (status.step == bridge_step::make_records ||
                                                status.step == bridge_step::apply_records)) ||
                    (status.error == EINVAL && status.step == bridge_step::apply_records);
  // An error of 0 means there is no system error to quote; strerror() would still return a text
  // for it.
  if (status.error != 0 && !said && status.step != bridge_step::new_too_large) {
    line += ": ";
    line += std::strerror(status.error);
  }
  return line;
}

}  // namespace packdiff::cli
