/*
 * Turns JSON text into typed C++ fields, with the error texts and decoding rules of Go's
 * encoding/json. ScanValue feeds the body to Scanner first, because Builder and JsonListReader
 * index the text without checking it and rely on a value already found valid. JsonDocument::Build
 * then makes the tree and keeps the source text of each number not stored as an integer. For
 * decoding, a callback registers bindings on a JsonObject, whose Decode matches keys to them and
 * hands each value to the shared DecodeState. That state keeps the first type mismatch while
 * decoding goes on, whereas a stop error ends it.
 */
#include "core/json_in.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_writer.h"
#include "core/strconv.h"

namespace core {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as Go's JSON scanner shows it in an error: 'x', '\n', '\x01', 'Ã'.
std::string QuoteChar(unsigned char c) {
  // Both quote marks are handled before the general path, since inside single quotes it is the
  // single one that needs the backslash and the double one that does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as a code point, not as part of a UTF-8 sequence, so 0xC3 is shown as
  // U+00C3.
  AppendRune(utf8, c);
  std::string quoted = Quote(utf8);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Go's JSON scanner: a state machine fed one byte at a time, with the same
// states and error texts, so that the first bad byte gives the same message.
class Scanner {
 public:
  enum Op {
    kContinue,
    kEndContainer,  // closed an object or array (the value is complete when Depth() is 0)
    kEnd,           // the top-level value ended before this byte
    kError,
  };

  // Consumes one byte and moves the state. Numbers, strings and literals at top level are reported
  // complete only by the byte after them, so a caller at the end of its input must feed a blank to
  // finish them. Once the state is kError, each further call returns kError and the first message
  // stays.
  Op Step(unsigned char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        // Blanks must not reach BeginValue here: it would move to kBeginValue, where a closing
        // bracket is an error, and "[ ]" would be refused.
        if (IsSpace(c)) return kContinue;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case State::kBeginValue:
        return BeginValue(c);
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return kContinue;
        if (c == '}') {
          // After '{' the top entry is still kObjectKey, for which EndValue accepts nothing but
          // ':'. Switching it to kObjectValue lets the '}' of an empty object close it.
          parse_.back() = Parse::kObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case State::kBeginString:
        return BeginString(c);
      case State::kEndValue:
        return EndValue(c);
      case State::kEndTop:
        return EndTop(c);
      case State::kInString:
        if (c == '"') return To(State::kEndValue);
        if (c == '\\') return To(State::kInStringEsc);
        if (c < 0x20) return Error(c, "in string literal");
        return kContinue;
      case State::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            return To(State::kInString);
          case 'u':
            return To(State::kInStringEscU);
          default:
            return Error(c, "in string escape code");
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) return Error(c, "in \\u hexadecimal character escape");
        // Steps to the next state by adding one, so the four kInStringEscU states must stay
        // adjacent and in this order in State. The fourth hex digit leads back to the string.
        return To(state_ == State::kInStringEscU123
                      ? State::kInString
                      : static_cast<State>(static_cast<int>(state_) + 1));
      case State::kNeg:
        if (c == '0') return To(State::kZero);
        if (c >= '1' && c <= '9') return To(State::kOne);
        return Error(c, "in numeric literal");
      case State::kOne:
        if (IsDigit(c)) return kContinue;
        // A byte that is not a digit can follow a number starting with 1 to 9 just as it can
        // follow a lone 0, hence the shared handler.
        return Zero(c);
      case State::kZero:
        // No digit may follow a leading zero. In "[01]" the 1 goes through Zero to EndValue, which
        // reports it as "after array element".
        return Zero(c);
      case State::kDot:
        if (IsDigit(c)) return To(State::kDot0);
        return Error(c, "after decimal point in numeric literal");
      case State::kDot0:
        if (IsDigit(c)) return kContinue;
        if (c == 'e' || c == 'E') return To(State::kE);
        return EndValue(c);
      case State::kE:
        if (c == '+' || c == '-') return To(State::kESign);
        return ESign(c);
      case State::kESign:
        return ESign(c);
      case State::kE0:
        if (IsDigit(c)) return kContinue;
        return EndValue(c);
      case State::kLiteral:
        if (c != literal_[literal_pos_]) {
          std::string context = "in literal ";
          context += literal_;
          context += " (expecting ";
          context += QuoteChar(static_cast<unsigned char>(literal_[literal_pos_]));
          context += ")";
          return Error(c, context);
        }
        // After the last letter the value is complete but not yet ended; EndValue judges the next
        // byte, so "truex" fails there and not as part of the literal.
        if (++literal_pos_ == literal_.size()) state_ = State::kEndValue;
        return kContinue;
      case State::kError:
        return kError;
    }
    return kError;
  }

  // The number of containers still open; 0 also before the first value and for a top-level scalar.
  size_t Depth() const { return parse_.size(); }
  bool end_top() const { return end_top_; }
  bool failed() const { return state_ == State::kError; }
  const std::string& error() const { return error_; }

 private:
  enum class State {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    kOne,
    kZero,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kLiteral,
    kError,
  };
  // What the innermost open container is waiting to finish. An object's entry flips between
  // kObjectKey and kObjectValue at each ':' and ',', while an array's entry stays the same.
  enum class Parse { kObjectKey, kObjectValue, kArrayValue };
  static constexpr size_t kMaxDepth = 10000;

  Op To(State s) {
    state_ = s;
    return kContinue;
  }

  Op Error(unsigned char c, std::string_view context) {
    state_ = State::kError;
    error_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return kError;
  }

  // Callers set the next state before calling this, so that the kError state set on too much depth
  // is not overwritten. The 10000th nested container is accepted and the 10001st is refused.
  Op Push(unsigned char c, Parse p) {
    parse_.push_back(p);
    if (parse_.size() > kMaxDepth) return Error(c, "exceeded max depth");
    return kContinue;
  }

  // Closing the outermost container completes the document at once, without waiting for another
  // byte as a top-level number must.
  void Pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
  }

