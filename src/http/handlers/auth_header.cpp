/*
 * Takes the credentials out of an Authorization header value, working on the text alone. The basic
 * form is decoded from Base64 and cut at a colon; the token form is split at white space and then
 * at colons. The splitting helpers return views into their argument, so the header text must
 * outlive them.
 */
#include "http/handlers/auth_header.h"

#include <cstdint>
#include <vector>

namespace handlers {
namespace {

// '=' also yields -1, so padding outside the places DecodeBase64 allows for makes the decoding
// fail.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; line breaks are skipped. False on any other
// malformation.
bool DecodeBase64(std::string_view in, std::string& out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Whole groups of four keep the indexing below in range; empty input passes and decodes to
  // nothing.
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    // Only the last group may be padded: "TQ==" has pad 2 and gives one byte, "TWE=" has pad 1 and
    // gives two.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      if (k >= 4 - pad) {
        v = 0;
      } else {
        v = Base64Value(clean[i + static_cast<size_t>(k)]);
        if (v < 0) return false;
      }
      // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, "Man".
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((acc >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(acc & 0xff);
  }
  return true;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing white space leaves an empty run, which is dropped.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty parts, unlike Fields: "a::b" gives three, and an empty string gives one.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    if (c == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
}

}  // namespace

bool ParseBasicAuth(std::string_view header, std::string& login, std::string& password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || !EqualFoldAscii(header.substr(0, kPrefix.size()), kPrefix))
    return false;
  // Decoding into a local leaves login and password untouched on every false return.
  std::string decoded;
  if (!DecodeBase64(header.substr(kPrefix.size()), decoded)) return false;
  // The first colon divides, so "ann:a:b" gives login "ann" and password "a:b".
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  login = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

TokenCredentials ParseTokenAuth(std::string_view header) {
  TokenCredentials c;
  auto pieces = Fields(header);
  c.pieces = pieces.size();
  // The scheme is matched with exact case here, while "Basic " is matched in either case.
  if (pieces.empty() || pieces[0] != "token") {
    c.error = "unsupported authorization scheme";
    return c;
  }
  if (pieces.size() < 2) {
    c.error = "no credentials given";
    return c;
  }
  auto parts = SplitColons(pieces[1]);
  c.parts = parts.size();
  if (parts.size() < 2) {
    c.error = "malformed token credentials";
    return c;
  }
  // Either part may be empty, and parts after the second are not used.
  c.ok = true;
  c.login = parts[0];
  c.token = parts[1];
  return c;
}

}  // namespace handlers
