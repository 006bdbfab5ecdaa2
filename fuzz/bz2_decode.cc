// Fuzz target for the tool's bzip2 decoder: on every input it must give
// libbz2's bytes or refuse; and where it refuses a stream libbz2 decodes,
// the tool's body reading (the reader, then libbz2's file stream over the
// same body, as the bridge does) must still end with libbz2's bytes.  How
// often it refused such a stream is printed at exit.
//
// Input: a mode byte; with its low bit clear the rest is the stream itself,
// with it set the rest is compressed by libbz2 at block size 1 + (mode / 2)
// % 9 and then damaged: a threads byte, a damage count (0..3) and that many
// damages (2-byte position, 1-byte xor) come before the data.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "packdiff.h"
#include "parallel/bz2/block_decoder.h"
#include "parallel/hooks/parallel_body.h"
#include "reference/bz2_serial.h"

namespace {

using packdiff::reference::byte_vector;

// Larger outputs are skipped: a few bytes of stream can stand for
// gigabytes.
constexpr std::size_t kMostOut = std::size_t{64} << 20;

struct refusal_count {
  unsigned long valid = 0;    // inputs libbz2 decodes
  unsigned long refused = 0;  // of those, refused by the decoder
  ~refusal_count() {
    if (valid > 0) {
      std::fprintf(stderr, "bz2_decode: refused %lu of %lu streams libbz2 decodes\n", refused,
                   valid);
    }
  }
};
refusal_count counts;

void require(bool condition) {
  if (!condition) std::abort();
}

// What the tool's apply makes of the body: the reader, and where it cannot
// vouch for the bytes, libbz2's file stream over the same body.  ok when one
// of them delivered want bytes.
packdiff::reference::bz2_serial_result tool_reading(const byte_vector& stream, std::size_t want,
                                                    unsigned threads) {
  packdiff::reference::bz2_serial_result result;
  const packdiff::parallel_settings settings{threads, 0};
  const packdiff::body_decoder decoder = packdiff::parallel_body_decoder(&settings);
  byte_vector copy = stream;
  copy.push_back(0);  // fmemopen takes no empty buffer
  std::FILE* in = fmemopen(copy.data(), stream.size(), "rb");
  require(in != nullptr);
  void* handle = decoder.open(decoder.context, in);
  require(handle != nullptr);
  byte_vector out(want + 1);
  bspatch_source source{handle, decoder.read};
  if (decoder.read(&source, out.data(), static_cast<std::int32_t>(want)) == 0 &&
      decoder.verified(decoder.context, handle)) {
    result.ok = true;
    result.out.assign(out.begin(), out.begin() + static_cast<long>(want));
  } else {
    auto* serial = static_cast<std::FILE*>(decoder.serial_stream(decoder.context, handle));
    require(serial != nullptr);
    int status = BZ_OK;
    BZFILE* bz = BZ2_bzReadOpen(&status, serial, 0, 0, nullptr, 0);
    require(bz != nullptr);
    const int got = BZ2_bzRead(&status, bz, out.data(), static_cast<int>(want));
    result.ok = got == static_cast<int>(want);
    if (result.ok) result.out.assign(out.begin(), out.begin() + static_cast<long>(want));
    BZ2_bzReadClose(&status, bz);
  }
  decoder.close(decoder.context, handle);
  std::fclose(in);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  packdiff::fuzzing::input_reader in(bytes, size);
  const auto mode = static_cast<unsigned>(in.number(1));
  unsigned threads = 1;
  byte_vector stream;
  if ((mode & 1) == 0) {
    stream = in.rest();
  } else {
    threads = static_cast<unsigned>(1 + in.number(1) % 4);
    const std::size_t damages = in.number(1) % 4;
    std::vector<std::pair<std::size_t, std::uint8_t>> damage;
    for (std::size_t i = 0; i < damages; ++i) {
      const auto at = static_cast<std::size_t>(in.number(2));
      damage.emplace_back(at, static_cast<std::uint8_t>(in.number(1)));
    }
    stream =
        packdiff::reference::bz2_serial_compress(in.rest(), static_cast<int>(1 + (mode / 2) % 9));
    for (const auto& [at, bits] : damage) stream[at % stream.size()] ^= bits;
  }
  const packdiff::reference::bz2_serial_result libbz2 =
      packdiff::reference::bz2_serial_decode(stream.data(), stream.size(), kMostOut);
  if (libbz2.out.size() > kMostOut) return 0;
  packdiff::byte_buffer out;
  const bool ours = packdiff::decode_bz2_stream(stream.data(), stream.size(), &out, kMostOut);
  if (ours) require(libbz2.ok && byte_vector(out.data(), out.data() + out.size()) == libbz2.out);
  if (!libbz2.ok) return 0;
  ++counts.valid;
  if (!ours) ++counts.refused;
  // The tool's reading of the body ends with libbz2's bytes either way.
  const packdiff::reference::bz2_serial_result tool =
      tool_reading(stream, libbz2.out.size(), threads);
  require(tool.ok && tool.out == libbz2.out);
  return 0;
}
