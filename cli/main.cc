// packdiff: make, apply and inspect patch files from the command line.  The
// patches are exactly those of the Java methods, made and applied by the same
// bridge functions; the tool adds the conventions of a file tool: outputs that
// appear only when complete, overwrite protection, "-" for the standard
// streams, any file size on 64-bit hosts, SHA-256 checks, -q and -v.
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge/patch_files.h"
#include "bridge/streaming_apply.h"
#include "bridge/whole_file.h"
#include "cli/atomic_output.h"
#include "cli/messages.h"
#include "cli/patch_info.h"
#include "cli/sha256.h"
#include "packdiff.h"
#include "parallel/hooks/parallel_body.h"

namespace {

constexpr const char kUsage[] =
    "usage: packdiff diff [-fqv] [-T N] [--sync] OLD NEW PATCH\n"
    "                     write PATCH that turns OLD into NEW\n"
    "       packdiff apply [-fqv] [-T N] [--sync] [--old-sha256 HEX] [--new-sha256 HEX]\n"
    "                      OLD NEW PATCH\n"
    "                     apply PATCH to OLD, writing NEW\n"
    "       packdiff info PATCH\n"
    "                     describe PATCH, or say why it is not valid\n"
    "       packdiff --help | --version\n"
    "  -f, --force        replace an existing output\n"
    "  -q, --quiet        no progress\n"
    "  -v, --verbose      print the SHA-256 of the old and the new file\n"
    "  -T, --threads N    threads to use, 0 for all online cores (the default)\n"
    "      --sync         flush the output and its directory to the disk\n"
    "      --old-sha256   refuse an old file with another SHA-256\n"
    "      --new-sha256   write nothing unless the rebuilt file has this SHA-256\n"
    "A path of - is standard input (PATCH of apply and info) or standard output\n"
    "(PATCH of diff, NEW of apply).\n";

// Bounds only a number typed after -T; the count of online cores that 0 stands for is not held to
// it.
constexpr unsigned kMaxThreads = 256;

// Misuse of the command line ends with status 2, while fail below gives 1 for a command that was
// understood but did not succeed.
int usage_error(const std::string& why) {
  std::fprintf(stderr, "packdiff: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int fail(const std::string& line) {
  std::fprintf(stderr, "packdiff: %s\n", line.c_str());
  return 1;
}

// Standard output must have taken everything printed to it: a failed write
// there is a failure of the command.
// A command that failed has said why in its line, and has printed nothing
// to standard output that a second line could be about.
int finish_stdout(int status) {
  if (status != 0) {
    (void)std::fclose(stdout);
    return status;
  }
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  const int error = errno;
  if (std::fclose(stdout) != 0 || !flushed) {
    std::fprintf(stderr, "packdiff: cannot write to standard output: %s\n",
                 std::strerror(error != 0   ? error
                               : errno != 0 ? errno
                                            : EIO));
    return 1;
  }
  return status;
}

struct settings {
  bool force = false;
  bool quiet = false;
  bool verbose = false;
  bool sync = false;
  unsigned threads = 0;  // resolved: at least 1
  // Empty means that no particular hash is asked for.
  std::string old_sha256, new_sha256;
};

// N of -T: 0 to 256, 0 meaning every online core.
bool parse_threads(const char* text, unsigned* out) {
  // strtoul itself would take leading spaces and a sign, and would wrap "-1" to a huge number, so
  // the first character must be a digit.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  // "8x" fails because the parse stops at the x, "257" because it is above the limit, and a number
  // too long for unsigned long through ERANGE in errno.
  if (errno != 0 || *end != 0 || n > kMaxThreads) return false;
  if (n == 0) {
    // sysconf gives -1 when it cannot tell, which counts as one core.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    *out = online > 0 ? static_cast<unsigned>(online) : 1;
  } else {
    *out = static_cast<unsigned>(n);
  }
  return true;
}

// Progress on a terminal: a percentage line rewritten in place, shown once
// a call has run for half a second.
struct progress_line {
  // A shown of -1 means that no line has been printed, and a negative started that no progress
  // call has come yet.
  const char* verb;
  int shown = -1;
  double started = -1;
};

double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void show_progress(void* context, std::int64_t done, std::int64_t total) {
  auto* line = static_cast<progress_line*>(context);
  // The half second counts from the first progress call, not from the start of the command.
  if (line->started < 0) line->started = seconds_now();
  // 150 of 400 bytes gives 37, rounded down. An empty total counts as finished, which also avoids
  // a division by zero.
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  // A percentage skipped because it came too early is not stored in shown, so it can still be
  // printed by a later call.
  if (percent == line->shown || seconds_now() - line->started < 0.5) return;
  line->shown = percent;
  std::fprintf(stderr, "\rpackdiff: %s %3d%% (%lld of %lld bytes)", line->verb, percent,
               static_cast<long long>(done), static_cast<long long>(total));
}

// The parallel reader's image did not stand and the body is read again
// serially: the line says so and counts from the start again.
void show_rereading(void* context) {
  auto* line = static_cast<progress_line*>(context);
  line->verb = "apply (reading the body again serially)";
  if (line->shown >= 0) std::fprintf(stderr, "\r\033[K");
  line->shown = -1;
}

// The image checks of one call: SHA-256 of the images, compared with what
// the options expect and kept for -v.
struct image_hashes {
  // Borrowed from the caller of run_diff or run_apply, so the settings must outlive the hashes.
  const settings* options;
  std::string old_hex, new_hex;
};

// Returns false only when a hash was asked for and the image has another one. With -v alone the
// hash is just recorded.
bool check_image(void* context, packdiff::image_role role, const std::uint8_t* data,
                 std::int64_t size) {
  auto* hashes = static_cast<image_hashes*>(context);
  const bool is_old = role == packdiff::image_role::old_file;
  const std::string& want = is_old ? hashes->options->old_sha256 : hashes->options->new_sha256;
  // Hashing reads the whole image, so it is skipped when neither a check nor -v needs the result.
  if (want.empty() && !hashes->options->verbose) return true;
  std::string& got = is_old ? hashes->old_hex : hashes->new_hex;
  // Stored before the comparison, so that run_apply can name the actual hash after a mismatch.
  got = packdiff::cli::sha256_hex(data, size);
  return want.empty() || got == want;
}

// The SHA-256 of the new file as it is written, taken only where an option
// needs it; its check once the file is complete.  The digest exists only
// then: making one starts up libcrypto, which costs about as much as
// applying a small patch.
struct new_file_hash {
  const settings* options;
  image_hashes* hashes;
  std::optional<packdiff::cli::sha256_stream> digest;
  new_file_hash(const settings* o, image_hashes* h) : options(o), hashes(h) {
    if (!options->new_sha256.empty() || options->verbose) digest.emplace();
  }
};

void hash_bytes(void* context, const std::uint8_t* data, std::int64_t size) {
  auto* hash = static_cast<new_file_hash*>(context);
  if (hash->digest) hash->digest->add(data, size);
}
void hash_restart(void* context) {
  auto* hash = static_cast<new_file_hash*>(context);
  if (hash->digest) hash->digest->restart();
}
bool hash_complete(void* context) {
  auto* hash = static_cast<new_file_hash*>(context);
  if (!hash->digest) return true;
  hash->hashes->new_hex = hash->digest->hex();
  return hash->options->new_sha256.empty() || hash->hashes->new_hex == hash->options->new_sha256;
}

// Descriptor openers for the standard streams and for an atomic output.  A
// stream open only the other way (or closed, see hold_closed_streams) is
// refused as a bad descriptor before anything is read or written.
int open_standard(int fd, int wrong_mode) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  if ((flags & O_ACCMODE) == wrong_mode) {
    errno = EBADF;
    return -1;
  }
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
int open_stdin(void*) { return open_standard(STDIN_FILENO, O_WRONLY); }
int open_stdout(void*) { return open_standard(STDOUT_FILENO, O_RDONLY); }
int open_atomic(void* context) {
  return static_cast<packdiff::cli::atomic_output*>(context)->open_temporary();
}

int open_patch_path(void* context) {
  return packdiff::open_stream_input(static_cast<const char*>(context)).release();
}

// Only the bare "-" counts; a file of that name can be given as "./-".
bool is_stream(const char* path) { return std::strcmp(path, "-") == 0; }

// What the -v lines of sha256sum's format go to: standard output unless the
// output itself goes there.
void print_hashes(const image_hashes& hashes, const char* old_path, const char* new_path,
                  bool output_on_stdout) {
  std::FILE* to = output_on_stdout ? stderr : stdout;
  // An empty digest (libcrypto missing or failing) gets no line, which a
  // checker would read as a file's hash, but a word on standard error; the
  // command itself has done its work.
  const struct {
    const std::string* hex;
    const char* path;
    const char* stream_name;
  } images[] = {{&hashes.old_hex, old_path, "standard input"},
                {&hashes.new_hex, new_path, "standard output"}};
  for (const auto& [hex, path, stream_name] : images) {
    if (hex->empty()) {
      std::fprintf(stderr,
                   "packdiff: the SHA-256 of %s could not be taken: libcrypto missing or failing\n",
                   packdiff::cli::display_name(path, stream_name).c_str());
    } else {
      std::fputs(packdiff::cli::sha256sum_line(*hex, path).c_str(), to);
    }
  }
}

// Turns down what it can before the long work starts: streams as inputs, a terminal as output, an
// existing target. Then it fills in the options, makes the patch and commits it. An early return
// leaves the cleanup to the destructor of output.
int run_diff(const settings& options, const char* old_path, const char* new_path,
             const char* patch_path) {
  const packdiff::cli::paths files{packdiff::cli::display_name(old_path, "standard input"),
                                   packdiff::cli::display_name(new_path, "standard input"),
                                   packdiff::cli::display_name(patch_path, "standard output")};
  if (is_stream(old_path) || is_stream(new_path)) {
    return fail("OLD and NEW are read whole: give them as files, not -");
  }
  const bool to_stdout = is_stream(patch_path);
  packdiff::cli::atomic_output output;
  // The opener, the observer, the checks and the parallel settings are passed on by address, so
  // these locals must live until make_patch_file returns.
  packdiff::descriptor_opener opener{&output, open_atomic};
  if (to_stdout) {
    if (isatty(STDOUT_FILENO) == 1) return fail("will not write a patch to a terminal");
    opener = {nullptr, open_stdout};
  } else {
    std::string problem;
    if (!output.prepare(patch_path, files.patch_path, options.force, &problem)) {
      return fail(problem);
    }
  }

  // Carriage returns and erase codes make sense only on a terminal, so a redirected stderr gets no
  // progress even without -q.
  const bool on_terminal = !options.quiet && isatty(STDERR_FILENO) == 1;
  progress_line line{"diff"};
  const packdiff::progress_observer observer{&line, show_progress};
  image_hashes hashes{&options, {}, {}};
  const packdiff::image_check checks{&hashes, check_image};
  packdiff::make_options make;
  make.access = packdiff::file_access::looped;
  make.progress = on_terminal ? &observer : nullptr;
  make.inputs = &checks;
  make.output = &opener;
  // One thread is the library's own engine; more take the parallel one,
  // which writes the same bytes.
  const packdiff::parallel_settings parallel{options.threads};
  const packdiff::body_encoder encoder = packdiff::parallel_body_encoder(&parallel);
  const packdiff::image_filler filler = packdiff::parallel_image_filler(&parallel);
  if (options.threads > 1) {
    make.encoder = &encoder;
    make.filler = &filler;
  }
  // Printed at once, without the half-second wait, because no percentage is there to show until
  // the first progress call.
  if (on_terminal) std::fprintf(stderr, "packdiff: indexing old file...");
  const packdiff::bridge_status status =
      packdiff::make_patch_file(old_path, new_path, patch_path, make);
  // Returns to column 0 and erases to the end of the line, so that an error message starts on a
  // clean line. The indexing text is printed whenever on_terminal holds, so no further test is
  // needed.
  if (on_terminal) std::fprintf(stderr, "\r\033[K");
  if (!status.ok()) return fail(packdiff::cli::describe_failure(status, files));
  std::string problem;
  // Reached only after a successful call, so a half-made patch is never renamed into place.
  // Standard output has nothing to commit, and --sync has no effect there.
  if (!to_stdout && !output.commit(options.sync, &problem)) return fail(problem);
  if (options.verbose) print_hashes(hashes, old_path, new_path, to_stdout);
  return 0;
}

int run_apply(const settings& options, const char* old_path, const char* new_path,
              const char* patch_path) {
  const packdiff::cli::paths files{packdiff::cli::display_name(old_path, "standard input"),
                                   packdiff::cli::display_name(new_path, "standard output"),
                                   packdiff::cli::display_name(patch_path, "standard input")};
  if (is_stream(old_path)) return fail("OLD is read whole: give it as a file, not -");
  const bool to_stdout = is_stream(new_path);
  const bool from_stdin = is_stream(patch_path);
  packdiff::cli::atomic_output output;
  packdiff::descriptor_opener opener{&output, open_atomic};
  const packdiff::descriptor_opener stdin_opener{nullptr, open_stdin};
  if (from_stdin && isatty(STDIN_FILENO) == 1) {
    return fail("will not read a patch from a terminal");
  }
  if (to_stdout) {
    if (isatty(STDOUT_FILENO) == 1) return fail("will not write a binary file to a terminal");
    opener = {nullptr, open_stdout};
  } else {
    std::string problem;
    if (!output.prepare(new_path, files.new_path, options.force, &problem)) return fail(problem);
  }

  const bool on_terminal = !options.quiet && isatty(STDERR_FILENO) == 1;
  progress_line line{"apply"};
  const packdiff::progress_observer observer{&line, show_progress, show_rereading};
  image_hashes hashes{&options, {}, {}};
  const packdiff::image_check checks{&hashes, check_image};
  new_file_hash new_hash(&options, &hashes);
  const packdiff::output_observer written{&new_hash, hash_bytes, hash_restart, hash_complete};
  const packdiff::descriptor_opener path_opener{const_cast<char*>(patch_path), open_patch_path};
  // The new file is written as the records arrive, the old file mapped; the
  // body goes through the tool's own bzip2 decoder at every thread count,
  // and through libbz2's where it cannot vouch for it.
  packdiff::streaming_options apply;
  apply.patch_input = from_stdin ? &stdin_opener : &path_opener;
  apply.output = &opener;
  apply.output_flushed = options.sync;
  apply.progress = on_terminal ? &observer : nullptr;
  apply.images = &checks;
  apply.written = &written;
  const packdiff::parallel_settings parallel{options.threads};
  const packdiff::body_decoder decoder = packdiff::parallel_body_decoder(&parallel);
  apply.decoder = &decoder;
  const packdiff::bridge_status status =
      packdiff::apply_patch_streaming(old_path, new_path, patch_path, apply);
  if (line.shown >= 0) std::fprintf(stderr, "\r\033[K");
  if (!status.ok()) {
    std::string message = packdiff::cli::describe_failure(status, files);
    // An empty digest: libcrypto could not be opened or failed.
    const auto digest = [](const std::string& hex) {
      return hex.empty() ? std::string{"could not be taken: libcrypto missing or failing"}
                         : "is " + hex;
    };
    if (status.step == packdiff::bridge_step::check_old) {
      message += " (its SHA-256 " + digest(hashes.old_hex) + ")";
    } else if (status.step == packdiff::bridge_step::check_image) {
      message += " (the rebuilt file's SHA-256 " + digest(hashes.new_hex) + ")";
    }
    return fail(message);
  }
  std::string problem;
  if (!to_stdout && !output.commit(options.sync, &problem)) return fail(problem);
  if (options.verbose) print_hashes(hashes, old_path, new_path, to_stdout);
  return 0;
}

// Makes no output file, so it needs neither the signal handlers nor an atomic_output. An invalid
// patch is a failure with status 1, and its reason goes to stderr.
int run_info(const char* path) {
  const std::string shown = packdiff::cli::display_name(path, "standard input");
  if (is_stream(path) && isatty(STDIN_FILENO) == 1) {
    return fail("will not read a patch from a terminal");
  }
  const packdiff::cli::patch_summary s = packdiff::cli::inspect_patch(path);
  if (!s.valid) return fail(shown + " is not a valid patch: " + s.problem);
  std::printf("new size:      %lld bytes\n", static_cast<long long>(s.new_size));
  std::printf("body:          %lld bytes (bzip2)\n", static_cast<long long>(s.body_size));
  std::printf("records:       %lld\n", static_cast<long long>(s.records));
  std::printf("add bytes:     %lld\n", static_cast<long long>(s.add_bytes));
  std::printf("insert bytes:  %lld\n", static_cast<long long>(s.insert_bytes));
  return 0;
}

// Starts above every character value, so that a long option without a letter cannot be mistaken
// for 'f', 'q', 'v' or 'T' in the switch.
enum option_id { opt_sync = 256, opt_old_sha256, opt_new_sha256 };

// Parses the options of one command (they stand before the operands) and
// runs it.
int run_command(const std::string& command, int argc, char** argv) {
  const bool is_diff = command == "diff";
  const bool is_apply = command == "apply";
  const bool is_info = command == "info";
  if (!is_diff && !is_apply && !is_info) return usage_error("unknown command '" + command + "'");

  settings options;
  if (!parse_threads("0", &options.threads)) options.threads = 1;
  static const option kLong[] = {
      {"force", no_argument, nullptr, 'f'},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"threads", required_argument, nullptr, 'T'},
      {"sync", no_argument, nullptr, opt_sync},
      {"old-sha256", required_argument, nullptr, opt_old_sha256},
      {"new-sha256", required_argument, nullptr, opt_new_sha256},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long sees "packdiff" and the command's arguments; "+" stops at
  // the first operand.
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  optind = 1;
  int c;
  while ((c = getopt_long(static_cast<int>(args.size()) - 1, args.data(), "+fqvT:", kLong,
                          nullptr)) != -1) {
    const bool make_or_apply = is_diff || is_apply;
    switch (c) {
      case 'f':
      case 'q':
      case 'v':
      case 'T':
      case opt_sync:
        if (!make_or_apply) return usage_error("info takes no options");
        if (c == 'f') options.force = true;
        if (c == 'q') options.quiet = true;
        if (c == 'v') options.verbose = true;
        if (c == opt_sync) options.sync = true;
        if (c == 'T' && !parse_threads(optarg, &options.threads)) {
          return usage_error("-T takes a number of threads from 0 (all cores) to 256, not '" +
                             std::string(optarg) + "'");
        }
        break;
      case opt_old_sha256:
      case opt_new_sha256: {
        if (!is_apply) return usage_error("--old-sha256 and --new-sha256 are options of apply");
        std::string hex = packdiff::cli::normalized_sha256(optarg);
        if (hex.empty()) return usage_error("a SHA-256 is 64 hex digits");
        (c == opt_old_sha256 ? options.old_sha256 : options.new_sha256) = hex;
        break;
      }
      default:
        return usage_error("bad option for " + command);
    }
  }
  char** operands = args.data() + optind;
  const int count = static_cast<int>(args.size()) - 1 - optind;
  if (is_info) {
    if (count != 1) return usage_error("info takes PATCH");
    if (*operands[0] == 0) return fail("an empty name ('') is not a file name");
    return run_info(operands[0]);
  }
  if (count != 3) return usage_error(command + " takes OLD NEW PATCH");
  for (int i = 0; i < count; ++i) {
    if (*operands[i] == 0) return fail("an empty name ('') is not a file name");
  }
  packdiff::cli::install_cleanup_handlers();
  return is_diff ? run_diff(options, operands[0], operands[1], operands[2])
                 : run_apply(options, operands[0], operands[1], operands[2]);
}

// A standard stream the caller closed is held by /dev/null, opened the other
// way (a write-only standard input, a read-only standard output), so that no
// file the tool opens takes its number and every use of it still fails as on
// a closed descriptor.
void hold_closed_streams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_streams();
#if defined(__GLIBC__)
  // Blocks of 1 MiB and more straight from the kernel, and back to it when
  // freed: the parallel engine's threads grow large buffers by doubling,
  // which glibc's adaptive threshold serves from per-thread heaps, where
  // the copies left behind stay resident (16 to 30 MB at -T 8 where
  // records come every few bytes).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  if (argc < 2) return usage_error("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "--version") {
    if (argc != 2) return usage_error(command + " takes no operands");
    if (command == "--version") {
      std::printf("packdiff %s\n", PACKDIFF_VERSION_STRING);
    } else {
      std::fputs(kUsage, stdout);
    }
    return finish_stdout(0);
  }
  return finish_stdout(run_command(command, argc, argv));
}
