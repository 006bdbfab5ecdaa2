// Catches the streaming bzip2 reader, with its lanes of workers, reporting success where libbz2's
// serial reader would deliver other bytes or fail: a misfound block start (a block magic inside a
// block's bits), an unverified block or end, a stream of another block size, damage, truncation,
// forged magics.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "parallel/bz2/bit_writer.h"
#include "parallel/bz2/block_scan.h"
#include "parallel/bz2/parallel_writer.h"
#include "parallel/bz2/stream_reader.h"
#include "reference/bz2_serial.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using sizes = std::vector<std::size_t>;

struct parallel_result {
  bool ok = false;
  byte_vector out;
};

// The reads through a stream reader on threads, pieces shorter than
// small_block read on the caller's thread; ok when every read and the stop
// after them are clean.
parallel_result parallel_read(const byte_vector& stream, const sizes& reads, unsigned threads,
                              std::size_t small_block = bz2_stream_reader::kSmallBlock) {
  parallel_result result;
  byte_vector backing = stream;
  backing.push_back(0);  // fmemopen takes no empty buffer
  std::FILE* in = fmemopen(backing.data(), stream.size(), "rb");
  if (in == nullptr) {
    ADD_FAILURE() << "fmemopen";
    return result;
  }
  {
    bz2_stream_reader reader(in, threads, small_block);
    result.ok = true;
    for (std::size_t size : reads) {
      byte_vector part(size);
      if (!reader.read(part.data(), size)) {
        result.ok = false;
        break;
      }
      result.out.insert(result.out.end(), part.begin(), part.end());
    }
    result.ok = result.ok && reader.stop_is_clean();
    EXPECT_EQ(result.ok, !reader.in_doubt());
  }
  std::fclose(in);
  return result;
}

// The reader's promise: success only where the serial reader succeeds with
// the same bytes.  Returns whether the parallel reader succeeded.
bool agrees_with_serial(const byte_vector& stream, const sizes& reads, unsigned threads,
                        std::size_t small_block = bz2_stream_reader::kSmallBlock) {
  const parallel_result parallel = parallel_read(stream, reads, threads, small_block);
  if (parallel.ok) {
    const bz2_serial_result serial = bz2_serial_read(stream, reads);
    EXPECT_TRUE(serial.ok);
    EXPECT_TRUE(serial.out == parallel.out);
  }
  return parallel.ok;
}

// Read sizes that cover total bytes: small control-sized reads (a record's
// 8-byte fields, a whole control record) mixed with long ones, as bspatch
// asks.
sizes bspatch_like_reads(std::size_t total, std::uint32_t seed) {
  std::mt19937 random(seed);
  sizes out;
  std::size_t left = total;
  while (left > 0) {
    const auto kind = random() % 6;
    const std::size_t pick = kind < 2 ? 8 : kind == 2 ? 24 : 1 + random() % 300000;
    const std::size_t n = pick < left ? pick : left;
    out.push_back(n);
    left -= n;
  }
  return out;
}

// Bits are numbered from the top bit of byte 0, and the highest of the count bits of value is
// written first. Writing 101 in binary at bit 6 sets bit 6, clears bit 7 and sets the top bit of
// byte 1. The stream comes in by value, so the caller's copy stays as it was; bit + count must lie
// within it.
byte_vector set_bits(byte_vector stream, std::uint64_t bit, std::uint64_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const std::uint64_t at = bit + i;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (at % 8));
    if ((value >> (count - 1 - i)) & 1) {
      stream[static_cast<std::size_t>(at / 8)] |= mask;
    } else {
      stream[static_cast<std::size_t>(at / 8)] &= static_cast<std::uint8_t>(~mask);
    }
  }
  return stream;
}

// n must be below 64, since a shift by the full width is undefined; the callers pass 1 to 47.
std::uint64_t low_bits(std::uint64_t v, unsigned n) { return v & ((std::uint64_t{1} << n) - 1); }

