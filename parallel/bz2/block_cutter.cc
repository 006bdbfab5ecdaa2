// Block boundaries and contents of libbz2's compressor, by a linear pass
// over the input.
//
// libbz2 first codes runs: it keeps a pending run (byte, length 1..255) and,
// for each input byte, either extends the run or writes it to the block (a
// run of 1 to 3 bytes as itself, a longer one as four bytes and a count
// byte) and starts a new run with the byte; a run also ends at length 255.
// Before taking each byte it compresses the block if the block holds
// the limit or more, without writing the pending run.  The block
// grows only while a byte ends a run, and that byte then is the whole
// pending run; so when byte i takes the block to the limit, the block is
// input [start, i) and byte i begins the next block as it would begin a
// fresh compressor.  Whether the writes arrive in one call or many does not
// matter: BZ2_bzWrite compresses a full block as soon as it is full.
//
// This pass repeats that coding: a few operations per byte, a word at a
// time inside runs, and writes at most five bytes per run, so that a block
// of long runs (the diff's records of a near copy: tens of MB of zeros) is
// held in under a MB and never copied whole.
#include "parallel/bz2/block_cutter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/byte_words.h"

namespace packdiff {
namespace {

// Writes a run of length (1 .. 255) bytes c at block + coded; the coded
// size after it.
std::uint32_t put_run(std::uint8_t* block, std::uint32_t coded, std::uint8_t c,
                      std::uint32_t length) noexcept {
  if (length < 4) {
    for (std::uint32_t k = 0; k < length; ++k) block[coded++] = c;
    return coded;
  }
  for (int k = 0; k < 4; ++k) block[coded++] = c;
  block[coded++] = static_cast<std::uint8_t>(length - 4);
  return coded;
}

// The length of the longest prefix of p[0 .. most) (most >= 1) in which
// no byte equals the one before it: a stretch of runs of one byte each,
// which the block takes as it stands.  Eight neighbours at a time: a zero
// byte of word ^ (word one byte on) is a pair of equal neighbours, and the
// lowest flag of (x - 0x01..) & ~x & 0x80.. marks the first zero byte
// exactly (borrows only run upwards from it).
std::size_t distinct_neighbours(const std::uint8_t* p, std::size_t most) noexcept {
  std::size_t k = 1;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    for (; k + 8 <= most; k += 8) {
      const std::uint64_t x = load64(p + k) ^ load64(p + k - 1);
      const std::uint64_t zero = (x - kOnes) & ~x & (kOnes << 7);
      if (zero != 0) return k + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
    }
  }
  while (k < most && p[k] != p[k - 1]) ++k;
  return k;
}

}  // namespace

std::size_t bz2_block_cutter::find_cut(const std::uint8_t* data, std::size_t size,
                                       std::uint8_t* block) noexcept {
  std::uint32_t coded = coded_;
  std::uint32_t run_byte = run_byte_;
  std::uint32_t run_length = run_length_;
  std::size_t i = 0;
  for (; i < size; ++i) {
    const std::uint32_t c = data[i];
    if (c != run_byte && run_length == 1) {
      // Each byte of a stretch of distinct neighbours writes the one before
      // it: all at once while the block stays below the limit.
      const std::size_t most = limit_ - 1 - coded;
      const std::size_t stretch =
          most < 2 ? 1 : distinct_neighbours(data + i, std::min(size - i, most));
      block[coded] = static_cast<std::uint8_t>(run_byte);
      std::memcpy(block + coded + 1, data + i, stretch - 1);
      coded += static_cast<std::uint32_t>(stretch);
      i += stretch - 1;
      run_byte = data[i];
    } else if (c != run_byte || run_length == 255) {
      if (run_byte < 256)
        coded = put_run(block, coded, static_cast<std::uint8_t>(run_byte), run_length);
      run_byte = c;
      run_length = 1;
    } else {
      // The run goes on: take at once as much more of it as it can hold.
      const std::size_t room = size - i < 255 - run_length ? size - i : 255 - run_length;
      const std::size_t same = 1 + leading_equal(data + i + 1, room - 1, data[i]);
      run_length += static_cast<std::uint32_t>(same);
      i += same - 1;
      continue;
    }
    if (coded >= limit_) {
      // Byte i is the new block's pending run.
      cut_size_ = coded;
      coded_ = 0;
      run_byte_ = c;
      run_length_ = 1;
      return i;
    }
  }
  coded_ = coded;
  run_byte_ = run_byte;
  run_length_ = run_length;
  return size;
}

std::uint32_t bz2_block_cutter::finish(std::uint8_t* block) noexcept {
  const std::uint32_t coded =
      run_byte_ < 256 ? put_run(block, coded_, static_cast<std::uint8_t>(run_byte_), run_length_)
                      : coded_;
  coded_ = 0;
  run_byte_ = 256;
  run_length_ = 0;
  return coded;
}

}  // namespace packdiff
