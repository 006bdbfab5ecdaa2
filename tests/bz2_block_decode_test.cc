// Catches a bzip2 decoder that accepts a stream libbz2 would decode to other bytes or reject: a
// misread header, table or run, a wrong inverse transform, an unchecked CRC, truncation, damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "parallel/bz2/bit_writer.h"
#include "parallel/bz2/block_decoder.h"
#include "parallel/bz2/stream_reader.h"
#include "reference/bz2_serial.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

struct decoded {
  bool ok = false;
  byte_vector out;
};

decoded ours(const byte_vector& stream) {
  byte_buffer out;
  decoded result;
  result.ok = decode_bz2_stream(stream.data(), stream.size(), &out);
  if (result.ok) result.out.assign(out.data(), out.data() + out.size());
  return result;
}

// The decoder's promise: an answer only where libbz2 gives the same one.
// Returns whether the decoder answered.
bool agrees_with_libbz2(const byte_vector& stream) {
  const decoded got = ours(stream);
  if (got.ok) {
    const bz2_serial_result serial = bz2_serial_decode(stream.data(), stream.size());
    EXPECT_TRUE(serial.ok);
    EXPECT_TRUE(serial.out == got.out);
  }
  return got.ok;
}

byte_vector random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  byte_vector out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Text-like bytes: words from a small vocabulary.
byte_vector words(std::size_t size, std::uint32_t seed) {
  static const char* const vocabulary[] = {"the ", "patch ",   "of ",   "a ",    "block ",
                                           "\n",   "decoder ", "runs ", "zero ", "bytes, "};
  std::mt19937 random(seed);
  byte_vector out;
  while (out.size() < size) {
    const char* w = vocabulary[random() % 10];
    while (*w != '\0' && out.size() < size) out.push_back(static_cast<std::uint8_t>(*w++));
  }
  return out;
}

// Runs of every length around the coder's limits (3, 4, 5, 254, 255, 256,
// 259, 260), of equal and of changing bytes.
byte_vector run_edges() {
  byte_vector out;
  for (std::size_t length :
       {1u, 2u, 3u, 4u, 5u, 6u, 250u, 254u, 255u, 256u, 258u, 259u, 260u, 509u, 510u, 511u}) {
    out.insert(out.end(), length, static_cast<std::uint8_t>(length));
    out.insert(out.end(), length, static_cast<std::uint8_t>(length + 1));
  }
  return out;
}

struct stream_case {
  std::string name;
  byte_vector data;
};

std::vector<stream_case> stream_cases() {
  constexpr std::size_t kLimit = 899981;
  return {
      {"empty", {}},
      {"one byte", {'a'}},
      {"two bytes", {'a', 'b'}},
      {"four equal bytes", byte_vector(4, 'x')},
      {"run edges", run_edges()},
      {"text", words(300000, 1)},
      {"random, four blocks", distinct_neighbours(3 * kLimit + 5000, 2)},
      {"random bytes", random_bytes(2000000, 3)},
      {"record stream", record_like_stream(6000000, 4)},
      {"one byte for two blocks", byte_vector(50000000, 'z')},
      {"every byte value",
       [] {
         byte_vector v;
         for (int i = 0; i < 70000; ++i) v.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
         return v;
       }()},
  };
}

TEST(Bz2BlockDecode, ValidStreamsGiveLibbz2sBytesAtEveryBlockSize) {
  for (const stream_case& c : stream_cases()) {
    for (int level : {9, 1, 2, 5}) {
      if (level != 9 && c.data.size() > 4000000) continue;
      SCOPED_TRACE(c.name + ", block size " + std::to_string(level));
      const byte_vector stream = bz2_serial_compress(c.data, level);
      const decoded got = ours(stream);
      ASSERT_TRUE(got.ok);
      EXPECT_TRUE(got.out == c.data);
    }
  }
}

// The streaming reader gives the same bytes in reads of any size, on the
// caller's thread and with lanes, expanding no block whole (a block of 45 MB
// of one byte comes through reads of a few bytes), and its stop after the
// last byte is clean; one byte more is doubt.
TEST(Bz2BlockDecode, StreamReaderGivesTheBytesInReadsOfAnySize) {
  for (const stream_case& c : stream_cases()) {
    byte_vector stream = bz2_serial_compress(c.data, 9);
    stream.push_back(0);  // fmemopen takes no empty buffer
    for (const unsigned threads : {1u, 8u}) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
        if (piece < 7 && c.data.size() > 1000000) continue;
        SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads, reads of " +
                     std::to_string(piece));
        std::FILE* in = fmemopen(stream.data(), stream.size() - 1, "rb");
        ASSERT_NE(in, nullptr);
        {
          bz2_stream_reader reader(in, threads);
          byte_vector out(c.data.size());
          bool ok = true;
          for (std::size_t at = 0; ok && at < out.size(); at += piece) {
            const std::size_t n = out.size() - at < piece ? out.size() - at : piece;
            ok = reader.read(out.data() + at, n);
          }
          EXPECT_TRUE(ok);
          EXPECT_TRUE(out == c.data);
          EXPECT_TRUE(reader.stop_is_clean());
          std::uint8_t more = 0;
          EXPECT_FALSE(reader.read(&more, 1));
        }
        std::fclose(in);
      }
    }
  }
}