TEST(Bz2Magics, OverlapOnlyWhereTheExactnessArgumentAllows) {
  for (std::uint64_t magic : {kBz2BlockMagic, kBz2EndMagic}) {
    for (unsigned m = 1; m < 48; ++m) {
      // A magic ending in the first m bits of the end magic: only m <= 3.
      if (m > 3) {
        // The low m bits of one magic are compared with the high m bits of the end magic. If they
        // were equal, an end magic could start inside the last m bits of the other magic.
        EXPECT_NE(low_bits(magic, m), kBz2EndMagic >> (48 - m)) << m;
      }
      // The end magic's last m bits starting a magic: never for m >= 41.
      if (m >= 41) {
        // An overlap of m bits puts the two starts 48 - m bits apart, so m >= 41 covers starts at
        // most 7 bits apart.
        EXPECT_NE(low_bits(kBz2EndMagic, m), magic >> (48 - m)) << m;
      }
    }
  }
}

TEST(Bz2Magics, ScanFindsEveryPlantedMagicAtEveryShift) {
  std::mt19937 random(21);
  byte_vector data(3 * (1u << 20) + 77);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  const std::uint64_t bits = std::uint64_t{data.size()} * 8;
  // Offsets 0 and 1 lie before the scan's start at bit 5 and must not be reported. bits - 48 is
  // the last offset where a whole magic fits.
  std::vector<std::uint64_t> planted = {0, 1, 7, 8, 33, bits - 48, bits - 49, bits - 55};
  // Offsets count bits, so 1 << 23 is 1 MiB and 2 << 23 is 2 MiB into the data.
  for (std::uint64_t chunk_edge : {std::uint64_t{1} << 23, std::uint64_t{2} << 23}) {
    for (std::uint64_t d = 0; d < 56; d += 5) planted.push_back(chunk_edge - d);
  }
  for (int i = 0; i < 200; ++i) planted.push_back(random() % (bits - 48));
  for (std::size_t i = 0; i < planted.size(); ++i) {
    data = set_bits(data, planted[i], i % 2 ? kBz2EndMagic : kBz2BlockMagic, 48);
  }
  // The reference: every offset, bit by bit.
  std::vector<std::uint64_t> expected;
  // The expected hits come from the finished data and not from the planted list, because a later
  // plant may overwrite part of an earlier one and random bytes could form a magic too.
  for (std::uint64_t p = 5; p + 48 <= bits; ++p) {
    const std::uint64_t v = read_bz2_bits(data.data(), data.size(), p, 48);
    // A hit packs the bit offset and the kind: a block magic at bit 33 is 66, and an end magic
    // there is 67. Offsets rise, so the scan must return the same sorted order for each thread
    // count.
    if (v == kBz2BlockMagic || v == kBz2EndMagic) expected.push_back(p << 1 | (v == kBz2EndMagic));
  }
  // Keeps the comparison from passing on a nearly empty list; 232 magics are planted, some over
  // others.
  EXPECT_GT(expected.size(), 150u);
  for (unsigned threads : {1u, 4u, 8u}) {
    bz2_magic_hits hits;
    ASSERT_TRUE(find_bz2_magics(data.data(), data.size(), 5, threads, &hits));
    EXPECT_EQ(std::vector<std::uint64_t>(hits.data(), hits.data() + hits.size()), expected);
  }
}

struct valid_case {
  std::string name;
  byte_vector data;
};

std::vector<valid_case> valid_cases() {
  constexpr std::size_t kLimit = 899981;
  byte_vector magic_bytes = distinct_neighbours(2 * kLimit, 31);
  // The magics' bits at every shift inside the data to compress.
  for (std::size_t i = 0; i + 16 < magic_bytes.size(); i += 4099) {
    // i grows by 4099, which is 3 modulo 8, so i % 8 runs through 0, 3, 6, 1, 4, 7, 2, 5 and every
    // bit shift occurs. The step is odd, so the two magics alternate.
    magic_bytes = set_bits(magic_bytes, std::uint64_t{i} * 8 + i % 8,
                           i % 2 ? kBz2EndMagic : kBz2BlockMagic, 48);
  }
  return {
      {"empty", {}},
      {"one byte", {'a'}},
      {"random, four blocks", distinct_neighbours(3 * kLimit + 5000, 32)},
      {"record stream", record_like_stream(6000000, 33)},
      {"one byte for two blocks", byte_vector(50000000, 'z')},
      {"magics inside the data", magic_bytes},
  };
}

