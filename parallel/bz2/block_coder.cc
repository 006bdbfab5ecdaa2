// One bzip2 block coded the way libbz2 codes it, faster.
//
// The stages are libbz2's, and each is deterministic:
//  1. Runs: a run of 4 to 255 equal bytes is coded as four of them and a
//     count byte (length - 4), a shorter run as itself; a run ends at 255.
//     The block CRC is taken over the input in the same pass, a run of 255
//     in one table step (bz2_crc.h).  A block given already coded (by the
//     block cutter, as the parallel writer does) skips this pass: its CRC
//     is taken from the runs it holds.
//  2. The Burrows-Wheeler transform: the last bytes of the block's cyclic
//     rotations in sorted order, and where rotation 0 lands.  The block is
//     turned to start at its least rotation, a Lyndon word when the block
//     is not one string repeated, and the rotations of a Lyndon word sort
//     as its suffixes do (why: beside least_rotation).  Only a block that
//     is one string repeated has equal rotations; libbz2 breaks those ties
//     its own way, so such blocks are left to it.
//  3. Move-to-front over the bytes in use, with runs of rank 0 written as
//     their length in bijective base 2 (digits RUNA, RUNB), and an end
//     symbol.
//  4. The Huffman tables and their choice per group of 50 symbols
//     (huffman_tables.cc), then the bits: the block header, the map of bytes
//     in use, the table choices move-to-front coded in unary, each table's
//     lengths as deltas, the symbols.
//
// The suffix sort is the library's induced sort; everything else is a
// linear pass.  Memory: the block, its suffix array (4 bytes per position)
// and the sort's work space, the symbols (2 bytes each).
#include "parallel/bz2/block_coder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/byte_words.h"
#include "diff/induced_sort.h"
#include "parallel/bz2/block_crc.h"
#include "parallel/bz2/block_cutter.h"
#include "parallel/bz2/huffman_tables.h"

