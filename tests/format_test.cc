// Catches patch integers whose bytes differ from the fixed sign-magnitude layout.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "patch_format.h"

namespace packdiff {
namespace {

using bytes8 = std::array<std::uint8_t, 8>;

struct offset_case {
  std::int64_t value;
  bytes8 stored;
};

constexpr std::int64_t kMax = INT64_MAX;

const offset_case kCases[] = {
    {0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1, {1, 0, 0, 0, 0, 0, 0, 0}},
    {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
    {255, {0xff, 0, 0, 0, 0, 0, 0, 0}},
    {258, {2, 1, 0, 0, 0, 0, 0, 0}},
    {-258, {2, 1, 0, 0, 0, 0, 0, 0x80}},
    {std::int64_t{1} << 31, {0, 0, 0, 0x80, 0, 0, 0, 0}},
    {-(std::int64_t{1} << 31), {0, 0, 0, 0x80, 0, 0, 0, 0x80}},
    {std::int64_t{1} << 32, {0, 0, 0, 0, 1, 0, 0, 0}},
    {kMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    {-kMax, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(PatchInteger, EncodesAndDecodesTheTable) {
  for (const offset_case& c : kCases) {
    bytes8 out{};
    encode_offset(c.value, out.data());
    EXPECT_EQ(out, c.stored) << "value " << c.value;
    EXPECT_EQ(decode_offset(c.stored.data()), c.value) << "value " << c.value;
  }
}

TEST(PatchInteger, OddPatternsDecodeAsSignMagnitude) {
  const bytes8 negative_zero = {0, 0, 0, 0, 0, 0, 0, 0x80};
  const bytes8 all_ones = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(decode_offset(negative_zero.data()), 0);
  EXPECT_EQ(decode_offset(all_ones.data()), -kMax);  // not -1: this is not two's complement
}

TEST(PatchInteger, RoundTripsEveryBitPosition) {
  for (int bit = 0; bit < 63; ++bit) {
    for (std::int64_t v : {std::int64_t{1} << bit, -(std::int64_t{1} << bit),
                           (std::int64_t{1} << bit) - 1, -((std::int64_t{1} << bit) + 1)}) {
      bytes8 out{};
      encode_offset(v, out.data());
      EXPECT_EQ(decode_offset(out.data()), v);
      EXPECT_FALSE(out == bytes8({0, 0, 0, 0, 0, 0, 0, 0x80})) << "negative zero written";
    }
  }
}

}  // namespace
}  // namespace packdiff
