/*
 * Runs libbz2 on the calling thread to give bytes and verdicts to compare against, and builds
 * inputs for such runs. The compressor and the reader go through libbz2's FILE interface over
 * memory streams, while the decoder drives the low-level stream calls itself. Setup failures
 * throw, whereas a stream that cannot be read in full comes back with ok false. The two generators
 * depend on size and seed alone.
 */
#include "reference/bz2_serial.h"

#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace packdiff::reference {

byte_vector bz2_serial_compress(const byte_vector& data, int block_size) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* f = open_memstream(&buffer, &length);
  if (f == nullptr) throw std::runtime_error("open_memstream failed");
  int status = BZ_OK;
  BZFILE* handle = BZ2_bzWriteOpen(&status, f, block_size, 0, 0);
  if (handle == nullptr) throw std::runtime_error("BZ2_bzWriteOpen failed");
  byte_vector in = data;
  // With no write at all, closing still produces a valid empty stream.
  if (!in.empty()) {
    BZ2_bzWrite(&status, handle, in.data(), static_cast<int>(in.size()));
    if (status != BZ_OK) throw std::runtime_error("BZ2_bzWrite failed");
  }
  BZ2_bzWriteClose(&status, handle, 0, nullptr, nullptr);
  if (status != BZ_OK) throw std::runtime_error("BZ2_bzWriteClose failed");
  // buffer and length are settled only by a flush or close, so the copy waits for it; the memory
  // then has to be freed here.
  std::fclose(f);
  byte_vector out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

bz2_serial_result bz2_serial_read(const byte_vector& stream,
                                  const std::vector<std::size_t>& read_sizes) {
  bz2_serial_result result;
  byte_vector copy = stream;
  copy.push_back(0);  // fmemopen needs a non-empty buffer; the size excludes it
  std::FILE* f = fmemopen(copy.data(), stream.size(), "rb");
  if (f == nullptr) throw std::runtime_error("fmemopen failed");
  int status = BZ_OK;
  BZFILE* handle = BZ2_bzReadOpen(&status, f, 0, 0, nullptr, 0);
  if (handle == nullptr) throw std::runtime_error("BZ2_bzReadOpen failed");
  result.ok = true;
  for (std::size_t size : read_sizes) {
    // The spare byte keeps data() non-null for a zero-byte read.
    byte_vector part(size + 1);
    const int got = BZ2_bzRead(&status, handle, part.data(), static_cast<int>(size));
    if (got > 0) result.out.insert(result.out.end(), part.begin(), part.begin() + got);
    if (got != static_cast<int>(size)) {
      result.ok = false;
      break;
    }
  }
  BZ2_bzReadClose(&status, handle);
  std::fclose(f);
  return result;
}

bz2_serial_result bz2_serial_decode(const std::uint8_t* stream, std::size_t size,
                                    std::size_t most) {
  bz2_serial_result result;
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::runtime_error("BZ2_bzDecompressInit");
  std::uint8_t none = 0;
  // Empty input still gets a real address, which is not read because avail_in is 0.
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(size > 0 ? stream : &none));
  s.avail_in = static_cast<unsigned>(size);
  std::size_t have = 0;
  for (;;) {
    // Less than 64 KiB of room grows the vector to 1 MiB past have. That may move it, so next_out
    // is set again on each turn.
    if (result.out.size() - have < (1u << 16)) result.out.resize(have + (std::size_t{1} << 20));
    s.next_out = reinterpret_cast<char*>(result.out.data() + have);
    const auto room = static_cast<unsigned>(result.out.size() - have);
    s.avail_out = room;
    const int status = BZ2_bzDecompress(&s);
    have += room - s.avail_out;
    if (status == BZ_STREAM_END) {
      result.ok = true;
      break;
    }
    // Out of input with room left: the stream ends early.
    if (status != BZ_OK || (s.avail_in == 0 && s.avail_out != 0)) break;
    // Tested only between calls, so out can exceed most by up to 1 MiB, and a stream ending in
    // that same call is still ok.
    if (have > most) break;
  }
  result.out.resize(have);
  BZ2_bzDecompressEnd(&s);
  return result;
}

byte_vector distinct_neighbours(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  byte_vector out(size);
  int last = -1;
  for (auto& b : out) {
    int v = static_cast<int>(random() % 255);
    // Steps over the previous value: after 7, draws 0 to 6 stand and 7 to 254 become 8 to 255.
    if (v >= last && last >= 0) ++v;
    b = static_cast<std::uint8_t>(v);
    last = v;
  }
  return out;
}

byte_vector record_like_stream(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  byte_vector out;
  out.reserve(size + 100000);
  // The last record is finished whole, so the result can pass size, by less than 24 + 59999 + 2999
  // bytes, which the reserve covers.
  while (out.size() < size) {
    const auto add = static_cast<std::uint32_t>(random() % 60000);
    const auto insert = static_cast<std::uint32_t>(random() % 3000);
    const std::uint32_t lengths[3] = {add, insert, static_cast<std::uint32_t>(random() % 100000)};
    for (std::uint32_t v : lengths) {
      for (int i = 0; i < 8; ++i)
        out.push_back(i < 4 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
    }
    for (std::uint32_t i = 0; i < add; ++i) {
      out.push_back(random() % 29 == 0 ? static_cast<std::uint8_t>(random()) : 0);
    }
    for (std::uint32_t i = 0; i < insert; ++i) out.push_back(static_cast<std::uint8_t>(random()));
  }
  return out;
}

}  // namespace packdiff::reference