// Every valid stream comes through whole, on the caller's thread and with
// lanes, with the lanes' bound for a block lowered too so that they take
// every piece.
TEST(Bz2ParallelDecompress, ValidStreamsGiveTheSerialBytes) {
  for (const valid_case& c : valid_cases()) {
    SCOPED_TRACE(c.name);
    const byte_vector stream = bz2_serial_compress(c.data);
    const std::vector<sizes> patterns = {{c.data.size()}, bspatch_like_reads(c.data.size(), 34)};
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      for (const sizes& reads : patterns) {
        for (const std::size_t small_block : {bz2_stream_reader::kSmallBlock, std::size_t{1}}) {
          if (small_block == 1 && threads != 8) continue;
          SCOPED_TRACE("threads " + std::to_string(threads) + ", reads " +
                       std::to_string(reads.size()) + ", small block " +
                       std::to_string(small_block));
          const parallel_result got = parallel_read(stream, reads, threads, small_block);
          ASSERT_TRUE(got.ok);
          ASSERT_TRUE(got.out == c.data);
        }
      }
    }
    // Reading only a prefix stops cleanly, as libbz2's reads of it succeed.
    if (c.data.size() > 1) {
      EXPECT_TRUE(agrees_with_serial(stream, {c.data.size() / 3}, 3));
    }
    // Asking for more than there is: doubt (the serial reader fails).
    EXPECT_FALSE(agrees_with_serial(stream, {c.data.size() + 1}, 3));
  }
}

// The lanes' threads start only once the stream shows two blocks worth a
// hand-over: a one-block body (the commonest small patch) never pays for
// them, and a body of several large blocks still gets them.
TEST(Bz2ParallelDecompress, LanesStartOnlyForTwoBlocksWorthAHandOver) {
  constexpr std::size_t kLimit = 899981;
  const struct {
    const char* name;
    byte_vector data;
    bool lanes;
  } cases[] = {
      {"one block", distinct_neighbours(kLimit / 2, 35), false},
      {"two large blocks", distinct_neighbours(kLimit + kLimit / 2, 36), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const byte_vector stream = bz2_serial_compress(c.data);
    byte_vector backing = stream;
    std::FILE* in = fmemopen(backing.data(), backing.size(), "rb");
    ASSERT_NE(in, nullptr);
    {
      bz2_stream_reader reader(in, 8);
      EXPECT_EQ(reader.worker_threads(), 0u);
      byte_vector out(c.data.size());
      EXPECT_TRUE(reader.read(out.data(), out.size()));
      EXPECT_TRUE(reader.stop_is_clean());
      EXPECT_TRUE(out == c.data);
      EXPECT_EQ(reader.worker_threads() > 0, c.lanes);
    }
    std::fclose(in);
  }
}

// A block magic inside a block's own bits: the symbol map that follows a
// block's header says which byte values the block uses, 16 bits for the
// groups of 16 values in use and 16 bits for each such group, so a block
// over the right values carries the 48 bits of the magic right there, 105
// bits past its start (magic, CRC, randomised bit, origin pointer).  Such
// blocks between blocks without one: the scan finds a false block start in
// each; with the usual bound for a lane's block the short piece before it
// sends the reading back to the caller's thread, and with the bound
// lowered a lane is given the piece and fails on it (the block parsed from
// its start does not end there).  Either way the bytes are libbz2's.
TEST(Bz2ParallelDecompress, BlockMagicInsideABlockGivesTheSerialBytes) {
  // Groups 2, 3, 7, 9 and 15 (0x3141); in group 2 the values of 0x5926, in
  // group 3 those of 0x5359, one value in each of the others.
  byte_vector values;
  for (const auto& [group, map] : {std::pair<unsigned, unsigned>{2, 0x5926}, {3, 0x5359}}) {
    for (unsigned j = 0; j < 16; ++j) {
      if ((map >> (15 - j)) & 1) values.push_back(static_cast<std::uint8_t>(group * 16 + j));
    }
  }
  values.insert(values.end(), {0x70, 0x90, 0xF0});
  // Blocks are cut every kLimit bytes where no byte equals the one before.
  constexpr std::size_t kLimit = 899981;
  std::mt19937 random(45);
  const auto marked_block = [&] {
    byte_vector out;
    while (out.size() < kLimit) {
      const std::uint8_t b = values[random() % values.size()];
      if (out.empty() || b != out.back()) out.push_back(b);
    }
    return out;
  };
  byte_vector data;
  for (int k = 0; k < 5; ++k) {
    byte_vector block =
        k % 2 == 1 ? marked_block() : distinct_neighbours(kLimit, 46u + static_cast<unsigned>(k));
    // No equal neighbours across the blocks either.
    if (!data.empty() && block.front() == data.back()) block.front() ^= 0x01;
    data.insert(data.end(), block.begin(), block.end());
  }
  const byte_vector stream = bz2_serial_compress(data);
  bz2_magic_hits hits;
  ASSERT_TRUE(find_bz2_magics(stream.data(), stream.size(), 32, 1, &hits));
  int inside = 0;
  for (std::size_t i = 1; i < hits.size(); ++i) {
    if (bz2_hit_bit(hits[i]) - bz2_hit_bit(hits[i - 1]) == 105) ++inside;
  }
  ASSERT_GE(inside, 2) << "no block magic inside a block";
  for (const unsigned threads : {1u, 8u}) {
    for (const std::size_t small_block : {bz2_stream_reader::kSmallBlock, std::size_t{1}}) {
      for (const sizes& reads : {sizes{data.size()}, bspatch_like_reads(data.size(), 47)}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", small block " +
                     std::to_string(small_block) + ", reads " + std::to_string(reads.size()));
        EXPECT_TRUE(agrees_with_serial(stream, reads, threads, small_block));
      }
    }
  }
}

