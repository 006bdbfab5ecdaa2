// What the command-line tool says when a bridge call fails.
#ifndef PACKDIFF_CLI_MESSAGES_H
#define PACKDIFF_CLI_MESSAGES_H

#include <string>

#include "bridge/patch_files.h"

namespace packdiff::cli {

struct paths {
  const char* old_path;
  const char* new_path;
  const char* patch_path;
};

// One line, without a trailing newline, naming the file and the step that
// failed and, where there is one, the system's error text.
std::string describe_failure(const bridge_status& status, const paths& files);

}  // namespace packdiff::cli

#endif  // PACKDIFF_CLI_MESSAGES_H
