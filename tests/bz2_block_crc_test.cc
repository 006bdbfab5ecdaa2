// Catches a block CRC that differs from the bit-at-a-time definition: a wrong table, a wrong
// folding constant or byte order in the carry-less multiply, a tail or threshold off by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "parallel/bz2/block_crc.h"
#include "reference/bitwise_crc.h"

namespace packdiff::testing {
namespace {

using packdiff::reference::bz2_bitwise_crc;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Every length from 0 to 300 (the table's 8-byte steps and tail, the
// carry-less path's threshold, its 64- and 16-byte steps and tail), at
// random offsets (unaligned loads) and from random start registers, and a
// few long pieces.
TEST(Bz2BlockCrc, ManyBytesAStepIsTheBitwiseRegister) {
  const std::vector<std::uint8_t> data = random_bytes(70000, 33);
  std::mt19937 random(7);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {std::size_t{1023}, std::size_t{4096 + 13}, std::size_t{65536}})
    lengths.push_back(n);
  for (const std::size_t n : lengths) {
    for (int round = 0; round < 3; ++round) {
      const std::size_t offset = random() % (data.size() - n + 1);
      const auto start = static_cast<std::uint32_t>(random());
      ASSERT_EQ(bz2_crc_update(start, data.data() + offset, n),
                bz2_bitwise_crc(start, data.data() + offset, n))
          << "length " << n << " at " << offset << " from " << start;
    }
  }
}

// A block's expansion feeds a run of 255 equal bytes in one step; every
// byte value, from the block's start register and from random ones.
TEST(Bz2BlockCrc, FullRunStepIsTheBitwiseRegister) {
  std::mt19937 random(11);
  for (unsigned c = 0; c < 256; ++c) {
    const std::vector<std::uint8_t> run(255, static_cast<std::uint8_t>(c));
    for (const std::uint32_t start : {0xFFFFFFFFu, 0u, static_cast<std::uint32_t>(random())}) {
      ASSERT_EQ(bz2_crc_after_full_run(start, static_cast<std::uint8_t>(c)),
                bz2_bitwise_crc(start, run.data(), run.size()))
          << "byte " << c << " from " << start;
      ASSERT_EQ(bz2_crc_update(start, run.data(), run.size()),
                bz2_bitwise_crc(start, run.data(), run.size()));
    }
  }
}

}  // namespace
}  // namespace packdiff::testing
