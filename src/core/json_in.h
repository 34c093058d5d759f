// Decoding of JSON request bodies into records, with the rules and error texts
// of Go's encoding/json, which clients see:
//  - only the first JSON value of the body is read (kStream; kUnmarshal
//    refuses anything but blanks after it);
//  - a key names a field by its JSON key exactly or, failing that, without
//    regard to letter case; keys that name no field are ignored;
//  - null leaves a field as it was (a list or an optional is emptied);
//  - a value of the wrong JSON type, or a number that does not fit the field
//    (1.5 or 1.0 into an integer, 300 into an 8-bit one), fails the decoding
//    with "json: cannot unmarshal number 1.5 into Go struct field Req.count
//    of type int64"; the other fields are still decoded.
//
// A handler lists its record's fields once:
//
//   Req req;
//   core::Status st = core::DecodeJson(body, core::JsonStyle::kStream, "meter.Req",
//                                      [&](core::JsonObject& o) {
//     o.Field("portal", req.portal);
//     o.Field("serialnumbers", req.serials);
//     o.Field("limit", req.limit, "int");        // Go type name when not the default
//     o.Object("meter", "meter.Meter", [&](core::JsonObject& m) { m.Field("id", req.meter.id); });
//     o.List("reads", "read.MeterRead", req.reads, [](core::JsonObject& r, MeterRead& read) {
//       r.Field("serialnumber", read.serial);
//     });
//   });
//
// Type names are Go's qualified names ("meter.Req"); error texts use them as Go
// does ("Go value of type meter.Req", "Go struct field Req.portal").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace core {

// A parsed JSON value; include <nlohmann/json.hpp> to look inside one.
using JsonValue = nlohmann::ordered_json;

enum class JsonStyle {
  // json.NewDecoder(body).Decode: anything after the first value is not read;
  // an empty (or blank) body is "EOF", a cut-off value "unexpected EOF".
  kStream,
  // json.Unmarshal: the body must be one value ("invalid character 'x' after
  // top-level value"); an empty or cut-off body is "unexpected end of JSON input".
  kUnmarshal,
};

// The first JSON value of a body. Objects keep their keys in order, repeated
// keys included; the source text of non-integer numbers is kept for error texts.
class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;

  const JsonValue& value() const;
  // The text of a number of this document as it stood in the body.
  std::string NumberText(const JsonValue& number) const;

 private:
  friend core::Result<JsonDocument> ParseJson(std::string_view body, JsonStyle style);
  friend struct JsonListReader;
  // The document of a text that holds one valid JSON value.
  static JsonDocument Build(std::string_view text);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the first JSON value of a body. Syntax errors have Go's texts:
// "invalid character 'x' looking for beginning of value",
// "invalid character '}' after object key", "unexpected end of JSON input" ...
[[nodiscard]] core::Result<JsonDocument> ParseJson(std::string_view body, JsonStyle style);

// What WalkJsonList found: the first byte of the value ('[' a list, '{' an
// object, '"' a string, ...) and, for a list or an object, whether it is empty.
struct JsonListWalk {
  char first = 0;
  bool empty = false;
};

// The first JSON value of a body read as a list one element at a time, so
// that a large list is never held whole: the body is checked first as
// ParseJson checks it (the same errors); then, when the value is a list, each
// element is built as a document of its own and handed to each, in order.
// The first error each returns ends the walk and is the result.
using JsonElementFn = std::function<core::Status(const JsonDocument& element)>;
[[nodiscard]] core::Result<JsonListWalk> WalkJsonList(std::string_view body, JsonStyle style,
                                                      const JsonElementFn& each);

namespace json_detail {
enum class Kind {
  kString,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint64,
  kFloat32,
  kFloat64,
  kTime
};

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, std::string>)
    return Kind::kString;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::kBool;
  else if constexpr (std::is_same_v<T, int8_t>)
    return Kind::kInt8;
  else if constexpr (std::is_same_v<T, int16_t>)
    return Kind::kInt16;
  else if constexpr (std::is_same_v<T, int32_t>)
    return Kind::kInt32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return Kind::kInt64;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return Kind::kUint64;
  else if constexpr (std::is_same_v<T, float>)
    return Kind::kFloat32;
  else if constexpr (std::is_same_v<T, double>)
    return Kind::kFloat64;
  else if constexpr (std::is_same_v<T, core::TimePoint>)
    return Kind::kTime;
  else
    static_assert(sizeof(T) == 0, "no JSON decoding for this field type");
}

// How a list field is resized and reached.
struct ListOps {
  std::function<void()> clear;
  std::function<void(size_t)> resize;
  std::function<void*(size_t)> element;  // scalar lists
};

struct DecodeState;
struct Binding;
}  // namespace json_detail

