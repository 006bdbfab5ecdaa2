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
//
// Long pieces go by carry-less multiplication where the processor has it
// (PCLMULQDQ on x86-64, PMULL on aarch64): read as a polynomial with the
// first byte's top bit highest, a piece of 16 bytes H * x^64 + L that is
// followed by n more bits adds H * (x^(n+64) mod P) + L * (x^n mod P) to
// the remainder, a 96-bit value, so four 16-byte accumulators fold the next
// 64 bytes in two multiplications each, independent of each other.  At the
// end the accumulators fold into one, and its 16 bytes go through the table
// from a zero register, which is what multiplies by x^32 and reduces modulo
// P.  The start register enters as the top 32 bits of the first piece.
#ifndef PACKDIFF_PARALLEL_BZ2_BLOCK_CRC_H
#define PACKDIFF_PARALLEL_BZ2_BLOCK_CRC_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PACKDIFF_BZ2_CRC_CLMUL_X86 1
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#include <arm_neon.h>
#if !defined(__ARM_FEATURE_AES) && !defined(__ARM_FEATURE_CRYPTO)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#define PACKDIFF_BZ2_CRC_PMULL 1
#endif

namespace packdiff {
namespace bz2_crc_detail {

// The register times x, modulo the polynomial.
constexpr std::uint32_t times_x(std::uint32_t r) noexcept {
  return (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
}

constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() noexcept {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b << 24;
    for (int bit = 0; bit < 8; ++bit) c = times_x(c);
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

// The plain table walk, the path of short pieces and of every piece where
// no carry-less multiply is at hand.
inline std::uint32_t table_update(std::uint32_t crc, const std::uint8_t* data,
                                  std::size_t size) noexcept {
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

// x^n mod P, the 32 low coefficients.
constexpr std::uint64_t x_power_mod(unsigned n) noexcept {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = times_x(r);
  return r;
}

// Pieces shorter than this go by the table; from here on the
// multiplications, set-up and final reduction included, take fewer steps.
// At least 64, the four accumulators' first load.
inline constexpr std::size_t kFoldFrom = 64;

#if defined(PACKDIFF_BZ2_CRC_CLMUL_X86)
#define PACKDIFF_BZ2_CRC_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

// The 16 bytes in the other order: memory order to the polynomial's and back.
PACKDIFF_BZ2_CRC_FOLD_TARGET inline __m128i reverse_bytes(__m128i x) noexcept {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}
PACKDIFF_BZ2_CRC_FOLD_TARGET inline __m128i load_piece(const std::uint8_t* p) noexcept {
  return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// x * x^n mod P (up to 96 bits), k holding x^(n+64) mod P high, x^n mod P low.
PACKDIFF_BZ2_CRC_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k) noexcept {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}
template <unsigned n>
PACKDIFF_BZ2_CRC_FOLD_TARGET inline __m128i fold_constants() noexcept {
  constexpr std::uint64_t high = x_power_mod(n + 64);
  constexpr std::uint64_t low = x_power_mod(n);
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// The register after data[0 .. size-1] fed to crc; size >= 64 (kFoldFrom).
PACKDIFF_BZ2_CRC_FOLD_TARGET inline std::uint32_t fold_update(std::uint32_t crc,
                                                              const std::uint8_t* data,
                                                              std::size_t size) noexcept {
  const __m128i by512 = fold_constants<512>();
  const __m128i by384 = fold_constants<384>();
  const __m128i by256 = fold_constants<256>();
  const __m128i by128 = fold_constants<128>();
  __m128i a0 = _mm_xor_si128(load_piece(data), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = load_piece(data + 16);
  __m128i a2 = load_piece(data + 32);
  __m128i a3 = load_piece(data + 48);
  std::size_t i = 64;
  for (; i + 64 <= size; i += 64) {
    a0 = _mm_xor_si128(fold(a0, by512), load_piece(data + i));
    a1 = _mm_xor_si128(fold(a1, by512), load_piece(data + i + 16));
    a2 = _mm_xor_si128(fold(a2, by512), load_piece(data + i + 32));
    a3 = _mm_xor_si128(fold(a3, by512), load_piece(data + i + 48));
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(fold(a0, by384), fold(a1, by256)),
                            _mm_xor_si128(fold(a2, by128), a3));
  for (; i + 16 <= size; i += 16) x = _mm_xor_si128(fold(x, by128), load_piece(data + i));
  alignas(16) std::uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), reverse_bytes(x));
  return table_update(table_update(0, last, 16), data + i, size - i);
}
#undef PACKDIFF_BZ2_CRC_FOLD_TARGET

// Whether this processor multiplies without carries.
inline bool can_fold() noexcept {
#if defined(__PCLMUL__) && defined(__SSSE3__)
  return true;
#else
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#endif
}
#elif defined(PACKDIFF_BZ2_CRC_PMULL)
#define PACKDIFF_BZ2_CRC_FOLD_TARGET __attribute__((target("+crypto")))

// The 16 bytes in the other order: memory order to the polynomial's and
// back.  Each half reversed gives lane 0 the first 8 bytes as a big-endian
// value; the halves swapped put it in lane 1, the high one.
PACKDIFF_BZ2_CRC_FOLD_TARGET inline uint64x2_t reverse_bytes(uint8x16_t bytes) noexcept {
  const uint64x2_t halves = vreinterpretq_u64_u8(vrev64q_u8(bytes));
  return vextq_u64(halves, halves, 1);
}
PACKDIFF_BZ2_CRC_FOLD_TARGET inline uint64x2_t load_piece(const std::uint8_t* p) noexcept {
  return reverse_bytes(vld1q_u8(p));
}
PACKDIFF_BZ2_CRC_FOLD_TARGET inline uint64x2_t fold(uint64x2_t x, std::uint64_t high,
                                                    std::uint64_t low) noexcept {
  const poly128_t h = vmull_p64(vgetq_lane_u64(x, 1), high);
  const poly128_t l = vmull_p64(vgetq_lane_u64(x, 0), low);
  return veorq_u64(vreinterpretq_u64_p128(h), vreinterpretq_u64_p128(l));
}

// The register after data[0 .. size-1] fed to crc; size >= 64 (kFoldFrom).
PACKDIFF_BZ2_CRC_FOLD_TARGET inline std::uint32_t fold_update(std::uint32_t crc,
                                                              const std::uint8_t* data,
                                                              std::size_t size) noexcept {
  constexpr std::uint64_t h512 = x_power_mod(576), l512 = x_power_mod(512);
  constexpr std::uint64_t h384 = x_power_mod(448), l384 = x_power_mod(384);
  constexpr std::uint64_t h256 = x_power_mod(320), l256 = x_power_mod(256);
  constexpr std::uint64_t h128 = x_power_mod(192), l128 = x_power_mod(128);
  const uint64x2_t start = vcombine_u64(vcreate_u64(0), vcreate_u64(std::uint64_t{crc} << 32));
  uint64x2_t a0 = veorq_u64(load_piece(data), start);
  uint64x2_t a1 = load_piece(data + 16);
  uint64x2_t a2 = load_piece(data + 32);
  uint64x2_t a3 = load_piece(data + 48);
  std::size_t i = 64;
  for (; i + 64 <= size; i += 64) {
    a0 = veorq_u64(fold(a0, h512, l512), load_piece(data + i));
    a1 = veorq_u64(fold(a1, h512, l512), load_piece(data + i + 16));
    a2 = veorq_u64(fold(a2, h512, l512), load_piece(data + i + 32));
    a3 = veorq_u64(fold(a3, h512, l512), load_piece(data + i + 48));
  }
  uint64x2_t x = veorq_u64(veorq_u64(fold(a0, h384, l384), fold(a1, h256, l256)),
                           veorq_u64(fold(a2, h128, l128), a3));
  for (; i + 16 <= size; i += 16) x = veorq_u64(fold(x, h128, l128), load_piece(data + i));
  std::uint8_t last[16];
  vst1q_u8(last, vreinterpretq_u8_u64(reverse_bytes(vreinterpretq_u8_u64(x))));
  return table_update(table_update(0, last, 16), data + i, size - i);
}
#undef PACKDIFF_BZ2_CRC_FOLD_TARGET

inline bool can_fold() noexcept {
#if defined(__ARM_FEATURE_AES) || defined(__ARM_FEATURE_CRYPTO)
  return true;
#else
  return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#endif
}
#endif

}  // namespace bz2_crc_detail

// The register after data[0 .. size-1] fed to crc.
inline std::uint32_t bz2_crc_update(std::uint32_t crc, const std::uint8_t* data,
                                    std::size_t size) noexcept {
  using namespace bz2_crc_detail;
#if defined(PACKDIFF_BZ2_CRC_CLMUL_X86) || defined(PACKDIFF_BZ2_CRC_PMULL)
  if (size >= kFoldFrom && can_fold()) return fold_update(crc, data, size);
#endif
  return table_update(crc, data, size);
}

// The register after 255 bytes c fed to crc.
inline std::uint32_t bz2_crc_after_full_run(std::uint32_t crc, std::uint8_t c) noexcept {
  using namespace bz2_crc_detail;
  return skip_table[3][crc >> 24] ^ skip_table[2][(crc >> 16) & 0xFF] ^
         skip_table[1][(crc >> 8) & 0xFF] ^ skip_table[0][crc & 0xFF] ^ run_crc[c];
}

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BLOCK_CRC_H
