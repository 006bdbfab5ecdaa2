// The CRC-32 of bzip2 blocks (polynomial 0x04C11DB7, most significant bit
// first, register started at all ones and inverted at the end), taken many
// bytes a step.
//
// Method: slicing by 8, crc_table[k][b] being the register change of byte b
// followed by k zero bytes, so that 8 bytes cost 8 independent lookups.  The
// register is linear in its start and in the bytes fed, so a run of 255
// equal bytes (the longest run a block holds, and what the diff's records
// are mostly made of) costs one step too: after it the register is
// skip(start) ^ run_crc[c], where skip feeds 255 zero bytes.
#ifndef PACKDIFF_PARALLEL_BZ2_BLOCK_CRC_H
#define PACKDIFF_PARALLEL_BZ2_BLOCK_CRC_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace packdiff {
namespace bz2_crc_detail {

constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() noexcept {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    }
  }
  return t;
}
inline constexpr auto crc_table = make_crc_tables();

constexpr std::uint32_t feed(std::uint32_t crc, std::uint8_t byte, int times) noexcept {
  for (int i = 0; i < times; ++i) crc = (crc << 8) ^ crc_table[0][(crc >> 24) ^ byte];
  return crc;
}
// Built from the images of single bits, by linearity, to stay within the
// compilers' limits on constant evaluation.  skip_table[k][b]: the start's
// byte k, from the low end, equal to b.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_skip_tables() noexcept {
  std::array<std::uint32_t, 32> bit{};
  for (unsigned i = 0; i < 32; ++i) bit[i] = feed(std::uint32_t{1} << i, 0, 255);
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned b = 1; b < 256; ++b) {
      t[k][b] = t[k][b & (b - 1)] ^ bit[8 * k + static_cast<unsigned>(std::countr_zero(b))];
    }
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> make_run_crcs() noexcept {
  std::array<std::uint32_t, 8> bit{};
  for (unsigned i = 0; i < 8; ++i) bit[i] = feed(0, static_cast<std::uint8_t>(1u << i), 255);
  std::array<std::uint32_t, 256> t{};
  for (unsigned c = 1; c < 256; ++c) {
    t[c] = t[c & (c - 1)] ^ bit[static_cast<unsigned>(std::countr_zero(c))];
  }
  return t;
}
inline constexpr auto skip_table = make_skip_tables();
inline constexpr auto run_crc = make_run_crcs();

inline std::uint32_t load_big_endian32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace bz2_crc_detail

// The register after data[0 .. size-1] fed to crc.
inline std::uint32_t bz2_crc_update(std::uint32_t crc, const std::uint8_t* data,
                                    std::size_t size) noexcept {
  using namespace bz2_crc_detail;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint32_t a = crc ^ load_big_endian32(data + i);
    const std::uint32_t b = load_big_endian32(data + i + 4);
    crc = crc_table[7][a >> 24] ^ crc_table[6][(a >> 16) & 0xFF] ^ crc_table[5][(a >> 8) & 0xFF] ^
          crc_table[4][a & 0xFF] ^ crc_table[3][b >> 24] ^ crc_table[2][(b >> 16) & 0xFF] ^
          crc_table[1][(b >> 8) & 0xFF] ^ crc_table[0][b & 0xFF];
  }
  for (; i < size; ++i) crc = (crc << 8) ^ crc_table[0][(crc >> 24) ^ data[i]];
  return crc;
}

// The register after 255 bytes c fed to crc.
inline std::uint32_t bz2_crc_after_full_run(std::uint32_t crc, std::uint8_t c) noexcept {
  using namespace bz2_crc_detail;
  return skip_table[3][crc >> 24] ^ skip_table[2][(crc >> 16) & 0xFF] ^
         skip_table[1][(crc >> 8) & 0xFF] ^ skip_table[0][crc & 0xFF] ^ run_crc[c];
}

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BLOCK_CRC_H
