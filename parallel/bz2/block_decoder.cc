// Decoding a bzip2 block: the coder's stages undone in reverse order.
//
//  1. The bits: block magic, CRC, the randomised flag, the place of the
//     block's rotation among its sorted rotations (the origin), the map of
//     bytes in use, the table choices (move-to-front coded in unary), each
//     table's code lengths as deltas, then the symbols.  Symbols are
//     decoded through a table of the next kFastBits bits, longer codes by
//     their canonical first code per length.
//  2. Move-to-front undone, with the zero runs (bijective base 2, digits
//     RUNA and RUNB) written as one store of 16 bytes, or one memset where
//     longer.  The list holds the bytes themselves, its first 8 places in a
//     register.  The symbols are read group by group, two codes a refill.
//  3. The inverse Burrows-Wheeler transform.  Each step of it is one load
//     that depends on the one before: for a block larger than the cache it
//     waits on memory at every byte.  So several walks run at once, so that
//     their loads overlap (forward_[j] = next row << 8 | its last byte).
//     In a block of some size, the walk from the origin is cut at rows
//     spread over the block, kWalks segments are walked at a time, and the
//     segments are put in order by the rows they end at; where the rows do
//     not form one cycle, two walks over the halves: one forward from the
//     origin, one backward from the end (backward_[i] = the row of the
//     rotation one byte earlier << 8 | last byte of row i).  Where the rows
//     form cycles whose length divides the block's, the two halves meet and
//     the bytes are those of one walk of block-size steps, which is what
//     libbz2 delivers; the meeting is checked, and a block where they do
//     not meet is refused.
//  4. The runs: four equal bytes and a count byte become a memset.  The
//     CRC is taken over the bytes, 8 at a time, and a run of 255 in one
//     step (bz2_crc.h).
//
// What libbz2 rejects is rejected here too (a bad magic, 0 bytes in use,
// fewer than 2 or more than 6 tables, no table choice or one naming no
// table, a code length outside 1 .. 20, more choices used than given, more
// bytes than the block size allows, an origin outside the block, a CRC that
// differs); a few shapes that libbz2 accepts but its coder never writes are
// refused as well, since then libbz2's own answer is asked for.
//
// Cost: linear in the block; work space per block byte: a byte, a 4-byte
// word and two bytes (the segments' output), or a second word instead of
// those two bytes where the two-way walk is taken.
#include "parallel/bz2/block_decoder.h"

#include <bit>
#include <cstring>

#include "parallel/bz2/bit_writer.h"
#include "parallel/bz2/block_crc.h"

namespace packdiff {
namespace {

constexpr unsigned kMaxAlphabet = 258;
constexpr unsigned kMaxTables = 6;
constexpr unsigned kGroupSize = 50;
constexpr unsigned kMaxCodeLength = 20;
constexpr unsigned kFastBits = 10;
constexpr std::size_t kRunStore = 16;  // a run this short is written by one store

// The eight bytes from byte on as one big-endian word, bytes past size read
// as zero.
inline std::uint64_t load_bits(const std::uint8_t* data, std::size_t size,
                               std::uint64_t byte) noexcept {
  std::uint64_t w;
  if (byte + 8 <= size) {
    std::memcpy(&w, data + byte, 8);
    return __builtin_bswap64(w);
  }
  w = 0;
  for (unsigned i = 0; i < 8; ++i) w = (w << 8) | (byte + i < size ? data[byte + i] : 0u);
  return w;
}

// Bits read from a byte string, most significant first; bits past its end
// read as zero, and overran() tells whether any were used.
class bit_cursor {
 public:
  bit_cursor(const std::uint8_t* data, std::size_t size, std::uint64_t bit) noexcept
      : data_(data), size_(size), pos_(bit) {}
  // At least 57 bits from the cursor on, left aligned.
  std::uint64_t peek() const noexcept { return load_bits(data_, size_, pos_ >> 3) << (pos_ & 7); }
  void skip(unsigned count) noexcept { pos_ += count; }
  // The next count bits (1 .. 32).
  std::uint32_t take(unsigned count) noexcept {
    const auto value = static_cast<std::uint32_t>(peek() >> (64 - count));
    pos_ += count;
    return value;
  }
  bool overran() const noexcept { return pos_ > std::uint64_t{size_} * 8; }
  std::uint64_t position() const noexcept { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_;
};

// The same bits for the symbol loop, held in a register: a refill before
// each symbol keeps at least 56 bits in it, so that a code's bits are one
// shift away instead of a load, whose address hangs on the code before.
class bit_buffer {
 public:
  bit_buffer(const std::uint8_t* data, std::size_t size, std::uint64_t bit) noexcept
      : data_(data), size_(size), next_(static_cast<std::size_t>(bit >> 3)) {
    refill();
    skip(static_cast<unsigned>(bit & 7));
  }
  void refill() noexcept {
    const std::uint64_t w = load_bits(data_, size_, next_);
    // Whole bytes are taken, as many as fit behind the bits held.
    buffer_ |= w >> held_;
    next_ += (63 - held_) >> 3;
    held_ |= 56;
  }
  // At least 56 bits from the cursor on, left aligned (after refill()).
  std::uint64_t peek() const noexcept { return buffer_; }
  void skip(unsigned count) noexcept {
    buffer_ <<= count;
    held_ -= count;
  }
  std::uint64_t position() const noexcept { return std::uint64_t{next_} * 8 - held_; }
  bool overran() const noexcept { return position() > std::uint64_t{size_} * 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_;  // the next byte to take in
  std::uint64_t buffer_ = 0;
  unsigned held_ = 0;
};

// One Huffman table, canonical as the coder assigns it: codes in order of
// length, within a length in order of symbol.
struct huffman_decoder {
  // Codes of at most kFastBits bits: symbol << 5 | length at every index
  // the code begins; 0 where a longer code begins.
  std::uint16_t fast[1u << kFastBits];
  // Longer codes: of length n, the first code, how many there are and where
  // their symbols start in sorted.
  std::uint32_t first[kMaxCodeLength + 1];
  std::uint32_t count[kMaxCodeLength + 1];
  std::uint32_t start[kMaxCodeLength + 1];
  std::uint16_t sorted[kMaxAlphabet];
  unsigned max_length;

