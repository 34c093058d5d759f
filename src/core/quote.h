// Go's way of reading UTF-8 and of quoting a text (strconv.Quote), which
// clients and logs see in error messages:
//   strconv.ParseInt: parsing "a\tb": invalid syntax
//   converting driver.Value type string ("x\xff") to a int64: invalid syntax
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// strconv.Quote: double-quoted, with \" \\ \n \t ... escapes, invalid UTF-8
// bytes as \xNN and non-printable characters as \u or \U escapes.
std::string Quote(std::string_view text);

// The UTF-8 character at the start of text, as Go's utf8.DecodeRune reads it:
// an invalid, overlong, surrogate or incomplete sequence gives U+FFFD of
// size 1; an empty text gives U+FFFD of size 0.
struct Rune {
  char32_t value;
  size_t size;
};
Rune DecodeRune(std::string_view text);

// Appends the UTF-8 form of a character (U+FFFD for surrogates and values
// beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

}  // namespace core
