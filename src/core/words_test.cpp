#include "core/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> W(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : core::Words(text)) out.emplace_back(w);
  return out;
}

TEST(Words, SplitsAtUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"Ann", {"Ann"}},
      {"  Ann  Lee ", {"Ann", "Lee"}},
      {"Ann\tMarie\r\nLee", {"Ann", "Marie", "Lee"}},
      {"Ann\u00a0Lee\u3000Bo", {"Ann", "Lee", "Bo"}},              // no-break and ideographic space
      {"Ann\u2003Lee\u2028Bo\u0085X", {"Ann", "Lee", "Bo", "X"}},  // em space, line sep., NEL
      {"Jos\u00e9 \u00c5se", {"Jos\u00e9", "\u00c5se"}},           // letters stay whole
      {"A\u200bB", {"A\u200bB"}},   // zero-width space is no white space
      {"A\xc2 B", {"A\xc2", "B"}},  // a broken sequence is part of a word
  };
  for (const auto& c : cases) EXPECT_EQ(W(c.text), c.words) << c.text;
}

TEST(Words, BlankText) {
  EXPECT_TRUE(core::IsBlankText(""));
  EXPECT_TRUE(core::IsBlankText(" \t\u00a0\u2000"));
  EXPECT_FALSE(core::IsBlankText("  x "));
}

}  // namespace