namespace packdiff {
namespace {

// Stage 1 into block, which has room for the fewer of limit + 5 and
// size + size / 4 + 5 bytes, and the block CRC of the input; the coded
// size, or 0 when libbz2 would start a second block (one of limit coded
// bytes is full) before the input ends.
std::size_t code_runs(const std::uint8_t* input, std::size_t size, std::size_t limit,
                      std::uint8_t* block, bool* in_use, std::uint32_t* crc) noexcept {
  std::size_t coded = 0;
  std::uint32_t reg = 0xFFFFFFFFu;
  std::size_t unfed = 0;  // input[unfed ..] is not in reg yet
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t c = input[i];
    const std::size_t most = size - i - 1 < 254 ? size - i - 1 : 254;
    const std::size_t length = 1 + leading_equal(input + i + 1, most, c);
    in_use[c] = true;
    if (length < 4) {
      for (std::size_t k = 0; k < length; ++k) block[coded++] = c;
    } else {
      for (int k = 0; k < 4; ++k) block[coded++] = c;
      block[coded++] = static_cast<std::uint8_t>(length - 4);
      in_use[length - 4] = true;
      if (length == 255) {
        reg = bz2_crc_after_full_run(bz2_crc_update(reg, input + unfed, i - unfed), c);
        unfed = i + length;
      }
    }
    i += length;
    // libbz2 writes a run when the byte after it arrives, and starts a new
    // block before taking a further byte once the block is full.
    if (coded >= limit && i + 1 < size) return 0;
  }
  *crc = ~bz2_crc_update(reg, input + unfed, size - unfed);
  return coded;
}

// Moves value to the front of order, the entries before it one place back;
// its place before the move.  Both move-to-front codes of a block use it.
unsigned bring_to_front(std::uint8_t* order, std::uint8_t value) noexcept {
  std::uint8_t carried = order[0];
  unsigned j = 0;
  while (carried != value) std::swap(carried, order[++j]);
  order[0] = value;
  return j;
}

// The start of a least rotation of block[0 .. n-1], in at most 3n byte
// comparisons: two candidates i < j (or j < i) whose rotations agree on
// their first k bytes; at the first difference the greater one and the k
// starts after it cannot begin a least rotation (each is greater than the
// rotation as far after the other candidate), so it moves past them.
// n >= 1.
std::size_t least_rotation(const std::uint8_t* block, std::size_t n) noexcept {
  std::size_t i = 0, j = 1, k = 0;
  while (i < n && j < n && k < n) {
    const std::size_t a = i + k < n ? i + k : i + k - n;
    const std::size_t b = j + k < n ? j + k : j + k - n;
    if (block[a] == block[b]) {
      ++k;
      continue;
    }
    if (block[a] > block[b]) {
      i += k + 1;
    } else {
      j += k + 1;
    }
    if (i == j) ++j;
    k = 0;
  }
  return i < j ? i : j;
}

// Why the rotations of a Lyndon word w (one that is less than each of its
// other rotations, hence not a string repeated) sort as its suffixes, the
// shorter first where one is a prefix of the other: two suffixes that
// differ within the shorter one order the rotations that begin with them
// alike.  Where the shorter s = w[j ..] is a prefix of the longer w[i ..]
// (i < j), the rotation at j goes on with w itself, the one at i with the
// suffix w[i + n - j ..] (n the length) and then w.  A Lyndon word is less
// than each of its proper suffixes and has none of them as a prefix, so
// that suffix is greater than w within its length: the rotation at j is the
// less, as is s.  And w is a Lyndon word exactly when it is the least of its
// nonempty suffixes, which the sort itself shows.

constexpr std::uint16_t kRunA = 0, kRunB = 1;

// Stage 3: the symbols of the transformed block (bwt[i] is the last byte of
// the i-th rotation) into symbols; their count.  frequency has alphabet
// entries.
std::size_t move_to_front(const std::uint8_t* bwt, std::size_t n, const bool* in_use,
                          std::uint16_t* symbols, std::uint32_t* frequency,
                          unsigned* alphabet) noexcept {
  std::uint8_t rank_of_byte[256];
  unsigned used = 0;
  for (unsigned b = 0; b < 256; ++b) {
    if (in_use[b]) rank_of_byte[b] = static_cast<std::uint8_t>(used++);
  }
  const unsigned end_symbol = used + 1;
  *alphabet = used + 2;
  std::memset(frequency, 0, sizeof(std::uint32_t) * *alphabet);
  std::uint8_t order[256];
  for (unsigned r = 0; r < used; ++r) order[r] = static_cast<std::uint8_t>(r);

  std::size_t count = 0;
  std::size_t zeros = 0;
  const auto flush_zeros = [&] {
    // zeros in bijective base 2, least significant digit first.
    std::size_t z = zeros - 1;
    for (;;) {
      const std::uint16_t digit = (z & 1) ? kRunB : kRunA;
      symbols[count++] = digit;
      ++frequency[digit];
      if (z < 2) break;
      z = (z - 2) / 2;
    }
    zeros = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t r = rank_of_byte[bwt[i]];
    if (order[0] == r) {
      ++zeros;
      continue;
    }
    if (zeros > 0) flush_zeros();
    const unsigned j = bring_to_front(order, r);
    symbols[count++] = static_cast<std::uint16_t>(j + 1);
    ++frequency[j + 1];
  }
  if (zeros > 0) flush_zeros();
  symbols[count++] = static_cast<std::uint16_t>(end_symbol);
  ++frequency[end_symbol];
  return count;
}

// Calls bytes(data, count) for the coded bytes that stand for themselves
// and run(c, length) for each run of 4 to 255 bytes c (four bytes c and a
// count byte), in order.  A count byte ends its run: the byte after it
// starts afresh.
template <typename Bytes, typename Run>
void walk_coded(const std::uint8_t* coded, std::size_t n, Bytes bytes, Run run) noexcept {
  std::size_t plain = 0;  // coded[plain ..] not yet passed on
  unsigned same = 0;
  unsigned last = 256;
  for (std::size_t j = 0; j < n; ++j) {
    if (same == 4) {
      bytes(coded + plain, j - 4 - plain);
      run(static_cast<std::uint8_t>(last), 4u + coded[j]);
      plain = j + 1;
      same = 0;
      last = 256;
      continue;
    }
    if (coded[j] == last) {
      ++same;
    } else {
      last = coded[j];
      same = 1;
    }
  }
  bytes(coded + plain, n - plain);
}

// The block CRC of the input that coded[0 .. n-1] stands for: a run of 255
// in one table step, a shorter one from a stretch of its byte.
std::uint32_t coded_block_crc(const std::uint8_t* coded, std::size_t n) noexcept {
  std::uint32_t reg = 0xFFFFFFFFu;
  std::uint8_t stretch[255];
  unsigned stretch_byte = 256;
  walk_coded(
      coded, n,
      [&](const std::uint8_t* data, std::size_t count) { reg = bz2_crc_update(reg, data, count); },
      [&](std::uint8_t c, unsigned length) {
        if (length == 255) {
          reg = bz2_crc_after_full_run(reg, c);
          return;
        }
        if (stretch_byte != c) {
          std::memset(stretch, c, sizeof stretch);
          stretch_byte = c;
        }
        reg = bz2_crc_update(reg, stretch, length);
      });
  return ~reg;
}

// Stages 2 to 4 of the coded block turned[0 .. n-1] (turned may be
// rearranged), whose bytes in use are in_use and whose input has the block
// CRC crc.
bool encode_runs(std::uint8_t* turned, std::size_t n, const bool* in_use, std::uint32_t crc,
                 byte_buffer* output, bz2_single_block* block, unsigned level) noexcept {
  // The block from its least rotation on: turned[p] is block[(p + r) mod n].
  const std::size_t r = least_rotation(turned, n);
  std::rotate(turned, turned + r, turned + n);

  pod_buffer<std::uint32_t> suffixes;
  if (!suffixes.resize(n + 1)) return false;
  const auto block_size = static_cast<std::uint32_t>(n);
  byte_buffer arena;
  const auto arena_bytes =
      static_cast<std::size_t>(induced_sort_arena_bytes<std::uint32_t>(block_size));
  if (!arena.resize(arena_bytes) ||
      !induced_sort<std::uint32_t>(suffixes.data(), turned, block_size, arena.data(),
                                   arena_bytes)) {
    return false;
  }
  // Not a Lyndon word: the block is one string repeated (a missed least
  // rotation would show here too, and leave the block to libbz2 as well).
  if (suffixes[1] != 0) return false;

  // The last byte of each rotation, in rotation order, into the sort's work
  // space, free again; rotation 0 of the block starts at n - r of turned.
  std::uint8_t* const bwt = arena.data();
  std::uint32_t origin = 0;
  {
    const std::uint8_t* text = turned;
    const std::size_t first = r == 0 ? 0 : n - r;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t p = suffixes[k + 1];
      if (p == first) origin = static_cast<std::uint32_t>(k);
      bwt[k] = text[p == 0 ? n - 1 : p - 1];
    }
  }