  // False when the lengths make no prefix code (more codes than fit).  A
  // code with room left over is taken: its codes are read as libbz2 reads
  // them, and the bits no code begins with are refused (libbz2 fails there).
  bool build(const std::uint8_t* length, unsigned alphabet) noexcept {
    std::uint32_t kraft = 0;  // in units of 2^-kMaxCodeLength
    std::memset(count, 0, sizeof count);
    max_length = 0;
    for (unsigned s = 0; s < alphabet; ++s) {
      ++count[length[s]];
      kraft += std::uint32_t{1} << (kMaxCodeLength - length[s]);
      if (length[s] > max_length) max_length = length[s];
    }
    if (kraft > (std::uint32_t{1} << kMaxCodeLength)) return false;
    std::uint32_t code = 0, at = 0;
    for (unsigned n = 1; n <= kMaxCodeLength; ++n) {
      first[n] = code;
      start[n] = at;
      code = (code + count[n]) << 1;
      at += count[n];
    }
    std::uint32_t next[kMaxCodeLength + 1];
    std::memcpy(next, start, sizeof next);
    for (unsigned s = 0; s < alphabet; ++s)
      sorted[next[length[s]]++] = static_cast<std::uint16_t>(s);
    std::memset(fast, 0, sizeof fast);
    for (unsigned n = 1; n <= kFastBits && n <= max_length; ++n) {
      for (std::uint32_t k = 0; k < count[n]; ++k) {
        const std::uint32_t c = first[n] + k;
        const auto entry = static_cast<std::uint16_t>(unsigned{sorted[start[n] + k]} << 5 | n);
        const std::uint32_t from = c << (kFastBits - n);
        const std::uint32_t span = std::uint32_t{1} << (kFastBits - n);
        if (span >= 4) {
          // Four entries a store: a short code fills hundreds of them.
          const std::uint64_t four = entry * 0x0001000100010001ull;
          for (std::uint32_t i = 0; i < span; i += 4) std::memcpy(fast + from + i, &four, 8);
        } else {
          for (std::uint32_t i = 0; i < span; ++i) fast[from + i] = entry;
        }
      }
    }
    return true;
  }

