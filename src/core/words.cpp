#include "core/words.h"

#include <cstdint>

namespace core {
namespace {

// The length of the white-space character at the start of s, 0 when s does
// not start with one. White space: \t \n \v \f \r, blank, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t SpaceAt(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<uint8_t>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<uint8_t>(s[1]);
  const auto b2 = static_cast<uint8_t>(s[2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {                           // U+2000-U+203F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80) return b2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

}  // namespace

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = SpaceAt(text.substr(i));
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool IsBlankText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = SpaceAt(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace core
