// Fuzz target for the parallel bzip2 engine: the parallel compressor, and
// the block coder on an input it takes on, must write libbz2's exact
// stream, and the streaming reader, on that stream or a damaged copy, on
// the caller's thread or with lanes, may succeed only with the serial
// reader's bytes.  It reads streams of block size 9 only (the patch body's)
// and doubts every other.
//
// Input: threads (1 byte), block size (1 byte: 1 .. 9 as such, any other
// value 1), piece size (2 bytes), how many bytes to generate (1 byte,
// below) and their seed (4 bytes), a damage count (1 byte, 0..3) and that
// many damages (4-byte position, 1-byte xor), then the data to compress.
//
// Every stream costs libbz2's compressor and decompressor state for its
// block size whatever its length (megabytes at size 9), and a stream of
// several blocks costs a hundred times more; so most inputs take the
// smallest block size and stay small (up to 16 KiB generated, one or two
// threads).  The size byte 255 asks for two or three blocks' worth
// generated, read on up to eight threads, for one in 128 of the inputs that
// have it (by a hash of all their bytes, so that
// every mutation of such an input draws again).  With threads, the lanes
// take pieces of any length for half the inputs (by the seed), so that a
// stream of small blocks, or a damage that forges a block magic, reaches
// their hand-over.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "parallel/bz2/block_coder.h"
#include "parallel/bz2/parallel_writer.h"
#include "parallel/bz2/stream_reader.h"
#include "reference/bz2_serial.h"

namespace {

using packdiff::reference::byte_vector;

bool append(void* context, const std::uint8_t* data, std::size_t size) noexcept {
  auto* out = static_cast<byte_vector*>(context);
  out->insert(out->end(), data, data + size);
  return true;
}

void require(bool condition) {
  if (!condition) std::abort();
}

// Bytes with runs of varying length, from a linear congruential generator;
// runs of up to 512 bytes where long_runs (the block then takes about a
// sixth of the bytes), else of up to 8 (nearly all).  The seed's top bits
// narrow the byte values (to 2 .. 256 of them, all for the top bits 7), as
// the Huffman tables of a block cost in proportion to the bytes it uses.
void generate(byte_vector* data, std::size_t count, std::uint32_t seed, bool long_runs) {
  const unsigned mask = 0xFFu >> (7 - (seed >> 29));
  const unsigned longest = long_runs ? 0x1FF : 0x7;
  std::uint32_t x = seed;
  while (count > 0) {
    x = x * 1103515245u + 12345u;
    const std::size_t run = (x >> 28) < 14 ? 1 : 1 + ((x >> 8) & (x >> 27 == 31 ? longest : 0x7));
    const std::size_t n = run < count ? run : count;
    data->insert(data->end(), n, static_cast<std::uint8_t>((x >> 16) & mask));
    count -= n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  packdiff::fuzzing::input_reader in(bytes, size);
  const auto thread_choice = static_cast<unsigned>(in.number(1));
  const auto level_choice = static_cast<unsigned>(in.number(1));
  const unsigned level = level_choice >= 1 && level_choice <= 9 ? level_choice : 1;
  const auto piece = static_cast<std::size_t>(1 + in.number(2));
  const auto size_choice = static_cast<std::size_t>(in.number(1));
  const auto seed = static_cast<std::uint32_t>(in.number(4));
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  const bool blocks = size_choice == 255 && hash % 128 == 0;
  const std::size_t generated =
      blocks ? std::size_t{level} * (110000 * (2 + (seed & 1)) + (seed >> 2 & 0xffff))
             : size_choice * 64;
  const unsigned threads = 1 + thread_choice % (blocks ? 8 : 2);
  const std::size_t damages = in.number(1) % 4;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> damage;
  for (std::size_t i = 0; i < damages; ++i) {
    const std::uint64_t at = in.number(4);
    damage.emplace_back(at, static_cast<std::uint8_t>(in.number(1)));
  }
  byte_vector data = in.rest();
  // The block coder on the raw bytes, where it takes them on and nothing
  // is generated: short inputs of any shape, quick to try.  (The writer
  // leaves such inputs to libbz2 unless runs halve them.)
  byte_vector expected;
  if (generated == 0) {
    packdiff::byte_buffer coded;
    packdiff::bz2_single_block block;
    if (packdiff::encode_bz2_block(data.data(), data.size(), &coded, &block, level)) {
      expected = packdiff::reference::bz2_serial_compress(data, static_cast<int>(level));
      require(byte_vector(coded.data(), coded.data() + coded.size()) == expected);
    }
  }
  if (expected.empty()) {
    generate(&data, generated, seed, !blocks);
    expected = packdiff::reference::bz2_serial_compress(data, static_cast<int>(level));
  }
  byte_vector got;
  {
    // Half the writers take more workers for the blocks left at finish.
    const unsigned closing = seed & 4 ? 2 * threads : 0;
    packdiff::bz2_parallel_writer writer(threads, packdiff::bz2_byte_sink{&got, append}, level,
                                         closing);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      require(writer.write(data.data() + at, piece < data.size() - at ? piece : data.size() - at));
    }
    require(writer.finish());
  }
  require(got == expected);

  byte_vector stream = expected;
  for (const auto& [at, bits] : damage)
    stream[static_cast<std::size_t>(at % stream.size())] ^= bits;
  std::vector<std::size_t> reads;
  for (std::size_t left = data.size(); left > 0;) {
    const std::size_t n = piece < left ? piece : left;
    reads.push_back(n);
    left -= n;
  }
  if (seed % 5 == 0) reads.push_back(1);  // past the end
  byte_vector out;
  bool ok = true;
  {
    std::FILE* file = fmemopen(stream.data(), stream.size(), "rb");
    require(file != nullptr);
    {
      const std::size_t small_block = seed & 2 ? 1 : packdiff::bz2_stream_reader::kSmallBlock;
      packdiff::bz2_stream_reader reader(file, threads, small_block);
      for (std::size_t n : reads) {
        byte_vector part(n);
        if (!reader.read(part.data(), n)) {
          ok = false;
          break;
        }
        out.insert(out.end(), part.begin(), part.end());
      }
      ok = ok && reader.stop_is_clean();
    }
    std::fclose(file);
  }
  if (ok) {
    const packdiff::reference::bz2_serial_result serial =
        packdiff::reference::bz2_serial_read(stream, reads);
    require(serial.ok && serial.out == out);
  }
  // An undamaged stream of block size 9 read within its length is never
  // doubted; one of another block size always is, once a byte is asked
  // for (nothing asked, nothing is read, as with libbz2).
  if (stream == expected && seed % 5 != 0) {
    require(level == 9 || reads.empty() ? ok && out == data : !ok);
  }
  return 0;
}