  Op Literal(std::string_view word) {
    literal_ = word;
    // Starts at 1 because BeginValue has already matched the first letter.
    literal_pos_ = 1;
    return To(State::kLiteral);
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return To(State::kBeginValue);
    switch (c) {
      case '{':
        state_ = State::kBeginStringOrEmpty;
        return Push(c, Parse::kObjectKey);
      case '[':
        state_ = State::kBeginValueOrEmpty;
        return Push(c, Parse::kArrayValue);
      case '"':
        return To(State::kInString);
      case '-':
        return To(State::kNeg);
      case '0':
        return To(State::kZero);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c >= '1' && c <= '9') return To(State::kOne);
        return Error(c, "looking for beginning of value");
    }
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return To(State::kBeginString);
    if (c == '"') return To(State::kInString);
    return Error(c, "looking for beginning of object key string");
  }

  // Handles the byte that follows a finished value, or that closes a container. The top of parse_
  // decides which separators are legal, and with no container open the value was the whole
  // document.
  Op EndValue(unsigned char c) {
    if (parse_.empty()) {
      // The state must be set before EndTop runs, since EndTop may replace it with kError.
      state_ = State::kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) return To(State::kEndValue);
    switch (parse_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          parse_.back() = Parse::kObjectValue;
          return To(State::kBeginValue);
        }
        return Error(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          parse_.back() = Parse::kObjectKey;
          return To(State::kBeginString);
        }
        if (c == '}') {
          Pop();
          return kEndContainer;
        }
        return Error(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') return To(State::kBeginValue);
        if (c == ']') {
          Pop();
          return kEndContainer;
        }
        return Error(c, "after array element");
    }
    return kError;
  }

  // Returns kEnd even when it has just recorded an error. A stream reader can therefore take the
  // value and stop before this byte, while a reader of a whole body has to look at failed() as
  // well.
  Op EndTop(unsigned char c) {
    // A byte after the value is reported on the next step, as Go does.
    if (!IsSpace(c)) Error(c, "after top-level value");
    return kEnd;
  }

  Op Zero(unsigned char c) {
    if (c == '.') return To(State::kDot);
    if (c == 'e' || c == 'E') return To(State::kE);
    return EndValue(c);
  }

  // Demands the first exponent digit, so both "1e" and "1e+" fail when something other than a
  // digit follows.
  Op ESign(unsigned char c) {
    if (IsDigit(c)) return To(State::kE0);
    return Error(c, "in exponent of numeric literal");
  }

  State state_ = State::kBeginValue;
  std::vector<Parse> parse_;
  bool end_top_ = false;
  // Views one of the string constants passed to Literal, so it never dangles.
  std::string_view literal_;
  size_t literal_pos_ = 0;
  std::string error_;
};

// Builds the document of a value that the scanner has found valid.
class Builder {
 public:
  explicit Builder(std::string_view text) : s_(text) {}