  // The symbol at the cursor, the cursor moved past its code; kNoSymbol
  // where no code begins.
  static constexpr unsigned kNoSymbol = 0xFFFF;
  template <typename Bits>
  unsigned decode(Bits* bits) const noexcept {
    const std::uint64_t window = bits->peek();
    const unsigned entry = fast[window >> (64 - kFastBits)];
    if (entry != 0) {
      bits->skip(entry & 31);
      return entry >> 5;
    }
    // Where the fast table misses, a code longer than kFastBits begins, or
    // none.
    for (unsigned n = kFastBits + 1; n <= max_length; ++n) {
      const auto code = static_cast<std::uint32_t>(window >> (64 - n));
      if (code - first[n] < count[n]) {
        bits->skip(n);
        return sorted[start[n] + code - first[n]];
      }
    }
    return kNoSymbol;
  }
};

// Moves order[j] to the front, the entries before it one place back.  The
// smallest indices, the commonest, move in a register, without a call
// (order holds at least 8 entries).
inline std::uint8_t to_front(std::uint8_t* order, unsigned j) noexcept {
  const std::uint8_t value = order[j];
  if (std::endian::native == std::endian::little && j < 8) {
    std::uint64_t word;
    std::memcpy(&word, order, 8);
    // Bytes 0 .. j take the shifted word, the ones after it stay.
    const std::uint64_t moved = j == 7 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * j + 8)) - 1;
    word = ((word << 8 | value) & moved) | (word & ~moved);
    std::memcpy(order, &word, 8);
    return value;
  }
  std::memmove(order + 1, order, j);
  order[0] = value;
  return value;
}

// The move-to-front list of the block's bytes, kept as the bytes
// themselves.  Its first 8 places are in a register (byte 0 of front_ the
// first), so that the commonest moves, of small indices, wait on no store;
// the 16 places after them move as two words, the rest by memmove.
class move_to_front {
 public:
  move_to_front(const std::uint8_t* bytes, unsigned count) noexcept {
    std::uint8_t all[256] = {};
    std::memcpy(all, bytes, count);
    front_ = 0;
    for (unsigned i = 8; i-- > 0;) front_ = front_ << 8 | all[i];
    std::memcpy(rest_, all + 8, 248);
  }
  std::uint8_t front() const noexcept { return static_cast<std::uint8_t>(front_); }
  // The byte at place j (1 .. 255), moved to the front.
  std::uint8_t take(unsigned j) noexcept {
    if (j < 8) {
      const auto value = static_cast<std::uint8_t>(front_ >> (8 * j));
      // Places 0 .. j take the shifted word, the ones after it stay.
      const std::uint64_t moved = ~std::uint64_t{0} >> (56 - 8 * j);
      front_ = ((front_ << 8 | value) & moved) | (front_ & ~moved);
      return value;
    }
    const unsigned k = j - 8;  // its place in rest_
    const std::uint8_t value = rest_[k];
    const auto last = static_cast<std::uint8_t>(front_ >> 56);
    if (std::endian::native == std::endian::little && k < 16) {
      std::uint64_t lo, hi;
      std::memcpy(&lo, rest_, 8);
      std::memcpy(&hi, rest_ + 8, 8);
      // Places 0 .. k of the 16 take the shifted pair, the ones after stay.
      const std::uint64_t lo_moved = k >= 7 ? ~std::uint64_t{0} : ~std::uint64_t{0} >> (56 - 8 * k);
      const std::uint64_t hi_moved = k < 8     ? 0
                                     : k == 15 ? ~std::uint64_t{0}
                                               : ~std::uint64_t{0} >> (56 - 8 * (k - 8));
      const std::uint64_t lo_shifted = lo << 8 | last;
      const std::uint64_t hi_shifted = hi << 8 | lo >> 56;
      lo = (lo_shifted & lo_moved) | (lo & ~lo_moved);
      hi = (hi_shifted & hi_moved) | (hi & ~hi_moved);
      std::memcpy(rest_, &lo, 8);
      std::memcpy(rest_ + 8, &hi, 8);
    } else {
      std::memmove(rest_ + 1, rest_, k);
      rest_[0] = last;
    }
    front_ = front_ << 8 | value;
    return value;
  }

