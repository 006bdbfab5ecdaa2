#include "cli/sha256.h"

#include <openssl/evp.h>

#include <cstring>

namespace packdiff::cli {

namespace {

std::string hex_of(const unsigned char* digest, unsigned int length) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string sha256_hex(const std::uint8_t* data, std::int64_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, static_cast<std::size_t>(size), digest, &length, EVP_sha256(), nullptr) !=
      1) {
    return {};
  }
  return hex_of(digest, length);
}

sha256_stream::sha256_stream() : context_(EVP_MD_CTX_new()) { restart(); }

sha256_stream::~sha256_stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void sha256_stream::restart() {
  failed_ = context_ == nullptr ||
            EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1;
}

void sha256_stream::add(const std::uint8_t* data, std::int64_t size) {
  if (!failed_ && size > 0 &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, static_cast<std::size_t>(size)) !=
          1) {
    failed_ = true;
  }
}

std::string sha256_stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1) {
    return {};
  }
  return hex_of(digest, length);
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
