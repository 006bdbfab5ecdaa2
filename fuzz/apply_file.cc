// Fuzz target: the apply bridge on arbitrary patch-file bytes.  It must
// never crash or leak a descriptor; when it fails the output path keeps its
// contents, and when it succeeds the output is what the reference applier
// makes of the decompressed body; the command-line tool's parallel decoder
// gives exactly the same step and output, and so does the bounded-memory
// road (which leaves no temporary file), with libbz2 alone as the Java
// method reads the body and with the command-line tool's decoder, but where
// the in-memory road refuses a size it cannot hold.  The decoder's lanes
// take blocks of any length here (a patch of a few KiB holds only small
// ones), so that a body of several blocks reaches their hand-over.
//
// Input: 1 byte old size, the old image, then the patch file.  Patches that
// declare a new image above 4 MiB are skipped, so that a huge size costs
// nothing (the bad-input fixtures cover those).
#include <bzlib.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/patch_files.h"
#include "bridge/streaming_apply.h"
#include "format/patch_format.h"
#include "format/patch_header.h"
#include "fuzz/fuzz_input.h"
#include "parallel/hooks/parallel_body.h"
#include "reference/patch_writer.h"
#include "reference/reference_patch.h"

namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kMaxNewSize = std::int64_t{4} << 20;
const bytes kSentinel = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'};

// One scratch directory per process, in memory where the system has one.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/packdiff-fuzz-XXXXXX"
                                                     : "/tmp/packdiff-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Up to want bytes of the body, decompressed in memory one byte per call:
// libbz2 drops the count of what a call wrote when it finds damage later in
// that call, and the bridge, asking for exactly the bytes it needs, may have
// stopped short of the damage.
bytes decompress(const bytes& body, std::size_t want) {
  bytes out(want);
  bz_stream strm{};
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) std::abort();
  bytes in = body;
  in.reserve(1);
  strm.next_in = reinterpret_cast<char*>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  strm.next_out = reinterpret_cast<char*>(out.data());
  std::size_t have = 0;
  while (have < want) {
    strm.next_out = reinterpret_cast<char*>(out.data() + have);
    strm.avail_out = 1;
    const unsigned in_before = strm.avail_in;
    const int rc = BZ2_bzDecompress(&strm);
    if (strm.avail_out == 0) ++have;
    if (rc != BZ_OK || (strm.avail_out == 1 && strm.avail_in == in_before)) break;
  }
  out.resize(have);
  BZ2_bzDecompressEnd(&strm);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  packdiff::fuzzing::input_reader in(data, size);
  const bytes old_data = in.bytes(static_cast<std::size_t>(in.number(1)));
  const bytes patch = in.rest();
  const packdiff::header_check header = packdiff::check_patch_header(patch.data(), patch.size());
  if (header.ok() && header.new_size > kMaxNewSize) return 0;

  const std::string old_path = scratch() + "/old";
  const std::string patch_path = scratch() + "/patch";
  const std::string out_path = scratch() + "/out";
  if (!packdiff::reference::write_file(old_path, old_data) ||
      !packdiff::reference::write_file(patch_path, patch) ||
      !packdiff::reference::write_file(out_path, kSentinel)) {
    std::abort();
  }
  const int descriptors = open_descriptors();
  const packdiff::bridge_status status =
      packdiff::apply_patch_file(old_path.c_str(), out_path.c_str(), patch_path.c_str());
  if (open_descriptors() != descriptors) std::abort();
  bytes out;
  if (!packdiff::reference::read_file(out_path, &out)) std::abort();
  // The command-line tool's parallel decoder gives exactly the serial result.
  {
    const std::string parallel_path = scratch() + "/parallel-out";
    if (!packdiff::reference::write_file(parallel_path, kSentinel)) std::abort();
    const unsigned threads = 3;
    // The lanes take blocks of any length, as the small inputs hold.
    const packdiff::parallel_settings settings{threads, 1};
    const packdiff::body_decoder decoder = packdiff::parallel_body_decoder(&settings);
    packdiff::apply_options options;
    options.decoder = &decoder;
    const packdiff::bridge_status parallel = packdiff::apply_patch_file(
        old_path.c_str(), parallel_path.c_str(), patch_path.c_str(), options);
    bytes parallel_out;
    if (!packdiff::reference::read_file(parallel_path, &parallel_out)) std::abort();
    if (parallel.step != status.step || parallel_out != out) std::abort();
    if (open_descriptors() != descriptors) std::abort();
  }
  // The bounded-memory road, as the Java method takes it (libbz2 alone) and
  // as the command-line tool does (its own block decoder first, on one
  // thread; on two or three for one in eight of the inputs, by a hash of
  // their bytes, since starting the workers costs more than the rest): the
  // same step and output, no file left over.
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  const unsigned cli_threads = hash % 8 == 0 ? 2 + (hash >> 3) % 2 : 1;
  const packdiff::parallel_settings cli_settings{cli_threads, 1};
  const packdiff::body_decoder cli_decoder = packdiff::parallel_body_decoder(&cli_settings);
  for (const packdiff::body_decoder* decoder : {
           static_cast<const packdiff::body_decoder*>(nullptr),
           &cli_decoder,
       }) {
    const std::string stream_path = scratch() + "/stream-out";
    if (!packdiff::reference::write_file(stream_path, kSentinel)) std::abort();
    packdiff::streaming_options options;
    options.decoder = decoder;
    const packdiff::bridge_status streamed = packdiff::apply_patch_streaming(
        old_path.c_str(), stream_path.c_str(), patch_path.c_str(), options);
    bytes stream_out;
    if (!packdiff::reference::read_file(stream_path, &stream_out)) std::abort();
    const bool memory_limit = status.step == packdiff::bridge_step::image_too_large ||
                              status.step == packdiff::bridge_step::alloc_image;
    if (memory_limit ? streamed.ok() : streamed.step != status.step) std::abort();
    if (stream_out != out) std::abort();
    if (open_descriptors() != descriptors) std::abort();
    // old, patch and the three outputs
    if (packdiff::reference::directory_names(scratch()).size() != 5) std::abort();
  }
  if (!status.ok()) {
    if (out != kSentinel) std::abort();
    return 0;
  }
  // A header that breaks the rules must have been refused.
  if (!header.ok()) std::abort();
  const std::int64_t new_size = header.new_size;
  if (static_cast<std::int64_t>(out.size()) != new_size) std::abort();
  if (new_size == 0) return 0;
  // The records that the bridge read lie in a prefix of the decompressed
  // body; past this cap (records of no progress can make it long) the
  // comparison is skipped.
  const std::size_t cap = static_cast<std::size_t>(new_size) + (std::size_t{1} << 20);
  const bytes stream = decompress(bytes(patch.begin() + packdiff::kHeaderSize, patch.end()), cap);
  const packdiff::reference::reference_result ref =
      packdiff::reference::reference_apply(old_data, new_size, stream);
  if (ref.result != 0 && stream.size() == cap) return 0;
  if (ref.result != 0 || ref.image != out) std::abort();
  return 0;
}
