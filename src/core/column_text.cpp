#include "core/column_text.h"

#include <string>

#include "core/quote.h"

namespace core {

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    // U+FFFD of one byte is DecodeRune's answer to a byte that begins no character.
    if (r.value == 0xFFFD && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Status CheckColumnText(std::string_view what, std::string_view text, size_t max_chars) {
  // A text of more bytes than four a character is too long whatever it holds:
  // it is not read through (it may be as large as the request).
  const bool too_long =
      text.size() > max_chars && (text.size() > 4 * max_chars || Utf8Length(text) > max_chars);
  if (!too_long && !IsUtf8(text)) {
    return Fail(ErrorKind::kInvalid, std::string(what) + " is not valid UTF-8");
  }
  if (too_long) {
    return Fail(ErrorKind::kInvalid,
                std::string(what) + " is longer than " + std::to_string(max_chars) + " characters");
  }
  return {};
}

}  // namespace core