  // Works with an explicit stack of open containers instead of recursion, so nesting up to the
  // scanner's limit does not use up the call stack. It does no checking of its own: each byte that
  // is not one of the tested letters or brackets is read as a number.
  JsonValue Build() {
    JsonValue root;
    // These pointers stay valid although the containers are vectors: a parent gets no new element,
    // and so cannot reallocate, until the child on top of it has been popped.
    std::vector<JsonValue*> stack;
    std::string key;
    // Puts a value in place; returns where it now lives.
    auto place = [&](JsonValue&& v) -> JsonValue* {
      if (stack.empty()) {
        root = std::move(v);
        return &root;
      }
      JsonValue* top = stack.back();
      if (top->is_array()) {
        auto& array = top->get_ref<JsonValue::array_t&>();
        array.push_back(std::move(v));
        return &array.back();
      }
      // Repeated keys are kept, in order, as Go's decoder sees each of them.
      auto& members =
          static_cast<JsonValue::object_t::Container&>(top->get_ref<JsonValue::object_t&>());
      // Appending to the underlying container skips the duplicate check of the map interface. The
      // key is moved out here, before a nested object reads its own, so one key variable serves
      // all levels.
      members.emplace_back(std::move(key), std::move(v));
      return &members.back().second;
    };
    for (;;) {
      SkipSpace();
      char c = s_[i_];
      if (c == '{' || c == '[') {
        // The container goes into its parent while still empty and is filled in place, which
        // avoids moving finished subtrees.
        stack.push_back(place(c == '{' ? JsonValue::object() : JsonValue::array()));
        ++i_;
        SkipSpace();
        if (s_[i_] != '}' && s_[i_] != ']') {
          if (c == '{') ReadKey(key);
          continue;
        }
        ++i_;
        stack.pop_back();
      } else if (c == '"') {
        place(String());
      } else if (c == 't') {
        place(true);
        i_ += 4;
      } else if (c == 'f') {
        place(false);
        i_ += 5;
      } else if (c == 'n') {
        place(nullptr);
        i_ += 4;
      } else {
        place(Number());
      }
      // Close finished containers up to the next value.
      for (;;) {
        // An empty stack means the root value is complete. For a top-level scalar this returns
        // before any byte past the end is read.
        if (stack.empty()) return root;
        SkipSpace();
        // The byte is ',' or a closing bracket, as nothing else can follow a value in valid text.
        // A bracket pops one level and the loop goes on, so "]]}" closes three containers in a
        // row.
        char d = s_[i_++];
        if (d == ',') {
          if (stack.back()->is_object()) ReadKey(key);
          break;
        }
        stack.pop_back();
      }
    }
  }

  // Moves the texts out, so it is to be called once, after Build. The spans index into the string
  // it returns.
  std::string TakeFloatChars() { return std::move(float_chars_); }
  const std::vector<std::pair<uint32_t, uint32_t>>& float_spans() const { return float_spans_; }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  void ReadKey(std::string& key) {
    SkipSpace();
    key = String();
    SkipSpace();
    ++i_;  // ':'
  }

  // Four hex digits of a \u escape at p, or -1.
  int32_t U4(size_t p) const {
    // The bounds and prefix tests let String probe for a second escape wherever it stands. The
    // result -1 fails its low-surrogate range test, so no separate check is needed.
    if (p + 6 > s_.size() || s_[p] != '\\' || s_[p + 1] != 'u') return -1;
    int32_t r = 0;
    for (size_t k = p + 2; k < p + 6; ++k) {
      char c = s_[k];
      // Setting bit 0x20 turns an upper-case letter into lower case: 'F' (0x46) becomes 'f'
      // (0x66), which gives 5 + 10 = 15.
      int d = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      r = r * 16 + d;
    }
    return r;
  }