  pod_buffer<std::uint16_t> symbols;
  if (!symbols.resize(n + 1)) return false;
  std::uint32_t frequency[kBz2MaxAlphabet];
  unsigned alphabet = 0;
  const std::size_t count = move_to_front(bwt, n, in_use, symbols.data(), frequency, &alphabet);

  const std::size_t groups = (count + kBz2GroupSize - 1) / kBz2GroupSize;
  byte_buffer selectors;
  if (!selectors.resize(groups)) return false;
  bz2_tables tables;
  choose_bz2_tables(symbols.data(), count, frequency, alphabet, &tables, selectors.data());

  // At most: header, map, selectors in unary, tables' deltas, 17 bits per
  // symbol, trailer.
  const std::size_t bound = 4 + 10 + 34 + groups + kBz2MaxTables * (kBz2MaxAlphabet * 35 + 5) / 8 +
                            (count * kBz2MaxCodeLength + 7) / 8 + 16;
  bz2_bit_writer bits(std::move(*output));
  if (!bits.reserve(bound)) return false;
  // Within the room reserved no put fails; ok keeps the contract anyway.
  bool ok = true;
  const auto put = [&](std::uint32_t value, unsigned bit_count) noexcept {
    ok = bits.put(value, bit_count) && ok;
  };
  put('B', 8);
  put('Z', 8);
  put('h', 8);
  put('0' + level, 8);
  put(static_cast<std::uint32_t>(kBz2BlockMagic >> 24), 24);
  put(static_cast<std::uint32_t>(kBz2BlockMagic & 0xFFFFFF), 24);
  put(crc, 32);
  put(0, 1);  // not randomised
  put(origin, 24);

