// Catches patch integers whose bytes differ from the fixed sign-magnitude layout, and a header
// check that accepts a header it must refuse or refuses a valid one.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/patch_format.h"
#include "format/patch_header.h"

namespace packdiff {
namespace {

using bytes8 = std::array<std::uint8_t, 8>;

// Pins the 8-byte patch integer and the header check built on it. An integer is stored as its
// magnitude, lowest byte first, with the top bit of the last byte as the sign. One table of values
// and bytes drives encoding and decoding separately, so matching mistakes in the two cannot cancel
// out; a round trip then covers each magnitude bit. The header cases are built with encode_offset,
// so they rely on the integer tests holding.
struct offset_case {
  std::int64_t value;
  bytes8 stored;
};

// The magnitude has 63 bits, so the range is symmetric and ends at -kMax; INT64_MIN has no
// encoding.
constexpr std::int64_t kMax = INT64_MAX;

// For example, 258 is 1 * 256 + 2, stored as 2, 1; -258 differs only by 0x80 in the last byte.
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
    // At bit 0 the third value is 0, which the negative-zero check below needs; at bit 62 the
    // largest magnitude is 2^62 + 1, still within range.
    for (std::int64_t v : {std::int64_t{1} << bit, -(std::int64_t{1} << bit),
                           (std::int64_t{1} << bit) - 1, -((std::int64_t{1} << bit) + 1)}) {
      bytes8 out{};
      encode_offset(v, out.data());
      EXPECT_EQ(decode_offset(out.data()), v);
      EXPECT_FALSE(out == bytes8({0, 0, 0, 0, 0, 0, 0, 0x80})) << "negative zero written";
    }
  }
}

TEST(PatchHeader, ChecksLengthThenMagicThenSize) {
  auto header = [](std::int64_t size, bool good_magic) {
    std::vector<std::uint8_t> h(kHeaderSize);
    std::memcpy(h.data(), kMagic, kMagicSize);
    // Index 15 is the last magic byte, so comparing only a prefix would miss the change.
    if (!good_magic) h[15] = '4';
    encode_offset(size, h.data() + kMagicSize);
    return h;
  };
  std::vector<std::uint8_t> negative_zero = header(0, true);
  // Byte 23 is the last of the size field (16 + 7) and holds its sign.
  negative_zero[23] = 0x80;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Passed separately from the vector: the 23-byte case holds a full header but must be refused
    // on this count alone.
    std::size_t available;
    header_problem problem;
    std::int64_t new_size;
  } cases[] = {
      {"valid", header(258, true), 24, header_problem::none, 258},
      {"valid, size 0", header(0, true), 24, header_problem::none, 0},
      {"negative zero reads as 0", negative_zero, 24, header_problem::none, 0},
      {"largest size", header(INT64_MAX, true), 24, header_problem::none, INT64_MAX},
      {"empty", {}, 0, header_problem::too_short, 0},
      {"23 bytes", header(5, true), 23, header_problem::too_short, 0},
      {"wrong magic", header(5, false), 24, header_problem::wrong_magic, 0},
      {"wrong magic and negative", header(-5, false), 24, header_problem::wrong_magic, 0},
      {"negative size", header(-1, true), 24, header_problem::negative_size, -1},
  };
  for (const auto& c : cases) {
    const header_check got = check_patch_header(c.bytes.data(), c.available);
    EXPECT_EQ(got.problem, c.problem) << c.name;
    EXPECT_EQ(got.new_size, c.new_size) << c.name;
  }
}

}  // namespace
}  // namespace packdiff