 private:
  std::uint64_t front_;
  std::uint8_t rest_[248];
};

}  // namespace

// Stages 1 and 2 into block_, count_ and origin_.
bool bz2_block_decoder::read_block(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                                   unsigned level) noexcept {
  bit_cursor bits(data, size, bit);
  const std::uint64_t magic = std::uint64_t{bits.take(24)} << 24 | bits.take(24);
  if (magic != kBz2BlockMagic) return false;
  stored_crc_ = bits.take(32);
  if (bits.take(1) != 0) return false;  // randomised: libbz2's coder never writes one
  origin_ = bits.take(24);

  std::uint8_t byte_of[256];
  unsigned in_use = 0;
  const std::uint32_t ranges = bits.take(16);
  for (unsigned i = 0; i < 16; ++i) {
    if (((ranges >> (15 - i)) & 1) == 0) continue;
    const std::uint32_t used = bits.take(16);
    for (unsigned j = 0; j < 16; ++j) {
      if ((used >> (15 - j)) & 1) byte_of[in_use++] = static_cast<std::uint8_t>(i * 16 + j);
    }
  }
  if (in_use == 0) return false;
  const unsigned alphabet = in_use + 2;

  const unsigned tables = bits.take(3);
  if (tables < 2 || tables > kMaxTables) return false;
  const unsigned choices = bits.take(15);
  if (choices == 0 || choices > kBz2MaxSelectors) return false;
  std::uint8_t selector[kBz2MaxSelectors];
  {
    std::uint8_t order[8] = {0, 1, 2, 3, 4, 5};  // to_front() reads 8
    for (unsigned g = 0; g < choices; ++g) {
      unsigned j = 0;
      while (bits.take(1) != 0) {
        if (++j >= tables) return false;
      }
      selector[g] = to_front(order, j);
    }
  }
  huffman_decoder decoders[kMaxTables];
  bool usable[kMaxTables] = {};
  bool chosen[kMaxTables] = {};
  for (unsigned g = 0; g < choices; ++g) chosen[selector[g]] = true;
  for (unsigned t = 0; t < tables; ++t) {
    std::uint8_t length[kMaxAlphabet];
    unsigned current = bits.take(5);
    for (unsigned s = 0; s < alphabet; ++s) {
      for (;;) {
        if (current < 1 || current > kMaxCodeLength) return false;
        if (bits.take(1) == 0) break;
        current = bits.take(1) == 0 ? current + 1 : current - 1;
      }
      length[s] = static_cast<std::uint8_t>(current);
    }
    // A table no group chooses may hold any lengths: libbz2 never reads it,
    // and it is not built (a block of a few bytes chooses one of its two).
    usable[t] = chosen[t] && decoders[t].build(length, alphabet);
  }
  if (bits.overran()) return false;

  const std::size_t most = std::size_t{level} * 100000;
  // The padding takes the 16-byte store of a short run at the block's end.
  if (!block_.resize(most + kRunStore)) return false;
  std::uint8_t* const block = block_.data();
  std::uint32_t count[256] = {};  // local: the block's stores may not alias it
  move_to_front order(byte_of, in_use);
  const unsigned end_symbol = alphabet - 1;
  std::size_t n = 0;
  std::size_t run = 0;     // zeros of the run being read
  std::size_t weight = 1;  // the next digit's weight
  bit_buffer symbols(data, size, bits.position());
  // One symbol: a digit of a zero run, or a byte's index (which first ends
  // the run before it), or the end.  1 to go on, 0 at the end, -1 to refuse.
  const auto take = [&](const huffman_decoder& decoder) noexcept -> int {
    const unsigned symbol = decoder.decode(&symbols);
    if (symbol <= 1) {
      run += weight << symbol;
      weight <<= 1;
      return run > most ? -1 : 1;
    }
    // The run before it, if any, is written: a short one by one store of
    // 16 bytes, a run of none the same store, overwritten by the next byte.
    const std::uint8_t b = order.front();
    if (run <= kRunStore) {
      const std::uint64_t same = b * 0x0101010101010101ull;
      std::memcpy(block + n, &same, 8);
      std::memcpy(block + n + 8, &same, 8);
    } else {
      if (run > most - n) return -1;
      std::memset(block + n, b, run);
    }
    count[b] += static_cast<std::uint32_t>(run);
    n += run;
    run = 0;
    weight = 1;
    if (symbol >= end_symbol) return symbol == end_symbol && n <= most ? 0 : -1;
    if (n >= most) return -1;
    const std::uint8_t c = order.take(symbol - 1);
    block[n++] = c;
    ++count[c];
    return 1;
  };
  // The symbols group by group, each group of kGroupSize through its own
  // table; a refill keeps 56 bits, enough for two codes.
  for (unsigned group = 0;; ++group) {
    if (group == choices || !usable[selector[group]]) return false;
    // The cursor reads zeros past the data; a long enough stretch of them
    // would decode forever within the choices' bound, so stop early.
    if (symbols.overran()) return false;
    const huffman_decoder& decoder = decoders[selector[group]];
    int going = 1;
    for (unsigned k = 0; k < kGroupSize && going > 0; k += 2) {
      symbols.refill();
      going = take(decoder);
      if (going > 0) going = take(decoder);
    }
    if (going < 0) return false;
    if (going == 0) break;
  }
  if (symbols.overran() || origin_ >= n) return false;
  std::memcpy(count_, count, sizeof count_);
  block_size_ = n;
  end_bit_ = symbols.position();
  return true;
}

// Stage 3: block_ from the move-to-front output to the block itself.
bool bz2_block_decoder::invert_transform() noexcept {
  const std::size_t n = block_size_;
  if (!forward_.resize(n)) return false;
  std::uint32_t* const forward = forward_.data();
  const std::uint8_t* const block = block_.data();
  std::uint32_t next[256];
  std::uint32_t sum = 0;
  for (unsigned b = 0; b < 256; ++b) {
    next[b] = sum;
    sum += count_[b];
  }
  // A run of one byte (the move-to-front output has many) is taken whole,
  // so that its rows do not wait on one another's count.
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = block[i];
    std::uint32_t row = next[b];
    std::size_t j = i;
    do {
      forward[row++] = static_cast<std::uint32_t>(j) << 8 | b;
    } while (++j < n && block[j] == b);
    next[b] = row;
    i = j;
  }
  return (n >= kSegmentedBlock && walk_segments()) || walk_two_ways();
}

