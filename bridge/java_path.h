// Java strings as file-system paths.  GetStringUTFChars gives modified
// UTF-8: a character outside the Basic Multilingual Plane comes as two
// 3-byte surrogate sequences, and U+0000 as C0 80.  File names are standard
// UTF-8, as java.io.File and java.nio write them, so the pair must become one
// 4-byte sequence.  This header includes nothing but <cstdint>, so that the
// JNI translation unit builds against any platform's headers.
#ifndef PACKDIFF_BRIDGE_JAVA_PATH_H
#define PACKDIFF_BRIDGE_JAVA_PATH_H

#include <cstdint>

namespace packdiff {

// Converts the zero-terminated modified UTF-8 text to standard UTF-8 in out,
// which has room for as many bytes as the text plus its terminator (the
// result is never longer).  A surrogate pair becomes one 4-byte sequence;
// every other byte is copied as it is.  Returns the length written (without
// the terminator), or -1 when the text holds U+0000 or an unpaired
// surrogate, which no file name can carry.
std::int64_t standard_utf8_from_modified(const char* modified, char* out) noexcept;

// The path for the text of one Java string.  Text of Basic Multilingual
// Plane characters only is used as it is, without a copy; otherwise a
// converted copy is made.  get() is null when the text cannot be a path or
// the copy cannot be allocated.
class java_path {
 public:
  explicit java_path(const char* modified) noexcept;
  java_path(const java_path&) = delete;
  java_path& operator=(const java_path&) = delete;
  ~java_path();
  const char* get() const noexcept { return text_; }

 private:
  const char* text_ = nullptr;
  char* copy_ = nullptr;
};

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_JAVA_PATH_H