TEST(Bz2ParallelDecompress, ParallelCompressorsStreamsReadBack) {
  const byte_vector data = record_like_stream(8000000, 35);
  byte_vector stream;
  bz2_parallel_writer writer(
      4, bz2_byte_sink{&stream, [](void* to, const std::uint8_t* p, std::size_t n) noexcept {
                         // The lambda captures nothing, so it converts to the plain function
                         // pointer the sink holds; the vector reaches it through the context
                         // pointer.
                         auto* out = static_cast<byte_vector*>(to);
                         out->insert(out->end(), p, p + n);
                         return true;
                       }});
  ASSERT_TRUE(writer.write(data.data(), data.size()));
  ASSERT_TRUE(writer.finish());
  const parallel_result got = parallel_read(stream, bspatch_like_reads(data.size(), 36), 8);
  ASSERT_TRUE(got.ok);
  EXPECT_TRUE(got.out == data);
}

TEST(Bz2ParallelDecompress, OtherBlockSizesAreDoubted) {
  const byte_vector data = record_like_stream(3000000, 37);
  for (int block_size = 1; block_size <= 8; ++block_size) {
    SCOPED_TRACE(block_size);
    const byte_vector stream = bz2_serial_compress(data, block_size);
    // Doubt does not mean a bad stream: the parallel reader declines these sizes, while the serial
    // reader below accepts the same bytes.
    EXPECT_FALSE(parallel_read(stream, {data.size()}, 3).ok);
    EXPECT_TRUE(bz2_serial_read(stream, {data.size()}).ok);
  }
  // The digit alone changed on a block-size-9 stream.
  byte_vector stream = bz2_serial_compress(data);
  // Byte 3 is the block size digit that follows "BZh" in the header.
  stream[3] = '8';
  EXPECT_FALSE(agrees_with_serial(stream, {data.size()}, 3));
}

TEST(Bz2ParallelDecompress, BytesAfterTheStreamAreIgnoredAsSerialIgnoresThem) {
  const byte_vector data = record_like_stream(2500000, 38);
  const byte_vector stream = bz2_serial_compress(data);
  const byte_vector second = bz2_serial_compress(byte_vector(1000, 'q'));
  // The nine-byte follower is cut inside the second stream's first magic: four header bytes and
  // five of the magic's six.
  const std::vector<byte_vector> followers = {
      {'g', 'a', 'r', 'b', 'a', 'g', 'e'}, second, byte_vector(second.begin(), second.begin() + 9)};
  for (const byte_vector& follower : followers) {
    byte_vector joined = stream;
    joined.insert(joined.end(), follower.begin(), follower.end());
    const sizes reads = bspatch_like_reads(data.size(), 39);
    EXPECT_TRUE(agrees_with_serial(joined, reads, 3));
    // More than the first stream holds: doubt, and the serial reader fails too.
    EXPECT_FALSE(agrees_with_serial(joined, {data.size() + 1}, 3));
    EXPECT_FALSE(bz2_serial_read(joined, {data.size() + 1}).ok);
  }
}

