// Catches Java path text reaching the file system as modified UTF-8: a
// surrogate pair not joined into one 4-byte sequence, U+0000 or an unpaired
// surrogate accepted, or text of the Basic Multilingual Plane changed.
#include "bridge/java_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace packdiff::testing {
namespace {

TEST(JavaPath, ModifiedUtf8BecomesStandardUtf8) {
  const struct {
    const char* name;
    std::string modified;
    const char* standard;  // null: refused
  } cases[] = {
      {"ascii", "/data/app.bin", "/data/app.bin"},
      {"empty", "", ""},
      {"BMP: e acute, CJK, U+D7FF, U+E000, U+FFFF",
       "\xc3\xa9\xe4\xb8\xad\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
       "\xc3\xa9\xe4\xb8\xad\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
      {"U+1F600 (emoji)", "a\xed\xa0\xbd\xed\xb8\x80z", "a\xf0\x9f\x98\x80z"},
      {"U+10000, the first pair", "\xed\xa0\x80\xed\xb0\x80", "\xf0\x90\x80\x80"},
      {"U+10FFFF, the last pair", "\xed\xaf\xbf\xed\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"two pairs in a row", "\xed\xa0\xbd\xed\xb8\x80\xed\xa0\xbd\xed\xb8\x81",
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x81"},
      {"already standard 4-byte sequence", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"U+0000", "a\xc0\x80z", nullptr},
      {"lone high surrogate at the end", "a\xed\xa0\xbd", nullptr},
      {"high surrogate before a letter",
       "\xed\xa0\xbd"
       "abc",
       nullptr},
      {"lone low surrogate", "\xed\xb8\x80", nullptr},
      {"two high surrogates", "\xed\xa0\xbd\xed\xa0\xbd", nullptr},
      {"pair cut short", "\xed\xa0\xbd\xed\xb8", nullptr},
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, 0x55, sizeof out);
    const std::int64_t length = standard_utf8_from_modified(c.modified.c_str(), out);
    const java_path path(c.modified.c_str());
    if (c.standard == nullptr) {
      EXPECT_EQ(length, -1) << c.name;
      EXPECT_EQ(path.get(), nullptr) << c.name;
      continue;
    }
    ASSERT_EQ(length, static_cast<std::int64_t>(std::strlen(c.standard))) << c.name;
    EXPECT_STREQ(out, c.standard) << c.name;
    ASSERT_NE(path.get(), nullptr) << c.name;
    EXPECT_STREQ(path.get(), c.standard) << c.name;
    // Text without a byte ED or C0 is used in place, without a copy.
    if (c.modified.find_first_of("\xed\xc0") == std::string::npos) {
      EXPECT_EQ(path.get(), c.modified.c_str()) << c.name;
    }
  }
  EXPECT_EQ(java_path(nullptr).get(), nullptr);
}

}  // namespace
}  // namespace packdiff::testing
