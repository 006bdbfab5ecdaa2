// packdiff: make, apply and inspect patch files from the command line.  The
// files written and read are exactly those of the Java methods, through the
// same bridge functions.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/patch_files.h"
#include "cli/messages.h"
#include "cli/patch_info.h"
#include "packdiff.h"

namespace {

constexpr const char kUsage[] =
    "usage: packdiff diff OLD NEW PATCH   write PATCH that turns OLD into NEW\n"
    "       packdiff apply OLD NEW PATCH  apply PATCH to OLD, writing NEW\n"
    "       packdiff info PATCH           describe PATCH, or say why it is not valid\n"
    "       packdiff --help | --version\n";

int usage_error(const char* why) {
  std::fprintf(stderr, "packdiff: %s\n%s", why, kUsage);
  return 2;
}

int fail(const packdiff::bridge_status& status, const packdiff::cli::paths& files) {
  std::fprintf(stderr, "packdiff: %s\n", packdiff::cli::describe_failure(status, files).c_str());
  return 1;
}

// Progress on a terminal: a percentage line rewritten in place.
struct progress_line {
  int shown = -1;
};

void show_progress(void* context, std::int64_t done, std::int64_t total) {
  auto* line = static_cast<progress_line*>(context);
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  if (percent == line->shown) return;
  line->shown = percent;
  std::fprintf(stderr, "\rpackdiff: diff %3d%% (%lld of %lld bytes)", percent,
               static_cast<long long>(done), static_cast<long long>(total));
}

int run_diff(const packdiff::cli::paths& files) {
  const bool on_terminal = isatty(STDERR_FILENO) == 1;
  progress_line line;
  const packdiff::progress_observer observer{&line, show_progress};
  if (on_terminal) std::fprintf(stderr, "packdiff: indexing old file...");
  const packdiff::bridge_status status = packdiff::make_patch_file(
      files.old_path, files.new_path, files.patch_path, on_terminal ? &observer : nullptr);
  if (on_terminal) std::fprintf(stderr, "\r\033[K");
  return status.ok() ? 0 : fail(status, files);
}

int run_info(const char* path) {
  const packdiff::cli::patch_summary s = packdiff::cli::inspect_patch(path);
  if (!s.valid) {
    std::fprintf(stderr, "packdiff: '%s' is not a valid patch: %s\n", path, s.problem.c_str());
    return 1;
  }
  std::printf("new size:      %lld bytes\n", static_cast<long long>(s.new_size));
  std::printf("body:          %lld bytes (bzip2)\n", static_cast<long long>(s.body_size));
  std::printf("records:       %lld\n", static_cast<long long>(s.records));
  std::printf("add bytes:     %lld\n", static_cast<long long>(s.add_bytes));
  std::printf("insert bytes:  %lld\n", static_cast<long long>(s.insert_bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("packdiff %s\n", PACKDIFF_VERSION_STRING);
    return 0;
  }
  if (command == "diff" || command == "apply") {
    if (argc != 5) return usage_error((command + " takes OLD NEW PATCH").c_str());
    const packdiff::cli::paths files{argv[2], argv[3], argv[4]};
    if (command == "diff") return run_diff(files);
    const packdiff::bridge_status status =
        packdiff::apply_patch_file(files.old_path, files.new_path, files.patch_path);
    return status.ok() ? 0 : fail(status, files);
  }
  if (command == "info") {
    if (argc != 3) return usage_error("info takes PATCH");
    return run_info(argv[2]);
  }
  return usage_error(("unknown command '" + command + "'").c_str());
}
