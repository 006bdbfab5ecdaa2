// Catches a block coded here that differs from libbz2's by even one bit: a
// run miscounted, rotations misordered, a move-to-front or run-symbol slip,
// a table count, table choice or code length that libbz2 would not pick,
// or a block taken on that libbz2 orders differently or cuts in two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "parallel/bz2/block_coder.h"
#include "parallel/bz2/block_cutter.h"
#include "reference/bz2_serial.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

// The coder's stream of data; and, where the data is one block, the same
// stream (or the same refusal) from the block as the cutter codes its runs.
byte_vector encoded(const byte_vector& data, bool* taken, unsigned level = 9) {
  byte_buffer out;
  bz2_single_block block;
  *taken = encode_bz2_block(data.data(), data.size(), &out, &block, level);
  // The cutter has block sizes 1 .. 9 only.
  const bool cut = level >= 1 && level <= 9;
  bz2_block_cutter cutter(cut ? level : 9);
  byte_vector coded(bz2_block_room(cut ? level : 9));
  if (cut && cutter.find_cut(data.data(), data.size(), coded.data()) == data.size()) {
    const std::uint32_t n = cutter.finish(coded.data());
    byte_buffer from_coded;
    bz2_single_block coded_block;
    EXPECT_EQ(encode_bz2_coded_block(coded.data(), n, &from_coded, &coded_block, level), *taken);
    if (*taken) {
      EXPECT_TRUE(byte_vector(from_coded.data(), from_coded.data() + from_coded.size()) ==
                  byte_vector(out.data(), out.data() + out.size()));
      EXPECT_EQ(coded_block.end, block.end);
      EXPECT_EQ(coded_block.crc, block.crc);
    }
  }
  if (!*taken) return {};
  bz2_single_block found;
  EXPECT_TRUE(find_single_block(out.data(), out.size(), &found));
  EXPECT_EQ(found.end, block.end);
  EXPECT_EQ(found.crc, block.crc);
  return byte_vector(out.data(), out.data() + out.size());
}

// size bytes drawn from alphabet letters with weights ratio^k, so that
// symbol frequencies span several orders of magnitude.
byte_vector skewed(std::size_t size, unsigned alphabet, double ratio, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<double> weights;
  for (unsigned k = 0; k < alphabet; ++k) weights.push_back(std::pow(ratio, k));
  std::discrete_distribution<unsigned> pick(weights.begin(), weights.end());
  byte_vector out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(pick(random) * 7);
  return out;
}

byte_vector small_alphabet(std::size_t size, unsigned letters, std::uint32_t seed) {
  std::mt19937 random(seed);
  byte_vector out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + random() % letters);
  return out;
}

