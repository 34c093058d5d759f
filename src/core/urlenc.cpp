/*
 * Escapes text byte by byte for queries and path segments, and joins or splits whole forms on top
 * of that. ParseQuery undoes what EncodeForm writes, except that a name with an empty list leaves
 * no trace in the text.
 */
#include "core/urlenc.h"

namespace core {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Takes an unsigned byte so that the shift gives 0 to 15: 0xC3 becomes "%C3". A negative char
// would index outside kHex.
void Percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, out may hold the part decoded so far, so callers must drop it. "%41" gives 4 * 16 + 1
// = 65, which is "A".
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      Percent(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
        out += ch;
        continue;
      default:
        break;
    }
    if (Unreserved(c)) {
      out += ch;
    } else {
      Percent(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = QueryEscape(name);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

FormValues ParseQuery(std::string_view raw) {
  FormValues values;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    // Without a further "&", amp is npos and substr takes all that is left. In the same way a
    // piece without "=" is all name and gets an empty value.
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string key, value;
    if (!Unescape(piece.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !Unescape(piece.substr(eq + 1), value)) continue;
    values[key].push_back(std::move(value));
  }
  return values;
}

}  // namespace core