// A multi-block stream for the damage tests, with the offsets of its blocks.
struct damaged_fixture {
  // The members are initialized in the order they are declared, and stream, whole and pieces all
  // depend on data, so data must stay first.
  byte_vector data = record_like_stream(4000000, 40);
  byte_vector stream = bz2_serial_compress(data);
  sizes whole{data.size()};
  sizes pieces = bspatch_like_reads(data.size(), 41);
  std::uint64_t bits() const { return std::uint64_t{stream.size()} * 8; }
  std::size_t magics() const {
    bz2_magic_hits hits;
    // The scan starts at bit 32, just past the four-byte header. The count includes the end magic.
    EXPECT_TRUE(find_bz2_magics(stream.data(), stream.size(), 32, 1, &hits));
    return hits.size();
  }
};

TEST(Bz2ParallelDecompress, TruncationIsAlwaysDoubted) {
  const damaged_fixture f;
  std::mt19937 random(42);
  // The short lengths cut inside or just after the header, and the long ones cut into the closing
  // checksum and end magic.
  std::vector<std::size_t> lengths = {
      0, 1, 3, 4, 5, 10, f.stream.size() - 1, f.stream.size() - 4, f.stream.size() - 10};
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % f.stream.size());
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const byte_vector cut(f.stream.begin(), f.stream.begin() + static_cast<long>(length));
    EXPECT_FALSE(agrees_with_serial(cut, f.pieces, 3));
  }
}

TEST(Bz2ParallelDecompress, DamagedBitsNeverGiveAnAnswerSerialDoesNot) {
  const damaged_fixture f;
  ASSERT_GE(f.magics(), 3u);  // two blocks or more, and the end
  std::mt19937 random(43);
  int doubted = 0;
  for (int i = 0; i < 60; ++i) {
    byte_vector damaged = f.stream;
    const std::uint64_t bit = i < 8 ? f.bits() - 1 - static_cast<unsigned>(i) : random() % f.bits();
    damaged[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    SCOPED_TRACE(bit);
    if (!agrees_with_serial(damaged, i % 2 ? f.whole : f.pieces, 1 + static_cast<unsigned>(i) % 4,
                            i % 3 == 0 ? 1 : bz2_stream_reader::kSmallBlock))
      ++doubted;
  }
  EXPECT_GT(doubted, 40);
}

TEST(Bz2ParallelDecompress, ForgedMagicsInsideBlocksNeverGiveAnAnswerSerialDoesNot) {
  const damaged_fixture f;
  std::mt19937 random(44);
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t bit = 32 + random() % (f.bits() - 200);
    const std::uint64_t magic = i % 2 ? kBz2EndMagic : kBz2BlockMagic;
    SCOPED_TRACE(bit);
    // With lanes for every piece on one in three.
    const std::size_t small_block = i % 3 == 0 ? 1 : bz2_stream_reader::kSmallBlock;
    agrees_with_serial(set_bits(f.stream, bit, magic, 48), f.pieces,
                       1 + static_cast<unsigned>(i) % 4, small_block);
    // A magic spliced in, shifting the rest of the stream.
    bz2_bit_writer w;
    ASSERT_TRUE(w.put_bits(f.stream.data(), 0, bit) && w.put(magic >> 24, 24) && w.put(magic, 24) &&
                w.put_bits(f.stream.data(), bit, f.bits() - bit) && w.pad_to_byte());
    agrees_with_serial(byte_vector(w.bytes(), w.bytes() + w.byte_count()), f.whole,
                       1 + static_cast<unsigned>(i) % 4, small_block);
  }
}

}  // namespace
}  // namespace packdiff::testing
