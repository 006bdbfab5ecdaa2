// SHA-256 of whole images (OpenSSL's libcrypto), its hex form and the line
// format of sha256sum.
#ifndef PACKDIFF_CLI_SHA256_H
#define PACKDIFF_CLI_SHA256_H

#include <cstdint>
#include <string>

namespace packdiff::cli {

// The 64 lower-case hex digits of the SHA-256 of size bytes at data.
std::string sha256_hex(const std::uint8_t* data, std::int64_t size);

// SHA-256 of bytes that arrive in pieces.
class sha256_stream {
 public:
  sha256_stream();
  sha256_stream(const sha256_stream&) = delete;
  sha256_stream& operator=(const sha256_stream&) = delete;
  ~sha256_stream();
  void restart();  // as if nothing had arrived
  void add(const std::uint8_t* data, std::int64_t size);
  // The hex digits of the bytes so far (empty when the digest failed).
  std::string hex();

 private:
  void* context_;  // OpenSSL's EVP_MD_CTX
  bool failed_ = false;
};

// HEX in lower case when it is 64 hex digits (either case); empty otherwise.
std::string normalized_sha256(const char* hex);

// A line of sha256sum's output for path, newline included: "HEX  NAME".  As
// sha256sum does, a name holding a newline, a carriage return or a backslash
// has them escaped and the line starts with a backslash.
std::string sha256sum_line(const std::string& hex, const char* path);

}  // namespace packdiff::cli

#endif  // PACKDIFF_CLI_SHA256_H
