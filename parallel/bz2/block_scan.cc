// Finding the bzip2 magics at every bit offset.
//
// Method: a magic that starts at bit 8b + s (s = 0..7) covers the whole byte
// b + 1, which must then equal one fixed byte of the magic shifted by s.  A
// table maps each byte value to the (magic, shift) pairs it admits, so the
// scan reads one byte and one table entry per byte position; only the rare
// admitted pairs (about one position in 16) are checked in full against 48
// bits read from a 64-bit window.  The input is cut into chunks that
// threads claim in turn; each chunk's hits go to a list of its own and the
// lists are joined in order, so the result is the same for any thread count.
//
// Cost: one pass over the input, split over the threads; memory: the hits.
#include "parallel/bz2/block_scan.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "parallel/bz2/bit_writer.h"
#include "parallel/threads/parallel_for.h"

namespace packdiff {
namespace {

constexpr std::uint64_t kMagics[2] = {kBz2BlockMagic, kBz2EndMagic};
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Bit 2s + m: magic m may start at shift s of the byte before this one.
constexpr std::array<std::uint16_t, 256> make_admission_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned s = 0; s < 8; ++s) {
    for (unsigned m = 0; m < 2; ++m) {
      // Bits 8 - s .. 15 - s of the magic, counted from its first bit.
      const auto byte = static_cast<unsigned>((kMagics[m] >> (32 + s)) & 0xFF);
      table[byte] = static_cast<std::uint16_t>(table[byte] | (1u << (2 * s + m)));
    }
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kAdmits = make_admission_table();

struct scan_job {
  const std::uint8_t* data;
  std::size_t size;
  std::uint64_t first_bit;
  std::size_t chunks;
  std::unique_ptr<bz2_magic_hits[]> found;
  std::unique_ptr<bool[]> ok;
};

void scan_chunk(const scan_job& job, std::size_t chunk, bz2_magic_hits* out, bool* ok) {
  const std::uint8_t* data = job.data;
  const std::size_t size = job.size;
  const std::uint64_t total_bits = std::uint64_t{size} * 8;
  const std::size_t begin = chunk * kChunkBytes;
  const std::size_t end = begin + kChunkBytes < size ? begin + kChunkBytes : size;
  *ok = true;
  for (std::size_t b = begin; b < end && b + 1 < size; ++b) {
    unsigned admits = kAdmits[data[b + 1]];
    if (admits == 0) continue;
    std::uint64_t window;
    if (b + 8 <= size) {
      std::memcpy(&window, data + b, 8);
      window = __builtin_bswap64(window);
    } else {
      window = read_bz2_bits(data, size, std::uint64_t{b} * 8, 56) << 8;
    }
    while (admits != 0) {
      const auto pair = static_cast<unsigned>(__builtin_ctz(admits));
      admits &= admits - 1;
      const unsigned s = pair / 2;
      const unsigned m = pair % 2;
      const std::uint64_t bit = std::uint64_t{b} * 8 + s;
      if (bit < job.first_bit || bit + kBz2MagicBits > total_bits) continue;
      if (((window << s) >> 16) != kMagics[m]) continue;
      if (!out->push_back((bit << 1) | m)) *ok = false;
    }
  }
}

}  // namespace

bool find_bz2_magics(const std::uint8_t* data, std::size_t size, std::uint64_t first_bit,
                     unsigned threads, bz2_magic_hits* hits) noexcept {
  scan_job job{data, size, first_bit, (size + kChunkBytes - 1) / kChunkBytes, {}, {}};
  if (job.chunks == 0) return true;
  job.found.reset(new (std::nothrow) bz2_magic_hits[job.chunks]);
  job.ok.reset(new (std::nothrow) bool[job.chunks]);
  if (!job.found || !job.ok) return false;
  parallel_for(job.chunks, threads, [&](std::size_t chunk) noexcept {
    scan_chunk(job, chunk, &job.found[chunk], &job.ok[chunk]);
  });
  for (std::size_t c = 0; c < job.chunks; ++c) {
    if (!job.ok[c] || !hits->append(job.found[c].data(), job.found[c].size())) return false;
  }
  return true;
}

}  // namespace packdiff
