// Adding old bytes to an add section, 32 bytes a step.
//
// The step is written with the compilers' portable vector types, which
// become SSE2 on x86-64, NEON on ARM and plain words elsewhere; loads and
// stores go through memcpy, so neither range needs any alignment.  The
// bytes are the plain loop's: each lane adds modulo 256 on its own.
#include "patch/add_old_bytes.h"

#include <cstring>

namespace packdiff {
namespace {

typedef std::uint8_t byte_lanes __attribute__((vector_size(16)));

}  // namespace

void add_bytes(std::uint8_t* out, const std::uint8_t* old, std::size_t count) noexcept {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    byte_lanes a0, a1, b0, b1;
    std::memcpy(&a0, out + i, 16);
    std::memcpy(&a1, out + i + 16, 16);
    std::memcpy(&b0, old + i, 16);
    std::memcpy(&b1, old + i + 16, 16);
    a0 += b0;
    a1 += b1;
    std::memcpy(out + i, &a0, 16);
    std::memcpy(out + i + 16, &a1, 16);
  }
  for (; i < count; ++i) out[i] = static_cast<std::uint8_t>(out[i] + old[i]);
}

void add_old_bytes(std::uint8_t* section, std::int64_t length, const std::uint8_t* old_data,
                   std::int64_t old_size, std::uint64_t old_pos) noexcept {
  if (length <= 0 || old_size <= 0) return;
  const auto n = static_cast<std::uint64_t>(length);
  const auto size = static_cast<std::uint64_t>(old_size);
  // The section's first byte whose old index is >= 0.
  std::uint64_t begin = 0;
  if (old_pos >= (std::uint64_t{1} << 63)) {
    const std::uint64_t to_zero = 0 - old_pos;
    if (to_zero >= n) return;
    begin = to_zero;
  }
  const std::uint64_t first = old_pos + begin;  // its old index
  if (first >= size) return;
  const std::uint64_t inside = size - first < n - begin ? size - first : n - begin;
  add_bytes(section + begin, old_data + first, static_cast<std::size_t>(inside));
}

}  // namespace packdiff