byte_vector repeated(const std::string& unit, std::size_t times) {
  byte_vector out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(Bz2BlockEncode, SameBitsAsLibbz2) {
  struct encode_case {
    std::string name;
    std::function<byte_vector()> make;
  };
  std::vector<encode_case> cases = {
      {"one byte", [] { return byte_vector{'q'}; }},
      {"two bytes",
       [] {
         return byte_vector{'b', 'a'};
       }},
      {"every byte value once",
       [] {
         byte_vector v(256);
         for (unsigned i = 0; i < 256; ++i) v[i] = static_cast<std::uint8_t>(i * 37);
         return v;
       }},
      {"runs of every length 1 to 300",
       [] {
         byte_vector v;
         for (std::size_t n = 1; n <= 300; ++n)
           v.insert(v.end(), n, static_cast<std::uint8_t>(n % 3));
         return v;
       }},
      {"a repetition but for its last byte",
       [] {
         byte_vector v = repeated("abcab", 1000);
         v.back() = 'z';
         return v;
       }},
      {"a repetition but for its first byte",
       [] {
         byte_vector v = repeated("abcab", 1000);
         v.front() = 'z';
         return v;
       }},
      {"least rotation across the end",
       [] {
         byte_vector v = small_alphabet(5000, 3, 9);
         for (std::size_t k = 0; k < 3; ++k) v[k] = v[v.size() - 1 - k] = 'A';
         return v;
       }},
      {"one byte, not a whole number of full runs", [] { return byte_vector(1000, 'x'); }},
      {"two letters", [] { return small_alphabet(200000, 2, 1); }},
      {"five letters", [] { return small_alphabet(300000, 5, 2); }},
      {"steep frequencies, long codes", [] { return skewed(800000, 80, 0.65, 3); }},
      {"gentle frequencies", [] { return skewed(500000, 200, 0.98, 4); }},
      {"record stream", [] { return record_like_stream(3000000, 5); }},
      {"full block of random bytes",
       [] { return distinct_neighbours(bz2_block_cutter::kBlockLimit, 6); }},
  };
  // Inputs whose symbol counts step across the bounds where libbz2 moves
  // from 2 to 3, 4, 5 and 6 tables.
  for (std::size_t bound : {200u, 600u, 1200u, 2400u}) {
    for (std::size_t size = bound - 10; size <= bound + 60; ++size) {
      cases.push_back({"random " + std::to_string(size), [size] {
                         return small_alphabet(size, 26, static_cast<std::uint32_t>(size));
                       }});
    }
  }
  for (const encode_case& c : cases) {
    SCOPED_TRACE(c.name);
    const byte_vector data = c.make();
    bool taken = false;
    const byte_vector got = encoded(data, &taken);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(got == bz2_serial_compress(data));
  }
}

// Every short block over two letters (no runs, so the block is the
// input): the ones that are a string repeated go to libbz2, all the others
// are coded here, whatever rotation is the least.
TEST(Bz2BlockEncode, ShortBlocksCodedUnlessRepeated) {
  std::mt19937 random(11);
  for (std::size_t size = 1; size <= 40; ++size) {
    for (int trial = 0; trial < 30; ++trial) {
      byte_vector data(size);
      for (std::size_t i = 0; i < size; ++i) {
        const bool run_of_four = i >= 3 && data[i - 1] == data[i - 2] && data[i - 2] == data[i - 3];
        data[i] = run_of_four ? static_cast<std::uint8_t>('a' + 'b' - data[i - 1])
                              : static_cast<std::uint8_t>('a' + random() % 2);
      }
      bool repetition = false;
      for (std::size_t p = 1; p < size && !repetition; ++p) {
        repetition = size % p == 0 && std::equal(data.begin() + static_cast<std::ptrdiff_t>(p),
                                                 data.end(), data.begin());
      }
      SCOPED_TRACE(std::string(data.begin(), data.end()));
      bool taken = false;
      const byte_vector got = encoded(data, &taken);
      ASSERT_EQ(taken, !repetition);
      if (taken) {
        ASSERT_TRUE(got == bz2_serial_compress(data));
      }
    }
  }
}

TEST(Bz2BlockEncode, LeavesToLibbz2WhatItCannotMatch) {
  const std::vector<std::pair<std::string, byte_vector>> cases = {
      {"empty", {}},
      {"one byte repeated", byte_vector(4 * 255, 'x')},
      {"a string repeated", repeated("abcab", 1000)},
      {"a repeated string coded in runs", repeated(std::string(10, 'a') + "b", 50)},
      {"two blocks", distinct_neighbours(bz2_block_cutter::kBlockLimit + 2, 7)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    bool taken = true;
    encoded(data, &taken);
    EXPECT_FALSE(taken);
  }
}

// A smaller block size moves the limit (and the header digit): the input that
// fills one block at a size is two blocks at the size below it.
TEST(Bz2BlockEncode, SmallerBlockSizesAsLibbz2CodesThem) {
  for (unsigned level : {1u, 2u, 5u}) {
    SCOPED_TRACE("block size " + std::to_string(level));
    const byte_vector full = distinct_neighbours(bz2_block_limit(level), 20 + level);
    bool taken = false;
    const byte_vector got = encoded(full, &taken, level);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(got == bz2_serial_compress(full, static_cast<int>(level)));
    const byte_vector over = distinct_neighbours(bz2_block_limit(level) + 2, 30 + level);
    encoded(over, &taken, level);
    EXPECT_FALSE(taken);
    EXPECT_TRUE(encoded(over, &taken, level + 1) ==
                bz2_serial_compress(over, static_cast<int>(level + 1)));
    EXPECT_TRUE(taken);
  }
  for (unsigned level : {0u, 10u}) {
    bool taken = true;
    encoded(byte_vector(100, 'a'), &taken, level);
    EXPECT_FALSE(taken);
  }
}

}  // namespace
}  // namespace packdiff::testing
