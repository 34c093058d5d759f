#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/text_cut.h"

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a quoted text cannot carry as they are: controls, the quote,
// the backslash, "<", ">", "&", and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] =
        c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF are
// invalid).
size_t Utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [&](size_t k) {
    unsigned b = at(k);
    return b >= 0x80 && b <= 0xBF;
  };
  unsigned b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = at(1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = at(1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

// Lays out a number from its shortest round-tripping digits the way
// encoding/json does: plain notation for 1e-6 <= |v| < 1e21 (and zero), else
// exponent form with a one-digit negative exponent shortened ("1e-07" ->
// "1e-7"). The plain form is built from the shortest digits too, so a large
// value reads 123456789012345680000 rather than its exact binary value.
template <class F>
std::string FormatShortest(F value, bool exponent) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, ec == std::errc() ? end : buf);
  if (exponent) {
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci[n - 2] = sci[n - 1];
      sci.pop_back();
    }
    return sci;
  }
  // sci is [-]d[.ddd]e±XX: collect the digits and the decimal point's place.
  std::string out;
  size_t i = 0;
  if (i < sci.size() && sci[i] == '-') out += sci[i++];
  std::string digits;
  size_t e = sci.find('e');
  for (; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  int point = exp10 + 1;  // digits before the decimal point
  int nd = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

namespace {

// Index of the first byte of value that needs escaping or a UTF-8 check
// (value.size() when none does).
size_t FirstSpecial(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && !kSpecial[static_cast<unsigned char>(value[i])]) ++i;
  return i;
}

// Copies bytes to p (an empty view may hold no pointer at all).
char* Put(char* p, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// Appends head, the quoted text (which needs no escaping) and tail in one step.
void AppendPlain(std::string& out, std::string_view head, std::string_view text,
                 std::string_view tail) {
  const size_t at = out.size();
  const size_t size = at + head.size() + text.size() + tail.size() + 2;
  // The size is returned as computed here: the library may hand the callback
  // a larger one (the capacity it chose).
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p = Put(p + at, head);
    *p++ = '"';
    p = Put(p, text);
    *p++ = '"';
    Put(p, tail);
    return size;
  });
}

// Appends the escaped form of a text without quotes; bytes before i need no
// escaping.
void AppendEscaped(std::string& out, std::string_view value, size_t i) {
  size_t start = 0;  // first byte not yet copied
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(value.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len = Utf8Length(value, i);
    if (len == 0) {
      out.append(value.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
      out.append(value.data() + start, i - start);
      out += (static_cast<unsigned char>(value[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(value.data() + start, value.size() - start);
}

}  // namespace

void JsonWriter::AppendQuoted(std::string& out, std::string_view value) {
  // Most texts hold nothing to escape: copied whole.
  const size_t i = FirstSpecial(value);
  if (i == value.size()) {
    AppendPlain(out, {}, value, {});
    return;
  }
  out += '"';
  AppendEscaped(out, value, i);
  out += '"';
}

void JsonWriter::AppendQuotedCut(std::string& out, std::string_view value, size_t max) {
  if (value.size() <= max) {
    AppendQuoted(out, value);
    return;
  }
  // Only the bytes kept are escaped; what was left out is said inside the quotes.
  const size_t cut = CutPoint(value, max);
  const std::string_view kept = value.substr(0, cut);
  out += '"';
  AppendEscaped(out, kept, FirstSpecial(kept));
  AppendLeftOut(out, value.size() - cut);
  out += '"';
}

std::string JsonWriter::FormatDouble(double value) {
  double a = std::fabs(value);
  return FormatShortest(value, a != 0 && (a < 1e-6 || a >= 1e21));
}

std::string JsonWriter::FormatFloat(float value) {
  float a = std::fabs(value);
  return FormatShortest(value, a != 0 && (a < 1e-6f || a >= 1e21f));
}

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  const bool comma = !after_key_ && need_comma_;
  after_key_ = false;
  if (FirstSpecial(key) == key.size()) {
    AppendPlain(out_, comma ? std::string_view(",") : std::string_view(), key, ":");
  } else {
    if (comma) out_ += ',';
    AppendQuoted(out_, key);
    out_ += ':';
  }
  after_key_ = true;
  return *this;
}

JsonWriter JsonWriter::ForLog() {
  JsonWriter w;
  w.cut_ = kLoggedText;
  return w;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  Separate();
  if (cut_ == 0) {
    AppendQuoted(out_, value);
  } else {
    AppendQuotedCut(out_, value, cut_);
  }
  need_comma_ = true;
  return *this;
}

void JsonWriter::Reserve(size_t bytes) { out_.reserve(bytes); }

JsonWriter& JsonWriter::Int(int64_t value) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  Separate();
  if (!std::isfinite(value)) {
    if (error_.empty()) {
      error_ = "json: unsupported value: ";
      error_ += std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    }
    out_ += "null";
  } else {
    out_ += FormatDouble(value);
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Float(float value) {
  Separate();
  if (!std::isfinite(value)) {
    if (error_.empty()) {
      error_ = "json: unsupported value: ";
      error_ += std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
    }
    out_ += "null";
  } else {
    out_ += FormatFloat(value);
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Time(TimePoint value) {
  Separate();
  out_ += '"';
  out_ += FormatRFC3339(value);
  out_ += '"';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginString() {
  Separate();
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::StringPiece(std::string_view piece) {
  AppendEscaped(out_, piece, FirstSpecial(piece));
  return *this;
}

JsonWriter& JsonWriter::EndString() {
  out_ += '"';
  need_comma_ = true;
  return *this;
}

}  // namespace core
