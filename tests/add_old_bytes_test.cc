// Catches an add of old bytes that differs from the plain loop: a lost carry between lanes, a
// missed tail, an unaligned range, a clip at the old image's edges off by one.
#include "patch/add_old_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace packdiff::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

TEST(AddOldBytes, EveryLengthAndAlignmentAddsAsThePlainLoop) {
  const bytes old = random_bytes(5000, 1);
  const bytes section = random_bytes(5000, 2);
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 100u, 4096u, 4900u}) {
    for (std::size_t shift : {0u, 1u, 7u, 13u}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, shift " + std::to_string(shift));
      bytes got = section, expected = section;
      add_bytes(got.data() + shift, old.data() + 2 * shift + 3, length);
      for (std::size_t i = 0; i < length; ++i) {
        expected[shift + i] =
            static_cast<std::uint8_t>(expected[shift + i] + old[2 * shift + 3 + i]);
      }
      EXPECT_EQ(got, expected);
    }
  }
  // Every pair of byte values, so that every lane wraps.
  bytes a(65536), b(65536);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<std::uint8_t>(i);
    b[i] = static_cast<std::uint8_t>(i >> 8);
  }
  add_bytes(a.data(), b.data(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(a[i], static_cast<std::uint8_t>(i + (i >> 8)));
}

TEST(AddOldBytes, OnlyPositionsInsideTheOldImageAreAdded) {
  const bytes old = random_bytes(100, 3);
  struct clip {
    std::int64_t length;
    std::int64_t old_pos;  // as the record walker keeps it, modulo 2^64
  };
  const clip clips[] = {{50, 0},   {50, 60},  {50, 99},  {50, 100},       {50, 1000},     {50, -1},
                        {50, -49}, {50, -50}, {50, -60}, {300, -100},     {300, -7},      {0, 10},
                        {100, 0},  {1, 99},   {64, 36},  {64, INT64_MIN}, {64, INT64_MAX}};
  for (const clip& c : clips) {
    SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.old_pos));
    const bytes section = random_bytes(static_cast<std::size_t>(c.length), 4);
    bytes got = section, expected = section;
    const auto pos = static_cast<std::uint64_t>(c.old_pos);
    add_old_bytes(got.data(), c.length, old.data(), static_cast<std::int64_t>(old.size()), pos);
    for (std::size_t i = 0; i < section.size(); ++i) {
      const std::uint64_t at = pos + i;
      if (at < old.size()) {
        expected[i] = static_cast<std::uint8_t>(expected[i] + old[static_cast<std::size_t>(at)]);
      }
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace packdiff::testing