// The walk from the origin cut at marked rows: the origin and rows spread
// evenly over the block.  A segment runs from its marked row to the next
// marked row it meets, and kWalks of them are walked at once, in step, each
// step of one independent of the others', so that their loads overlap.  The
// mark is the top bit of the row's forward_ word (a row takes 20 bits), so
// that the step that loads a word also sees whether its row starts another
// segment.  Each walk writes its segments one after the other into its own
// part of walked_; then the segments are put in order, following from the
// origin's the marked row each one ended at.  Where that chain is not one
// walk of n steps (rows in more than one cycle), or a walk outgrows its
// part, false, with forward_ as it was: walk_two_ways() decides.
bool bz2_block_decoder::walk_segments() noexcept {
  constexpr std::uint32_t kMark = std::uint32_t{1} << 31;
  const std::size_t n = block_size_;
  const std::size_t segments =
      n / kSegmentLength < kMaxSegments ? n / kSegmentLength : kMaxSegments;
  const std::size_t part = 2 * (n / kWalks) + kSegmentLength;
  backward_ = pod_buffer<std::uint32_t>();  // at most one of the two walks' buffers is held
  if (segments < kWalks || !walked_.resize(part * kWalks) || !segments_.resize(segments)) {
    return false;
  }
  std::uint32_t* const forward = forward_.data();
  // Segment 0 starts at the origin; a row that falls on a marked one is
  // left out.
  segment* const seg = segments_.data();
  std::size_t count = 0;
  for (std::size_t j = 0; j < segments; ++j) {
    const auto row = static_cast<std::uint32_t>(j == 0 ? origin_ : j * n / segments);
    if ((forward[row] & kMark) != 0) continue;
    forward[row] |= kMark;
    seg[count++] = {row, 0, 0, 0};
  }
  const auto unmark = [&] {
    for (std::size_t j = 0; j < count; ++j) forward[seg[j].row] &= ~kMark;
  };
  if (count < kWalks) {
    unmark();
    return false;
  }
  std::uint8_t* const walked = walked_.data();
  std::uint32_t row[kWalks];
  std::size_t at[kWalks];     // where the walk writes next, in walked_
  std::size_t which[kWalks];  // its segment
  std::size_t taken = 0;
  // A walk starts its next segment: the marked row's byte, and on.
  const auto start = [&](unsigned w) {
    segment& s = seg[taken];
    s.at = static_cast<std::uint32_t>(at[w]);
    which[w] = taken++;
    const std::uint32_t v = forward[s.row];
    walked[at[w]++] = static_cast<std::uint8_t>(v);
    row[w] = (v & ~kMark) >> 8;
  };
  const auto end = [&](unsigned w) {
    segment& s = seg[which[w]];
    s.length = static_cast<std::uint32_t>(at[w]) - s.at;
    s.next = row[w];
  };
  for (unsigned w = 0; w < kWalks; ++w) {
    at[w] = w * part;
    start(w);
  }
  // All walks in step while each has a segment to take; then each finishes
  // its last one alone.
  bool full = false;
  while (taken < count && !full) {
    std::size_t room = SIZE_MAX;
    for (unsigned w = 0; w < kWalks; ++w) {
      const std::size_t left = (w + 1) * part - at[w];
      room = left < room ? left : room;
    }
    std::size_t r = 0;
    for (; r + 1 < room; ++r) {
      std::uint32_t v[kWalks];
      std::uint32_t any = 0;
#pragma GCC unroll 16
      for (unsigned w = 0; w < kWalks; ++w) {
        v[w] = forward[row[w]];
        any |= v[w];
      }
      if ((any & kMark) != 0) break;
#pragma GCC unroll 16
      for (unsigned w = 0; w < kWalks; ++w) {
        walked[at[w] + r] = static_cast<std::uint8_t>(v[w]);
        row[w] = v[w] >> 8;
      }
    }
    for (unsigned w = 0; w < kWalks; ++w) at[w] += r;
    if (r + 1 >= room) {
      full = true;
      break;
    }
    // The walks whose row is marked take their next segment; the others
    // make the step.
    for (unsigned w = 0; w < kWalks && taken < count; ++w) {
      const std::uint32_t v = forward[row[w]];
      if ((v & kMark) != 0) {
        end(w);
        start(w);
      } else {
        walked[at[w]++] = static_cast<std::uint8_t>(v);
        row[w] = v >> 8;
      }
    }
  }
  for (unsigned w = 0; w < kWalks && !full; ++w) {
    const std::size_t limit = (w + 1) * part;
    for (;;) {
      const std::uint32_t v = forward[row[w]];
      if ((v & kMark) != 0) break;
      if (at[w] == limit) {
        full = true;
        break;
      }
      walked[at[w]++] = static_cast<std::uint8_t>(v);
      row[w] = v >> 8;
    }
    end(w);
  }
  unmark();
  if (full) return false;
  // The chain from the origin's segment, each segment found by the row it
  // starts at (they were made in increasing order of row but for the
  // origin's).
  std::uint8_t* const block = block_.data();
  std::size_t filled = 0;
  std::size_t j = 0;
  for (std::size_t steps = 0; steps < count; ++steps) {
    const segment& s = seg[j];
    if (s.length > n - filled) return false;
    std::memcpy(block + filled, walked + s.at, s.length);
    filled += s.length;
    if (s.next == origin_) return filled == n;
    std::size_t lo = 1, hi = count;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (seg[mid].row < s.next) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == count || seg[lo].row != s.next) return false;
    j = lo;
  }
  return false;
}

