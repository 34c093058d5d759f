/*
 * Runs CheckColumnText over texts at the edges of UTF-8 and of the column length, and compares the
 * error's wording and kind.
 */
#include "core/column_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ColumnText, RefusesWhatTheColumnCannotHold) {
  struct Case {
    std::string text;
    size_t max;
    std::string error;  // empty: fits
  };
  // Length counts characters: three of two bytes each fit a limit of 3, four do not. The megabyte
  // of 0xFF is both invalid and too long; above 4 * 64 = 256 bytes the text is not decoded, so the
  // length is reported.
  const Case cases[] = {
      {"A100", 64, ""},
      {"", 64, ""},
      {"Jos\xC3\xA9 \xF0\x9F\x98\x80", 6, ""},  // six characters of eleven bytes
      {"A\xFF"
       "B",
       64, "account column is not valid UTF-8"},
      {"\xC3", 64, "account column is not valid UTF-8"},              // cut short
      {"\xC0\xAF", 64, "account column is not valid UTF-8"},          // overlong
      {"\xED\xA0\x80", 64, "account column is not valid UTF-8"},      // a surrogate
      {"\xF4\x90\x80\x80", 64, "account column is not valid UTF-8"},  // past U+10FFFF
      {"\x80"
       "A",
       64, "account column is not valid UTF-8"},
      {std::string(64, 'x'), 64, ""},
      {std::string(65, 'x'), 64, "account column is longer than 64 characters"},
      {std::string(3, '\0'), 3, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "account column is longer than 3 characters"},
      {std::string(1 << 20, '\xFF'), 64, "account column is longer than 64 characters"},
  };
  for (const Case& c : cases) {
    auto st = core::CheckColumnText("account column", c.text, c.max);
    if (c.error.empty()) {
      // The message after << is evaluated only on failure, so error() is not called on a success.
      EXPECT_TRUE(st.has_value()) << c.text << ": " << st.error().message();
    } else {
      // Must be fatal, because the next lines read error().
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(st.error().Is(core::ErrorKind::kInvalid));
    }
  }
}

}  // namespace