class JsonObject;
using JsonFields = std::function<void(JsonObject&)>;

// The fields of one record. Each call binds a JSON key to a member; the
// object's keys are decoded into them once the field list is complete.
class JsonObject {
 public:
  ~JsonObject();
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // std::string, bool, int8_t, int16_t, int32_t, int64_t, uint64_t, float,
  // double, core::TimePoint (an RFC 3339 string). go_type replaces the Go type
  // name of error texts ("int" for Go's int, a named type like "meter.State").
  template <class T>
  void Field(std::string_view key, T& out, std::string_view go_type = {}) {
    Bind(key, go_type, json_detail::KindOf<T>(), &out, false);
  }
  // A pointer field in Go: null empties it, any other value fills it.
  template <class T>
  void Field(std::string_view key, std::optional<T>& out, std::string_view go_type = {}) {
    Bind(key, go_type, json_detail::KindOf<T>(), &out, true);
  }
  // A list of scalars; go_type names the element type. null empties it.
  template <class T>
  void Field(std::string_view key, std::vector<T>& out, std::string_view go_type = {}) {
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> cannot be bound");
    BindList(key, go_type, json_detail::KindOf<T>(),
             json_detail::ListOps{[&out] { out.clear(); }, [&out](size_t n) { out.resize(n); },
                                  [&out](size_t i) -> void* { return &out[i]; }},
             nullptr);
  }

  // A nested record (type_name qualified, as "location.Meter").
  void Object(std::string_view key, std::string_view type_name, JsonFields fields);

  // A list of records; each element starts as T{} before its fields are bound,
  // so defaults can be set in the callback. null empties the list.
  template <class T>
  void List(std::string_view key, std::string_view type_name, std::vector<T>& out,
            std::type_identity_t<std::function<void(JsonObject&, T&)>> fields) {
    BindList(
        key, type_name, std::nullopt,
        json_detail::ListOps{[&out] { out.clear(); }, [&out](size_t n) { out.resize(n); }, nullptr},
        [&out, fields = std::move(fields)](size_t i, JsonObject& o) { fields(o, out[i]); });
  }

  // A value decoded by its own code (as a Go type with its own UnmarshalJSON,
  // money for one). The hook also gets null. Its error stops the decoding and
  // is returned as it is.
  void Custom(std::string_view key, std::function<core::Status(const JsonValue&)> decode);

 private:
  friend struct json_detail::DecodeState;
  JsonObject(json_detail::DecodeState& state, std::string_view struct_name);

  void Bind(std::string_view key, std::string_view go_type, json_detail::Kind kind, void* out,
            bool optional);
  void BindList(std::string_view key, std::string_view type_name,
                std::optional<json_detail::Kind> kind, json_detail::ListOps ops,
                std::function<void(size_t, JsonObject&)> element_fields);
  void Decode(const JsonValue& object);

  json_detail::DecodeState& state_;
  std::string struct_name_;  // unqualified, for "Go struct field <name>.<key>"
  std::vector<json_detail::Binding> bindings_;
};

// Parses the body and decodes its first value as the record type_name whose
// fields the callback binds. A top-level null decodes nothing; any other
// value that is not an object is "json: cannot unmarshal array into Go value
// of type <type_name>".
[[nodiscard]] core::Status DecodeJson(std::string_view body, JsonStyle style,
                                      std::string_view type_name, const JsonFields& fields);

// Decodes a value already parsed (an element of a streamed list, or a value
// in a Custom hook). Without its document, the error text of a non-integer
// number shows the number's shortest form instead of its source text.
[[nodiscard]] core::Status DecodeJsonValue(const JsonValue& value, std::string_view type_name,
                                           const JsonFields& fields,
                                           const JsonDocument* doc = nullptr);

// A body whose value is a list of records ("[]<type_name>" in error texts).
[[nodiscard]] core::Status DecodeJsonListValue(
    const JsonValue& value, std::string_view type_name, const json_detail::ListOps& ops,
    const std::function<void(size_t, JsonObject&)>& element_fields, const JsonDocument* doc);

template <class T>
[[nodiscard]] core::Status DecodeJsonList(
    std::string_view body, JsonStyle style, std::string_view type_name, std::vector<T>& out,
    std::type_identity_t<std::function<void(JsonObject&, T&)>> fields) {
  auto doc = ParseJson(body, style);
  if (!doc) return std::unexpected(doc.error());
  return DecodeJsonListValue(
      doc->value(), type_name,
      json_detail::ListOps{[&out] { out.clear(); }, [&out](size_t n) { out.resize(n); }, nullptr},
      [&out, &fields](size_t i, JsonObject& o) { fields(o, out[i]); }, &*doc);
}

}  // namespace core