  bool used16[16] = {};
  for (unsigned b = 0; b < 256; ++b) used16[b / 16] |= in_use[b];
  for (unsigned i = 0; i < 16; ++i) put(used16[i] ? 1 : 0, 1);
  for (unsigned i = 0; i < 16; ++i) {
    if (!used16[i]) continue;
    for (unsigned j = 0; j < 16; ++j) put(in_use[i * 16 + j] ? 1 : 0, 1);
  }

  put(tables.count, 3);
  put(static_cast<std::uint32_t>(groups), 15);
  {
    std::uint8_t order[kBz2MaxTables];
    for (unsigned t = 0; t < kBz2MaxTables; ++t) order[t] = static_cast<std::uint8_t>(t);
    for (std::size_t g = 0; g < groups; ++g) {
      const unsigned j = bring_to_front(order, selectors[g]);
      for (unsigned k = 0; k < j; ++k) put(1, 1);
      put(0, 1);
    }
  }
  for (unsigned t = 0; t < tables.count; ++t) {
    unsigned current = tables.length[t][0];
    put(current, 5);
    for (unsigned s = 0; s < alphabet; ++s) {
      for (; current < tables.length[t][s]; ++current) put(2, 2);
      for (; current > tables.length[t][s]; --current) put(3, 2);
      put(0, 1);
    }
  }
  for (std::size_t g = 0, at = 0; g < groups; ++g) {
    const std::uint8_t* length = tables.length[selectors[g]];
    const std::uint32_t* code = tables.code[selectors[g]];
    const std::size_t end = count - at < kBz2GroupSize ? count : at + kBz2GroupSize;
    for (; at < end; ++at) put(code[symbols[at]], length[symbols[at]]);
  }
  const std::uint64_t block_end = bits.bit_count();

  // A one-block stream's combined CRC is the block's.
  put(static_cast<std::uint32_t>(kBz2EndMagic >> 24), 24);
  put(static_cast<std::uint32_t>(kBz2EndMagic & 0xFFFFFF), 24);
  put(crc, 32);
  if (!ok || !bits.pad_to_byte()) return false;
  *output = bits.release();
  *block = bz2_single_block{block_end, crc};
  return true;
}

}  // namespace

bool encode_bz2_block(const std::uint8_t* input, std::size_t size, byte_buffer* output,
                      bz2_single_block* block, unsigned level) noexcept {
  if (size == 0 || level < 1 || level > 9) return false;
  const std::size_t limit = bz2_block_limit(level);
  // Runs code at most 5 bytes for every 4 (a run of four), and the block
  // stops a few bytes past the limit.
  const std::size_t most = limit + 8;
  const std::size_t room = size < most ? size + size / 4 + 8 : most;
  byte_buffer turned;
  if (!turned.resize(room)) return false;
  bool in_use[256] = {};
  std::uint32_t crc = 0;
  const std::size_t n = code_runs(input, size, limit, turned.data(), in_use, &crc);
  if (n == 0) return false;
  return encode_runs(turned.data(), n, in_use, crc, output, block, level);
}

bool encode_bz2_coded_block(const std::uint8_t* coded, std::size_t n, byte_buffer* output,
                            bz2_single_block* block, unsigned level) noexcept {
  if (n == 0 || level < 1 || level > 9 || n >= bz2_block_room(level)) return false;
  byte_buffer turned;
  if (!turned.append(coded, n)) return false;
  bool in_use[256] = {};
  for (std::size_t j = 0; j < n; ++j) in_use[coded[j]] = true;
  return encode_runs(turned.data(), n, in_use, coded_block_crc(coded, n), output, block, level);
}

bool expand_bz2_runs(const std::uint8_t* coded, std::size_t n, byte_buffer* input) noexcept {
  bool ok = true;
  walk_coded(
      coded, n,
      [&](const std::uint8_t* data, std::size_t count) { ok = ok && input->append(data, count); },
      [&](std::uint8_t c, unsigned length) {
        const std::size_t at = input->size();
        ok = ok && input->resize(at + length);
        if (ok) std::memset(input->data() + at, c, length);
      });
  return ok;
}

}  // namespace packdiff