  // A string literal with Go's decoding: invalid UTF-8 bytes and unpaired
  // surrogate escapes become U+FFFD.
  std::string String() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        char e = s_[i_ + 1];
        if (e != 'u') {
          switch (e) {
            case 'b':
              out += '\b';
              break;
            case 'f':
              out += '\f';
              break;
            case 'n':
              out += '\n';
              break;
            case 'r':
              out += '\r';
              break;
            case 't':
              out += '\t';
              break;
            default:
              out += e;  // \\ \/ \"
          }
          i_ += 2;
          continue;
        }
        int32_t r = U4(i_);
        i_ += 6;
        if (r >= 0xD800 && r < 0xE000) {
          int32_t r2 = U4(i_);
          // A pair joins into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600. If the second half does not fit, i_ has moved past the first escape alone, so
          // what follows is decoded on its own.
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            i_ += 6;
            AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00)));
            continue;
          }
          r = 0xFFFD;
        }
        AppendRune(out, static_cast<char32_t>(r));
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      Rune r = DecodeRune(s_.substr(i_));
      // Size 1 tells an invalid byte from a real U+FFFD, which takes three bytes in UTF-8 and is
      // copied like other valid text.
      if (r.value == 0xFFFD && r.size == 1) {
        AppendRune(out, 0xFFFD);
      } else {
        out.append(s_.substr(i_, r.size));
      }
      i_ += r.size;
    }
  }

  // Picks the narrowest fit: int64 first, then uint64, then double. 9223372036854775807 is stored
  // as int64, 9223372036854775808 as uint64, and 18446744073709551616 as a double. Whatever ends
  // up as a double also has its source text recorded, so its digits are not lost.
  JsonValue Number() {
    size_t start = i_;
    bool integer = true;
    if (s_[i_] == '-') ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integer = false;
      } else if (!IsDigit(c)) {
        break;
      }
      ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    // "-0" goes the float way because an integer cannot hold the sign of a zero.
    if (integer && text != "-0") {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc()) return n;
      uint64_t u = 0;
      auto [pu, ecu] = std::from_chars(text.data(), text.data() + text.size(), u);
      if (ecu == std::errc()) return u;
    }
    auto value = ParseFloat(text);
    // The offset is taken before the text is appended. There must be exactly one span for each
    // double in the tree, in document order, because JsonDocument::Build pairs them by position.
    float_spans_.emplace_back(static_cast<uint32_t>(float_chars_.size()),
                              static_cast<uint32_t>(text.size()));
    float_chars_.append(text);
    if (value) return *value;
    // The infinity is a placeholder that keeps the node a float; decoding goes back to the
    // recorded text and parses it for the target type.
    return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;  // beyond the range of a float64
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string float_chars_;
  std::vector<std::pair<uint32_t, uint32_t>> float_spans_;  // offset, length in float_chars_
};

std::unexpected<core::Error> SyntaxError(std::string message) {
  return core::Fail(ErrorKind::kInvalid, std::move(message));
}

std::string_view JsonKindName(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::string:
      return "string";
    case JsonValue::value_t::boolean:
      return "bool";
    case JsonValue::value_t::array:
      return "array";
    case JsonValue::value_t::object:
      return "object";
    case JsonValue::value_t::null:
      return "null";
    // Signed, unsigned and floating values share one name, as JSON has a single number type.
    default:
      return "number";
  }
}

// "time.Time" becomes "Time"; a name without a dot is returned whole.
std::string_view Unqualified(std::string_view type_name) {
  size_t dot = type_name.rfind('.');
  return dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);
}

// The Go type named in error messages when a binding gives none of its own.
std::string_view DefaultTypeName(json_detail::Kind kind) {
  using json_detail::Kind;
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kTime:
      return "time.Time";
  }
  return "";
}

// Turns the run-time kind into a compile-time type by calling f with a matching tag. Scalar casts
// its untyped pointer to that type, so the kind and the real type of the bound field must agree
// exactly.
template <class F>
void WithType(json_detail::Kind kind, F&& f) {
  using json_detail::Kind;
  switch (kind) {
    case Kind::kString:
      return f(std::type_identity<std::string>{});
    case Kind::kBool:
      return f(std::type_identity<bool>{});
    case Kind::kInt8:
      return f(std::type_identity<int8_t>{});
    case Kind::kInt16:
      return f(std::type_identity<int16_t>{});
    case Kind::kInt32:
      return f(std::type_identity<int32_t>{});
    case Kind::kInt64:
      return f(std::type_identity<int64_t>{});
    case Kind::kUint64:
      return f(std::type_identity<uint64_t>{});
    case Kind::kFloat32:
      return f(std::type_identity<float>{});
    case Kind::kFloat64:
      return f(std::type_identity<double>{});
    case Kind::kTime:
      return f(std::type_identity<core::TimePoint>{});
  }
}