// Two walks at once over the halves of the block, one forward from the
// origin, one backward from its end; see the top of the file.
bool bz2_block_decoder::walk_two_ways() noexcept {
  const std::size_t n = block_size_;
  walked_ = byte_buffer();
  if (!backward_.resize(n)) return false;
  const std::uint32_t* const forward = forward_.data();
  std::uint32_t* const backward = backward_.data();
  std::uint8_t* const block = block_.data();
  for (std::size_t row = 0; row < n; ++row) {
    const std::uint32_t v = forward[row];
    backward[v >> 8] = static_cast<std::uint32_t>(row) << 8 | (v & 0xFF);
  }
  // The forward walk writes block[0 .. half-1], the backward one
  // block[half .. n-1], each its own half of a buffer no longer read.
  const std::size_t half = n / 2;
  std::uint32_t ahead = forward[origin_];
  std::uint32_t behind = origin_;
  std::size_t k = 0;
  for (; k < half; ++k) {
    const std::uint32_t back = backward[behind];
    block[k] = static_cast<std::uint8_t>(ahead);
    block[n - 1 - k] = static_cast<std::uint8_t>(back);
    ahead = forward[ahead >> 8];
    behind = back >> 8;
  }
  if (n - half > half) {
    // Odd: the middle byte comes from behind, whose row the forward walk
    // must have reached.
    block[half] = static_cast<std::uint8_t>(backward[behind]);
    return (ahead >> 8) == behind;
  }
  // Even: the forward walk's next row is the one the backward walk used
  // last, the row whose earlier neighbour behind is.
  return (backward[ahead >> 8] >> 8) == behind;
}

