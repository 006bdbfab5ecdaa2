/*
 * Computes SHA-256 digests as hex text, brings a user's digest to the same lower-case form so that
 * the two compare as strings, and formats checksum lines.
 */
#include "cli/sha256.h"

#include <openssl/evp.h>

#include <cstring>

namespace packdiff::cli {

std::string sha256_hex(const std::uint8_t* data, std::int64_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // size must not be negative, as the cast would make it huge. A failed digest gives an empty
  // string.
  if (EVP_Digest(data, static_cast<std::size_t>(size), digest, &length, EVP_sha256(), nullptr) !=
      1) {
    return {};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa5 gives "a5".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string normalized_sha256(const char* hex) {
  std::string out;
  for (const char* p = hex; *p != 0; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      out += c;
    } else if (c >= 'a' && c <= 'f') {
      out += c;
    } else if (c >= 'A' && c <= 'F') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      return {};
    }
  }
  // Too few or too many digits give an empty string, just as a foreign character does.
  return out.size() == 64 ? out : std::string{};
}

std::string sha256sum_line(const std::string& hex, const char* path) {
  std::string name;
  bool escaped = false;
  for (const char* p = path; *p != 0; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\\') {
      escaped = true;
      name += *p == '\n' ? "\\n" : *p == '\r' ? "\\r" : "\\\\";
    } else {
      name += *p;
    }
  }
  return (escaped ? "\\" : "") + hex + "  " + name + "\n";
}

}  // namespace packdiff::cli