// Go's case-insensitive key match (ASCII letters, plus the Kelvin sign and
// the long s, which fold to ASCII letters).
char32_t Fold(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
  if (r == 0x212A) return 'K';
  if (r == 0x017F) return 'S';
  return r;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  // Compares rune by rune and not by length, because keys that fold alike can differ in size: the
  // Kelvin sign takes three bytes and matches a one-byte "k".
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    if (Fold(ra.value) != Fold(rb.value)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace

// ---- JsonDocument ----

struct JsonDocument::Impl {
  // The addresses in floats point into this tree, so it must not be changed or moved out once they
  // are recorded.
  JsonValue value;
  std::string float_chars;
  // Non-integer numbers by address, sorted, with their text in float_chars.
  std::vector<std::pair<const JsonValue*, std::pair<uint32_t, uint32_t>>> floats;
};

// Impl lives on the heap, so moving a document leaves its nodes where they are and the addresses
// in floats stay good. A moved-from document has no Impl, and its value must not be asked for.
JsonDocument::JsonDocument() : impl_(std::make_unique<Impl>()) {}
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

const JsonValue& JsonDocument::value() const { return impl_->value; }

// Gives a number back as it was written where the value alone could not, for example "1.50" or an
// integer of thirty digits. The lookup is by address: pass the node inside this document, as a
// copy is not found and gets the formatted double instead.
std::string JsonDocument::NumberText(const JsonValue& number) const {
  // The library counts unsigned values as integers too, so they are excluded here; above the int64
  // range, get<int64_t> would give a wrong number.
  if (number.is_number_integer() && !number.is_number_unsigned())
    return std::to_string(number.get<int64_t>());
  if (number.is_number_unsigned()) return std::to_string(number.get<uint64_t>());
  const auto& floats = impl_->floats;
  auto it = std::lower_bound(
      floats.begin(), floats.end(), &number,
      [](const auto& entry, const JsonValue* p) { return std::less<>()(entry.first, p); });
  if (it != floats.end() && it->first == &number) {
    return impl_->float_chars.substr(it->second.first, it->second.second);
  }
  return core::JsonWriter::FormatDouble(number.get<double>());
}

namespace {

// The length of the first JSON value of a body (with the blanks that end it),
// once the scanner has found it valid; or the scanner's error.
core::Result<size_t> ScanValue(std::string_view body, JsonStyle style) {
  Scanner scan;
  size_t end = std::string_view::npos;
  // kStream takes the first value and ignores what follows, so "{} x" is accepted. The other
  // branch requires the whole body to be one value with nothing but blanks around it.
  if (style == JsonStyle::kStream) {
    for (size_t i = 0; i < body.size() && end == std::string_view::npos; ++i) {
      switch (scan.Step(static_cast<unsigned char>(body[i]))) {
        case Scanner::kEnd:
          // The byte that ended the value is not part of it, whereas a closing bracket is, hence i
          // here and i + 1 below.
          end = i;
          break;
        case Scanner::kEndContainer:
          if (scan.Depth() == 0) end = i + 1;
          break;
        case Scanner::kError:
          return SyntaxError(scan.error());
        case Scanner::kContinue:
          break;
      }
    }
    if (end == std::string_view::npos) {
      // A blank stands in for the end of input and completes a bare "12" or "true". If the value
      // is still open, the scanner's own message about that blank is dropped in favour of an EOF
      // text.
      if (scan.Step(' ') == Scanner::kEnd) {
        end = body.size();
      } else {
        bool blank = std::all_of(body.begin(), body.end(),
                                 [](char c) { return IsSpace(static_cast<unsigned char>(c)); });
        return SyntaxError(blank ? "EOF" : "unexpected EOF");
      }
    }
  } else {
    for (char c : body) {
      if (scan.Step(static_cast<unsigned char>(c)) == Scanner::kError)
        return SyntaxError(scan.error());
    }
    // The blank finishes a top-level scalar. Cut-off input can end in two ways: for "1." the blank
    // itself is the bad character, while an open string takes it as content and falls through to
    // "unexpected end of JSON input".
    if (!scan.failed() && !scan.end_top()) scan.Step(' ');
    if (scan.failed()) return SyntaxError(scan.error());
    if (!scan.end_top()) return SyntaxError("unexpected end of JSON input");
    end = body.size();
  }
  return end;
}

}  // namespace

// The document owns its strings and number texts, so body need not outlive the call.
core::Result<JsonDocument> ParseJson(std::string_view body, JsonStyle style) {
  auto end = ScanValue(body, style);
  if (!end) return core::Fail(end.error());
  return JsonDocument::Build(body.substr(0, *end));
}

JsonDocument JsonDocument::Build(std::string_view text) {
  JsonDocument doc;
  Builder builder(text);
  // The tree is put in its final place before any address is taken; addresses inside the builder's
  // own root would not survive the move.
  doc.impl_->value = builder.Build();
  doc.impl_->float_chars = builder.TakeFloatChars();
  // Pair the non-integer numbers with their texts: both are in document order.
  const auto& spans = builder.float_spans();
  auto& floats = doc.impl_->floats;
  floats.reserve(spans.size());
  std::vector<const JsonValue*> todo = {&doc.impl_->value};
  // Visits the tree depth first and can stop as soon as each span has found its node, at once when
  // there are none.
  while (!todo.empty() && floats.size() < spans.size()) {
    const JsonValue* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      // The count of nodes found so far is also the index of the next span.
      floats.emplace_back(v, spans[floats.size()]);
    } else if (v->is_array()) {
      const auto& array = v->get_ref<const JsonValue::array_t&>();
      // Children are pushed last to first, so that the first one is popped next and floats are met
      // in the order they were written.
      for (auto it = array.rbegin(); it != array.rend(); ++it) todo.push_back(&*it);
    } else if (v->is_object()) {
      const auto& object = v->get_ref<const JsonValue::object_t&>();
      for (auto it = object.rbegin(); it != object.rend(); ++it) todo.push_back(&it->second);
    }
  }
  // NumberText does a binary search by address, so the order changes from document order here.
  // std::less gives a total order even for pointers into different vectors, which plain < does not
  // promise.
  std::sort(floats.begin(), floats.end(),
            [](const auto& a, const auto& b) { return std::less<>()(a.first, b.first); });
  return doc;
}

// Steps through a list the scanner has found valid.
struct JsonListReader {
  std::string_view s;
  size_t i = 0;

  void SkipSpace() {
    while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  }

  // The element that starts at i, up to the comma or bracket that ends it
  // (blanks after it left out); i is left on that comma or bracket.
  std::string_view Element() {
    // Finds the end by tracking brackets and strings, without building anything. For {"a":[1,2]} ,
    // 3 the inner comma is passed at depth 2, and the scan stops on the comma met at depth 0.
    const size_t start = i;
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped byte, so that an escaped quote does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    size_t end = i;
    while (end > start && IsSpace(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(start, end - start);
  }

  core::Result<JsonListWalk> Walk(const JsonElementFn& each) {
    SkipSpace();
    JsonListWalk walk;
    walk.first = s[i];
    // Reports the first character and leaves it to the caller to deal with a value that is not a
    // list; each is not called in that case.
    if (walk.first != '[' && walk.first != '{') return walk;
    ++i;
    SkipSpace();
    walk.empty = s[i] == ']' || s[i] == '}';
    if (walk.first != '[' || walk.empty) return walk;
    for (;;) {
      SkipSpace();
      const std::string_view element = Element();
      // Each element gets a document of its own, so the list is never held here as one tree. An
      // error from the callback ends the walk and is passed on.
      if (auto st = each(JsonDocument::Build(element)); !st) return core::Fail(st.error());
      if (s[i] == ']') return walk;
      ++i;  // ','
    }
  }
};

core::Result<JsonListWalk> WalkJsonList(std::string_view body, JsonStyle style,
                                        const JsonElementFn& each) {
  // The whole value is checked before the first callback, so a syntax error in the last element is
  // returned without any element having been handed out.
  auto end = ScanValue(body, style);
  if (!end) return core::Fail(end.error());
  JsonListReader reader{body.substr(0, *end)};
  return reader.Walk(each);
}

// ---- decoding ----

namespace json_detail {

// One registered field. The shape decides which members count: kind, optional and out for scalars,
// fields for objects, ops with element_kind or element_fields for lists, and custom alone for
// custom decoders.
struct Binding {
  enum class Shape { kScalar, kObject, kList, kCustom };
  Shape shape = Shape::kScalar;
  std::string key;
  std::string type_name;  // Go type of the value (of the elements for lists); empty for the default
  Kind kind = Kind::kString;
  std::optional<Kind> element_kind;  // lists: scalar elements, or records when empty
  bool optional = false;
  void* out = nullptr;
  JsonFields fields;
  ListOps ops;
  std::function<void(size_t, JsonObject&)> element_fields;
  std::function<core::Status(const JsonValue&)> custom;
};

struct DecodeState {
  const JsonDocument* doc = nullptr;
  // These view the keys held in the bindings of the JsonObjects now decoding, so no binding may be
  // added to them during Decode.
  std::vector<std::string_view> path;  // JSON keys of the fields being decoded
  std::string_view struct_name;        // the record whose field is being decoded
  std::optional<core::Error> saved;    // the first type mismatch
  std::optional<core::Error> stop;     // an error that ends the decoding

  // A stop error wins over an earlier mismatch, even though the mismatch was met first.
  core::Status Result() const {
    if (stop) return std::unexpected(*stop);
    if (saved) return std::unexpected(*saved);
    return {};
  }

  // Keeps the first mismatch and lets decoding continue, so the remaining fields are still filled.
  // A string for an int64 field "qty" of record Item, itself under the key "item", reads: json:
  // cannot unmarshal string into Go struct field Item.item.qty of type int64.
  void TypeError(std::string_view what, std::string_view go_type) {
    if (saved) return;
    std::string msg = "json: cannot unmarshal ";
    msg += what;
    if (path.empty()) {
      msg += " into Go value of type ";
    } else {
      msg += " into Go struct field ";
      msg += struct_name;
      for (std::string_view key : path) {
        msg += '.';
        msg += key;
      }
      msg += " of type ";
    }
    msg += go_type;
    saved = core::Error(ErrorKind::kInvalid, std::move(msg));
  }

  std::string NumberText(const JsonValue& v) const {
    // Without a document the source text is not at hand, so the number is written from its stored
    // value.
    if (doc != nullptr) return doc->NumberText(v);
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return core::JsonWriter::FormatDouble(v.get<double>());
  }

  void Assign(const JsonValue& v, std::string& out, std::string_view go_type) {
    if (!v.is_string()) return TypeError(JsonKindName(v), go_type);
    out = v.get_ref<const std::string&>();
  }

  void Assign(const JsonValue& v, bool& out, std::string_view go_type) {
    if (!v.is_boolean()) return TypeError(JsonKindName(v), go_type);
    out = v.get<bool>();
  }

  void Assign(const JsonValue& v, core::TimePoint& out, std::string_view) {
    if (!v.is_string()) {
      // A bad time ends the decoding at once, unlike other mismatches, which go through TypeError.
      stop = core::Error(ErrorKind::kInvalid, "Time.UnmarshalJSON: input is not a JSON string");
      return;
    }
    auto t = core::ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) {
      stop = t.error();
      return;
    }
    out = *t;
  }

  // Parses the number's text again at the width of the target, 8 bits for int8_t, instead of
  // converting the stored value. On failure out keeps its value and the message quotes the text,
  // as in "number 300". A bool is arithmetic too, but the plain overload above is preferred for
  // it.
  template <class T>
  requires std::is_arithmetic_v<T>
  void Assign(const JsonValue& v, T& out, std::string_view go_type) {
    if (!v.is_number()) return TypeError(JsonKindName(v), go_type);
    std::string text = NumberText(v);
    bool ok = false;
    if constexpr (std::is_floating_point_v<T>) {
      auto n = ParseFloat(text, sizeof(T) * 8);
      if ((ok = n.has_value())) out = static_cast<T>(*n);
    } else if constexpr (std::is_unsigned_v<T>) {
      auto n = ParseUint(text, sizeof(T) * 8);
      if ((ok = n.has_value())) out = static_cast<T>(*n);
    } else {
      auto n = ParseInt(text, sizeof(T) * 8);
      if ((ok = n.has_value())) out = static_cast<T>(*n);
    }
    if (!ok) TypeError("number " + text, go_type);
  }

  // The pointer must lead to a T, or to a std::optional<T> when optional is set. A null resets an
  // optional and leaves a plain field as it was.
  void Scalar(const JsonValue& v, Kind kind, void* out, bool optional, std::string_view go_type) {
    if (go_type.empty()) go_type = DefaultTypeName(kind);
    WithType(kind, [&]<class T>(std::type_identity<T>) {
      if (optional) {
        auto& opt = *static_cast<std::optional<T>*>(out);
        if (v.is_null()) {
          opt.reset();
          return;
        }
        // The optional is filled before the value is assigned, so after a type mismatch it holds a
        // default value and is not empty.
        if (!opt) opt.emplace();
        Assign(v, *opt, go_type);
      } else if (!v.is_null()) {
        Assign(v, *static_cast<T*>(out), go_type);
      }
    });
  }

  // A record value: null leaves it, an object fills it.
  void Record(const JsonValue& v, std::string_view type_name, const JsonFields& fields) {
    if (v.is_null()) return;
    if (!v.is_object()) return TypeError(JsonKindName(v), type_name);
    JsonObject object(*this, Unqualified(type_name));
    // The callback has to register its bindings before Decode runs, because Decode looks up each
    // key among those present.
    fields(object);
    object.Decode(v);
  }

  // A list value: null empties it, an array replaces its elements.
  void List(const JsonValue& v, std::string_view element_type, std::optional<Kind> element_kind,
            const ListOps& ops, const std::function<void(size_t, JsonObject&)>& element_fields) {
    if (v.is_null()) {
      ops.clear();
      return;
    }
    if (element_type.empty() && element_kind) element_type = DefaultTypeName(*element_kind);
    // The type check comes before clear, so a value of the wrong kind leaves the old list
    // untouched.
    if (!v.is_array()) return TypeError(JsonKindName(v), "[]" + std::string(element_type));
    const auto& array = v.get_ref<const JsonValue::array_t&>();
    ops.clear();  // each element starts from its zero value
    ops.resize(array.size());
    // A mismatch in one element does not end the loop, but a stop error does; the elements after
    // it then keep their zero values.
    for (size_t i = 0; i < array.size() && !stop; ++i) {
      if (element_kind) {
        Scalar(array[i], *element_kind, ops.element(i), false, element_type);
      } else {
        Record(array[i], element_type, [&](JsonObject& o) { element_fields(i, o); });
      }
    }
  }

  void Value(const Binding& b, const JsonValue& v) {
    switch (b.shape) {
      case Binding::Shape::kScalar:
        return Scalar(v, b.kind, b.out, b.optional, b.type_name);
      case Binding::Shape::kObject:
        return Record(v, b.type_name, b.fields);
      case Binding::Shape::kList:
        return List(v, b.type_name, b.element_kind, b.ops, b.element_fields);
      case Binding::Shape::kCustom:
        // A custom decoder is also given null, and any error it returns ends the decoding.
        if (auto st = b.custom(v); !st) stop = st.error();
        return;
    }
  }
};

}  // namespace json_detail

JsonObject::JsonObject(json_detail::DecodeState& state, std::string_view struct_name)
    : state_(state), struct_name_(struct_name) {}

JsonObject::~JsonObject() = default;

// Stores the raw pointer and writes nothing yet, so the target must stay in place until Decode has
// finished.
void JsonObject::Bind(std::string_view key, std::string_view go_type, json_detail::Kind kind,
                      void* out, bool optional) {
  json_detail::Binding& b = bindings_.emplace_back();
  b.key = key;
  b.type_name = go_type;
  b.kind = kind;
  b.out = out;
  b.optional = optional;
}

void JsonObject::BindList(std::string_view key, std::string_view type_name,
                          std::optional<json_detail::Kind> kind, json_detail::ListOps ops,
                          std::function<void(size_t, JsonObject&)> element_fields) {
  json_detail::Binding& b = bindings_.emplace_back();
  b.shape = json_detail::Binding::Shape::kList;
  b.key = key;
  b.type_name = type_name;
  b.element_kind = kind;
  b.ops = std::move(ops);
  b.element_fields = std::move(element_fields);
}

void JsonObject::Object(std::string_view key, std::string_view type_name, JsonFields fields) {
  json_detail::Binding& b = bindings_.emplace_back();
  b.shape = json_detail::Binding::Shape::kObject;
  b.key = key;
  b.type_name = type_name;
  b.fields = std::move(fields);
}

void JsonObject::Custom(std::string_view key,
                        std::function<core::Status(const JsonValue&)> decode) {
  json_detail::Binding& b = bindings_.emplace_back();
  b.shape = json_detail::Binding::Shape::kCustom;
  b.key = key;
  b.custom = std::move(decode);
}

void JsonObject::Decode(const JsonValue& object) {
  // Members are taken in document order and repeated keys are each decoded, so {"a":1,"a":2}
  // leaves 2 in the field. Fields whose key does not appear are not touched.
  for (const auto& [key, value] : object.get_ref<const JsonValue::object_t&>()) {
    // A key names the field with exactly that key, else the first field
    // whose key equals it without regard to letter case.
    const json_detail::Binding* match = nullptr;
    // The exact search runs through all bindings before the looser one starts; otherwise a field
    // "ID" registered first would take the key "id" from a field of that name.
    for (const auto& b : bindings_) {
      if (b.key == key) {
        match = &b;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& b : bindings_) {
        if (FoldEqual(b.key, key)) {
          match = &b;
          break;
        }
      }
    }
    // Unknown keys are ignored, not reported.
    if (match == nullptr) continue;
    // The path grows by one key per nesting level, while the record name is replaced by the
    // innermost one. Both are put back afterwards, even on a stop error, so that messages for the
    // next member are right.
    size_t depth = state_.path.size();
    std::string_view outer = state_.struct_name;
    state_.path.push_back(match->key);
    state_.struct_name = struct_name_;
    state_.Value(*match, value);
    state_.path.resize(depth);
    state_.struct_name = outer;
    if (state_.stop) return;
  }
}

// doc may be null; otherwise it should be the document that holds value, since number texts are
// found by node address.
core::Status DecodeJsonValue(const JsonValue& value, std::string_view type_name,
                             const JsonFields& fields, const JsonDocument* doc) {
  json_detail::DecodeState state;
  state.doc = doc;
  state.Record(value, type_name, fields);
  return state.Result();
}

core::Status DecodeJsonListValue(const JsonValue& value, std::string_view type_name,
                                 const json_detail::ListOps& ops,
                                 const std::function<void(size_t, JsonObject&)>& element_fields,
                                 const JsonDocument* doc) {
  json_detail::DecodeState state;
  state.doc = doc;
  // No element kind is passed, so each element is decoded as a record through element_fields.
  state.List(value, type_name, std::nullopt, ops, element_fields);
  return state.Result();
}

core::Status DecodeJson(std::string_view body, JsonStyle style, std::string_view type_name,
                        const JsonFields& fields) {
  auto doc = ParseJson(body, style);
  if (!doc) return std::unexpected(doc.error());
  // The document lives until this call returns, so callbacks may read the values they are given
  // but must not keep references to them.
  return DecodeJsonValue(doc->value(), type_name, fields, &*doc);
}

}  // namespace core