TEST(Bz2BlockDecode, OnlyTheFirstOfSeveralStreamsIsRead) {
  const byte_vector first = bz2_serial_compress(words(100000, 5));
  const byte_vector second = bz2_serial_compress(byte_vector(1000, 'q'), 3);
  for (const byte_vector& follower :
       {second, byte_vector{'g', 'a', 'r', 'b'}, byte_vector(second.begin(), second.begin() + 9)}) {
    byte_vector joined = first;
    joined.insert(joined.end(), follower.begin(), follower.end());
    EXPECT_TRUE(agrees_with_libbz2(joined));
  }
}

TEST(Bz2BlockDecode, TruncationAtEveryLengthIsRefused) {
  const byte_vector stream = bz2_serial_compress(run_edges(), 1);
  for (std::size_t length = 0; length < stream.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(agrees_with_libbz2(
        byte_vector(stream.begin(), stream.begin() + static_cast<long>(length))));
  }
  const byte_vector large = bz2_serial_compress(record_like_stream(2500000, 7));
  std::mt19937 random(8);
  for (int i = 0; i < 30; ++i) {
    const std::size_t length = random() % large.size();
    SCOPED_TRACE(length);
    EXPECT_FALSE(
        agrees_with_libbz2(byte_vector(large.begin(), large.begin() + static_cast<long>(length))));
  }
}

TEST(Bz2BlockDecode, BitFlipsNeverGiveAnAnswerLibbz2DoesNot) {
  // Every bit of a small stream's header and tables, random ones of larger
  // streams.
  const byte_vector small = bz2_serial_compress(run_edges());
  const byte_vector text = bz2_serial_compress(words(200000, 9));
  const byte_vector large = bz2_serial_compress(record_like_stream(2500000, 10));
  std::mt19937 random(11);
  int refused = 0, tried = 0;
  const auto flip = [&](const byte_vector& stream, std::uint64_t bit) {
    byte_vector damaged = stream;
    damaged[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    SCOPED_TRACE(bit);
    ++tried;
    if (!agrees_with_libbz2(damaged)) ++refused;
  };
  for (std::uint64_t bit = 0; bit < std::uint64_t{small.size()} * 8; ++bit) flip(small, bit);
  for (int i = 0; i < 200; ++i) flip(text, random() % (std::uint64_t{text.size()} * 8));
  for (int i = 0; i < 40; ++i) flip(large, random() % (std::uint64_t{large.size()} * 8));
  // Nearly every flip changes the bytes and fails a CRC; the few that pass
  // (the padding after the end) must give libbz2's answer.
  EXPECT_GT(refused, tried * 9 / 10);
}

TEST(Bz2BlockDecode, ForgedHeadersAndMagicsAreRefused) {
  const byte_vector stream = bz2_serial_compress(words(50000, 12));
  struct forgery {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const forgery forgeries[] = {
      {"not B", 0, 'C'},
      {"not Z", 1, 'Y'},
      {"not h", 2, 'H'},
      {"digit 0", 3, '0'},
      {"digit past 9", 3, ':'},
      {"block magic", 4, 0x32},
      {"block magic end", 9, 0x58},
  };
  for (const forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    byte_vector forged = stream;
    forged[f.at] = f.value;
    EXPECT_FALSE(agrees_with_libbz2(forged));
  }
  // A smaller digit than the coder's: the block is too large for it.
  byte_vector smaller = bz2_serial_compress(distinct_neighbours(300000, 13), 3);
  smaller[3] = '2';
  EXPECT_FALSE(agrees_with_libbz2(smaller));
  // A larger one: libbz2 takes it, so may we.
  smaller[3] = '9';
  agrees_with_libbz2(smaller);
  // The same with a block that passes the smaller size inside a zero run (a
  // periodic block: its move-to-front output is almost all runs).
  byte_vector periodic;
  while (periodic.size() < 300000) periodic.insert(periodic.end(), {'a', 'a', 'b'});
  byte_vector long_runs = bz2_serial_compress(periodic, 3);
  long_runs[3] = '2';
  EXPECT_FALSE(agrees_with_libbz2(long_runs));
  // An end magic in place of the first block: an empty stream with the
  // wrong combined CRC.
  byte_vector ended = stream;
  const std::uint64_t end = kBz2EndMagic;
  for (int i = 0; i < 6; ++i)
    ended[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(end >> (40 - 8 * i));
  EXPECT_FALSE(agrees_with_libbz2(ended));
}

}  // namespace
}  // namespace packdiff::testing
