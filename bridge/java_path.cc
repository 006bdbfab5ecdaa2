// Modified UTF-8 to standard UTF-8 for Java path strings.
#include "bridge/java_path.h"

#include <cstdlib>
#include <cstring>

namespace packdiff {
namespace {

// A 3-byte sequence ED A0..BF xx encodes a surrogate, high (A0..AF) or low
// (B0..BF); its value is 0xD000 | (b1 & 0x3F) << 6 | (b2 & 0x3F).
bool is_surrogate(const unsigned char* p) noexcept {
  return p[0] == 0xED && (p[1] & 0xE0) == 0xA0 && (p[2] & 0xC0) == 0x80;
}
bool is_high(const unsigned char* p) noexcept { return is_surrogate(p) && (p[1] & 0xF0) == 0xA0; }
bool is_low(const unsigned char* p) noexcept { return is_surrogate(p) && (p[1] & 0xF0) == 0xB0; }
std::uint32_t surrogate_value(const unsigned char* p) noexcept {
  return 0xD000u | (std::uint32_t{p[1] & 0x3Fu} << 6) | std::uint32_t{p[2] & 0x3Fu};
}

// True when the text has anything that the conversion changes or refuses.
bool needs_conversion(const unsigned char* p) noexcept {
  for (; *p != 0; ++p) {
    if (*p == 0xED || (*p == 0xC0 && p[1] == 0x80)) return true;
  }
  return false;
}

}  // namespace

std::int64_t standard_utf8_from_modified(const char* modified, char* out) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(modified);
  std::int64_t length = 0;
  while (*in != 0) {
    if (in[0] == 0xC0 && in[1] == 0x80) return -1;  // U+0000
    // is_surrogate reads at most the terminator: a lead byte ED is followed
    // by two more bytes or stops at the zero before them.
    if (in[0] == 0xED && in[1] != 0 && is_surrogate(in)) {
      if (!is_high(in) || in[3] == 0 || in[4] == 0 || in[5] == 0 || !is_low(in + 3)) return -1;
      const std::uint32_t code =
          0x10000u + ((surrogate_value(in) - 0xD800u) << 10) + (surrogate_value(in + 3) - 0xDC00u);
      out[length++] = static_cast<char>(0xF0u | (code >> 18));
      out[length++] = static_cast<char>(0x80u | ((code >> 12) & 0x3Fu));
      out[length++] = static_cast<char>(0x80u | ((code >> 6) & 0x3Fu));
      out[length++] = static_cast<char>(0x80u | (code & 0x3Fu));
      in += 6;
      continue;
    }
    out[length++] = static_cast<char>(*in++);
  }
  out[length] = 0;
  return length;
}

java_path::java_path(const char* modified) noexcept {
  if (modified == nullptr) return;
  if (!needs_conversion(reinterpret_cast<const unsigned char*>(modified))) {
    text_ = modified;
    return;
  }
  copy_ = static_cast<char*>(std::malloc(std::strlen(modified) + 1));
  if (copy_ != nullptr && standard_utf8_from_modified(modified, copy_) >= 0) text_ = copy_;
}

java_path::~java_path() { std::free(copy_); }

}  // namespace packdiff
