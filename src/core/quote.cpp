/*
 * Reads and writes UTF-8 one code point at a time and turns arbitrary bytes into a quoted, escaped
 * text. Quote repeatedly takes the front of its input with DecodeRune, lets IsPrint decide between
 * copying and escaping, and drops the bytes consumed. Invalid input is not an error: it is
 * consumed byte by byte and stays visible as hex escapes.
 */
#include "core/quote.h"

#include <array>
#include <utility>

namespace core {
namespace {

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) return false;
  if (r < 0x100) return true;
  // Spaces, separators, format characters, private use and non-characters;
  // other unassigned code points count as printable here.
  static constexpr std::array<std::pair<char32_t, char32_t>, 24> kNotPrint = {{
      {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
  }};
  // The scan is linear and has to stay so while the rows are unsorted: 0x1FFFE comes after
  // 0xF0000.
  for (const auto& [lo, hi] : kNotPrint) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Size 1 marks a bad byte; a real U+FFFD in the input takes three bytes, so callers can tell
  // them apart.
  constexpr Rune kBad = {0xFFFD, 1};
  size_t size = 0;
  // Bounds for the second byte. They tighten after E0 and F0 to refuse overlong forms, after ED to
  // refuse surrogates, and after F4 to stay within 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    size = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    size = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    size = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Must come before b(1) is read, as the text may end in the middle of a sequence.
  if (s.size() < size) return kBad;
  if (b(1) < lo || b(1) > hi) return kBad;
  for (size_t i = 2; i < size; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return kBad;
  }
  char32_t r = c0 & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  // Each following byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  for (size_t i = 1; i < size; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form, so U+FFFD is written instead.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string& out, char32_t value, int digits) {
    // Writes the highest digit first, with leading zeros: 0x7F in two digits is "7f".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (r.size == 1 && r.value == 0xFFFD) {
      out += "\\x";
      // Shows the byte from the input, since r.value holds only the replacement character.
      hex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrint(r.value)) {
      out.append(text.substr(0, r.size));
    } else {
      switch (r.value) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.value < ' ' || r.value == 0x7F) {
            out += "\\x";
            hex(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out += "\\u";
            hex(out, r.value, 4);
          } else {
            out += "\\U";
            hex(out, r.value, 8);
          }
      }
    }
    // The size is at least 1 for non-empty text, so the loop ends.
    text.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace core