namespace {

// The first i from `from` on with block[i .. i+3] equal, or n where there is
// none.  Eight bytes are looked at a time: the bytes equal to the next one
// show as zero bytes of w ^ (w >> 8), and four equal bytes as three zero
// bytes in a row.
inline std::size_t next_run(const std::uint8_t* block, std::size_t i, std::size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    for (; i + 8 <= n; i += 5) {
      std::uint64_t w;
      std::memcpy(&w, block + i, 8);
      const std::uint64_t e = w ^ (w >> 8);                          // byte k: b[k] ^ b[k+1], k < 7
      const std::uint64_t z = ~(((e & kLow7) + kLow7) | e | kLow7);  // 0x80 where e is 0
      const std::uint64_t m = z & (z >> 8) & (z >> 16) & 0xFFFFFFFFFFull;  // starts 0 .. 4
      if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m) >> 3);
    }
  }
  for (; i + 3 < n; ++i) {
    const std::uint8_t c = block[i];
    if (block[i + 1] == c && block[i + 2] == c && block[i + 3] == c) return i;
  }
  return n;
}

// Follows the runs of block[0 .. n-1]: literal(from, count) for bytes that
// stand for themselves, run(byte, length) for four equal bytes and the
// count byte after them.  The first four equal bytes after the last count
// byte start a run (a count byte never counts towards one).  False when the
// block ends inside a run's four bytes and its count.
template <typename Literal, typename Run>
bool walk_runs(const std::uint8_t* block, std::size_t n, Literal literal, Run run) noexcept {
  std::size_t from = 0;  // the literal bytes not yet handed on start here
  for (;;) {
    const std::size_t i = next_run(block, from, n);
    if (i == n) break;
    if (i + 4 >= n) return false;  // libbz2's coder always writes the count
    if (i > from) literal(block + from, i - from);
    run(block[i], std::size_t{4} + block[i + 4]);
    from = i + 5;
  }
  if (n > from) literal(block + from, n - from);
  return true;
}

}  // namespace

// Stage 4, first pass: the size of the expanded block.
bool bz2_block_decoder::measure_runs() noexcept {
  std::size_t total = 0;
  if (!walk_runs(
          block_.data(), block_size_,
          [&](const std::uint8_t*, std::size_t count) { total += count; },
          [&](std::uint8_t, std::size_t length) { total += length; })) {
    return false;
  }
  expanded_size_ = total;
  return true;
}

// Stage 4: the block's runs expanded into to, and its CRC checked.
bool bz2_block_decoder::expand_into(std::uint8_t* to) noexcept {
  const std::uint8_t* unfed = to;  // bytes from here on are not in crc yet
  std::uint32_t crc = 0xFFFFFFFFu;
  // Bytes are fed while they are still in the cache.
  constexpr std::size_t kFeedSpan = std::size_t{32} << 10;
  walk_runs(
      block_.data(), block_size_,
      [&](const std::uint8_t* from, std::size_t count) {
        std::memcpy(to, from, count);
        to += count;
        if (static_cast<std::size_t>(to - unfed) >= kFeedSpan) {
          crc = bz2_crc_update(crc, unfed, static_cast<std::size_t>(to - unfed));
          unfed = to;
        }
      },
      [&](std::uint8_t c, std::size_t length) {
        std::memset(to, c, length);
        if (length == 255) {
          crc = bz2_crc_after_full_run(
              bz2_crc_update(crc, unfed, static_cast<std::size_t>(to - unfed)), c);
          unfed = to + length;
        }
        to += length;
      });
  crc = ~bz2_crc_update(crc, unfed, static_cast<std::size_t>(to - unfed));
  return crc == stored_crc_;
}

