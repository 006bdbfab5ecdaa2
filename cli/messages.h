// What the command-line tool says when a bridge call fails, and how it shows
// a path.
#ifndef PACKDIFF_CLI_MESSAGES_H
#define PACKDIFF_CLI_MESSAGES_H

#include <string>

#include "bridge/patch_files.h"

namespace packdiff::cli {

// The three files of a call, each as display_name() shows it.
struct paths {
  std::string old_path;
  std::string new_path;
  std::string patch_path;
};

// A path as a message shows it: in single quotes, with control characters
// and backslashes escaped (\n, \t, \x1b, \\ ...), so that a message is always
// one line; "-" is shown as the stream it stands for.
std::string display_name(const char* path, const char* stream_name);

// One line, without a trailing newline, naming the file and the step that
// failed and, where there is one, the system's error text.
std::string describe_failure(const bridge_status& status, const paths& files);

}  // namespace packdiff::cli

#endif  // PACKDIFF_CLI_MESSAGES_H
