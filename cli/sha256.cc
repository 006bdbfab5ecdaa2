// SHA-256 by OpenSSL's libcrypto, opened only when a digest is first
// asked for: loading and relocating the library at the tool's start costs
// about as much as applying a small patch, and most runs hash nothing.  The
// library's declarations come from its headers; the functions from dlsym.
// Where the library cannot be opened, every digest fails (an empty hex),
// which the callers report.
#include "cli/sha256.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstring>

namespace packdiff::cli {

namespace {

struct crypto_functions {
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_MD_CTX_new) context_new = nullptr;
  decltype(&EVP_MD_CTX_free) context_free = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  bool ok = false;
};

template <typename F>
bool look_up(void* library, const char* name, F* to) {
  *to = reinterpret_cast<F>(dlsym(library, name));
  return *to != nullptr;
}

crypto_functions open_crypto() {
  crypto_functions f;
  // The name the build linked against first, then the usual ones.
  void* library = nullptr;
  for (const char* name : {PACKDIFF_CRYPTO_LIBRARY, "libcrypto.so.3", "libcrypto.so"}) {
    library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
  }
  if (library == nullptr) return f;
  f.ok = look_up(library, "EVP_Digest", &f.digest) && look_up(library, "EVP_sha256", &f.sha256) &&
         look_up(library, "EVP_MD_CTX_new", &f.context_new) &&
         look_up(library, "EVP_MD_CTX_free", &f.context_free) &&
         look_up(library, "EVP_DigestInit_ex", &f.init) &&
         look_up(library, "EVP_DigestUpdate", &f.update) &&
         look_up(library, "EVP_DigestFinal_ex", &f.final);
  return f;  // the library stays open until the process ends
}

const crypto_functions& crypto() {
  static const crypto_functions functions = open_crypto();
  return functions;
}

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
  const crypto_functions& f = crypto();
  if (!f.ok ||
      f.digest(data, static_cast<std::size_t>(size), digest, &length, f.sha256(), nullptr) != 1) {
    return {};
  }
  return hex_of(digest, length);
}

sha256_stream::sha256_stream() : context_(crypto().ok ? crypto().context_new() : nullptr) {
  restart();
}

sha256_stream::~sha256_stream() {
  if (context_ != nullptr) crypto().context_free(static_cast<EVP_MD_CTX*>(context_));
}

void sha256_stream::restart() {
  failed_ = context_ == nullptr ||
            crypto().init(static_cast<EVP_MD_CTX*>(context_), crypto().sha256(), nullptr) != 1;
}

void sha256_stream::add(const std::uint8_t* data, std::int64_t size) {
  if (!failed_ && size > 0 &&
      crypto().update(static_cast<EVP_MD_CTX*>(context_), data, static_cast<std::size_t>(size)) !=
          1) {
    failed_ = true;
  }
}

std::string sha256_stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || crypto().final(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1) {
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