// Stage 4 in pieces: the walk of walk_runs, one stretch of literal bytes
// and the run that ends it at a time, stopped wherever the room ends.
std::size_t bz2_block_decoder::expand_some(std::uint8_t* to, std::size_t room) noexcept {
  if (whole_ != nullptr) {
    const std::size_t step = room < expanded_left() ? room : expanded_left();
    std::memcpy(to, whole_ + expanded_, step);
    expanded_ += step;
    return step;
  }
  const std::uint8_t* const block = block_.data();
  const std::size_t n = block_size_;
  std::size_t put = 0;
  // The CRC is fed over the bytes written, in stretches as long as they
  // come, but for a whole run of 255, which is one step of it.
  const bool crc = !crc_checked_;
  std::size_t unfed = 0;
  while (put < room) {
    if (literal_left_ > 0) {
      const std::size_t step = literal_left_ < room - put ? literal_left_ : room - put;
      std::memcpy(to + put, block + literal_at_, step);
      literal_at_ += step;
      literal_left_ -= step;
      put += step;
    } else if (run_left_ > 0) {
      const std::size_t step = run_left_ < room - put ? run_left_ : room - put;
      std::memset(to + put, run_byte_, step);
      if (crc && step == 255) {
        piece_crc_ = bz2_crc_update(piece_crc_, to + unfed, put - unfed);
        piece_crc_ = bz2_crc_after_full_run(piece_crc_, run_byte_);
        unfed = put + step;
      }
      run_left_ -= step;
      put += step;
    } else if (scan_ < n) {
      // The next stretch starts where the last run's count byte ended, as
      // walk_runs goes (prepare checked that no run is left open).
      const std::size_t from = scan_;
      const std::size_t i = next_run(block, from, n);
      literal_at_ = from;
      if (i < n) {
        literal_left_ = i - from;
        run_byte_ = block[i];
        run_left_ = std::size_t{4} + block[i + 4];
        scan_ = i + 5;
      } else {
        literal_left_ = n - from;
        scan_ = n;
      }
    } else {
      break;
    }
  }
  if (crc) piece_crc_ = bz2_crc_update(piece_crc_, to + unfed, put - unfed);
  expanded_ += put;
  return put;
}

bool bz2_block_decoder::check_crc() noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  walk_runs(
      block_.data(), block_size_,
      [&](const std::uint8_t* from, std::size_t count) { crc = bz2_crc_update(crc, from, count); },
      [&](std::uint8_t c, std::size_t length) {
        if (length >= 255) {
          crc = bz2_crc_after_full_run(crc, c);
          length -= 255;
        }
        std::uint8_t same[255];
        std::memset(same, c, length);
        crc = bz2_crc_update(crc, same, length);
      });
  crc_checked_ = ~crc == stored_crc_;
  return crc_checked_;
}

bool bz2_block_decoder::expand_whole() noexcept {
  // At most the two bytes per block byte that the segments take, and never
  // beside the two-way walk's second word.
  const std::size_t most = 2 * block_size_ + kWalks * kSegmentLength;
  if (expanded_size_ > most || (backward_.capacity() != 0 && block_size_ >= kSegmentedBlock) ||
      (walked_.size() < expanded_size_ && !walked_.resize(expanded_size_))) {
    return false;
  }
  crc_checked_ = expand_into(walked_.data());
  whole_ = walked_.data();
  return true;
}

bool bz2_block_decoder::prepare(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                                unsigned level) noexcept {
  expanded_size_ = 0;
  scan_ = literal_at_ = literal_left_ = run_left_ = expanded_ = 0;
  piece_crc_ = 0xFFFFFFFFu;
  crc_checked_ = false;
  whole_ = nullptr;
  return level >= 1 && level <= 9 && read_block(data, size, bit, level) && invert_transform() &&
         measure_runs();
}

bool bz2_block_decoder::decode(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                               unsigned level, byte_buffer* out) noexcept {
  if (!prepare(data, size, bit, level)) return false;
  const std::size_t before = out->size();
  return expanded_size_ <= SIZE_MAX - before && out->resize(before + expanded_size_) &&
         expand_into(out->data() + before);
}

}  // namespace packdiff

namespace packdiff {

bool decode_bz2_stream(const std::uint8_t* data, std::size_t size, byte_buffer* out,
                       std::size_t most) noexcept {
  if (size < 4 || data[0] != 'B' || data[1] != 'Z' || data[2] != 'h' || data[3] < '1' ||
      data[3] > '9') {
    return false;
  }
  const unsigned level = data[3] - '0';
  const std::uint64_t total = std::uint64_t{size} * 8;
  bz2_block_decoder decoder;
  std::uint64_t bit = kBz2HeaderBits;
  std::uint32_t combined = 0;
  for (;;) {
    if (total - bit < kBz2MagicBits) return false;
    const std::uint64_t magic = read_bz2_bits(data, size, bit, kBz2MagicBits);
    if (magic == kBz2EndMagic) {
      if (total - bit < kBz2MagicBits + kBz2CrcBits) return false;
      return read_bz2_bits(data, size, bit + kBz2MagicBits, kBz2CrcBits) == combined;
    }
    if (!decoder.decode(data, size, bit, level, out) || out->size() > most) return false;
    combined = combine_bz2_crc(combined, decoder.stored_crc());
    bit = decoder.end_bit();
  }
}

}  // namespace packdiff
