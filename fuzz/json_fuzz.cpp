// JSON decoding on any bytes, both reading styles, into a record with a
// field of every kind (nested record, list of records, scalar list, pointer
// field and a custom hook included), and the Go-style number parsers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_in.h"
#include "core/strconv.h"
#include "core/time.h"

namespace {

struct Item {
  std::string name;
  int64_t n = 0;
};

// The scalar members start from set defaults, so a key missing from the input leaves a known value
// instead of an uninitialised one.
struct Record {
  std::string s;
  bool b = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  core::TimePoint when{};
  std::optional<std::string> ptr;
  std::vector<int64_t> ints;
  std::vector<std::string> texts;
  Item inner;
  std::vector<Item> items;
  int custom_calls = 0;
};

// One binding serves both the single record and the elements of a list, so the two decodes cover
// the same keys. The lambdas capture r by reference, so r has to stay alive while o is being
// decoded.
void Bind(core::JsonObject& o, Record& r) {
  o.Field("s", r.s);
  o.Field("b", r.b);
  o.Field("i8", r.i8);
  o.Field("i16", r.i16);
  o.Field("i32", r.i32, "int");
  o.Field("i64", r.i64);
  o.Field("u64", r.u64);
  o.Field("f32", r.f32);
  o.Field("f64", r.f64);
  o.Field("when", r.when);
  o.Field("ptr", r.ptr);
  o.Field("ints", r.ints, "int64");
  o.Field("texts", r.texts, "string");
  o.Object("inner", "fuzz.Item", [&r](core::JsonObject& io) {
    io.Field("name", r.inner.name);
    io.Field("n", r.inner.n);
  });
  o.List<Item>("items", "fuzz.Item", r.items, [](core::JsonObject& io, Item& it) {
    io.Field("name", it.name);
    io.Field("n", it.n);
  });
  // The hook gets the raw value and decodes it as a nested object into r.inner.name, the same
  // string that "inner" fills, so input holding both keys writes to one target twice. The count
  // rises before the decode, so values that fail are counted too.
  o.Custom("custom", [&r](const core::JsonValue& v) -> core::Status {
    ++r.custom_calls;
    return core::DecodeJsonValue(v, "fuzz.Item",
                                 [&r](core::JsonObject& io) { io.Field("name", r.inner.name); });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto style : {core::JsonStyle::kStream, core::JsonStyle::kUnmarshal}) {
    // A new record per style keeps the first decode's values out of the second.
    Record r;
    (void)core::DecodeJson(text, style, "fuzz.Record", [&r](core::JsonObject& o) { Bind(o, r); });
    std::vector<Record> list;
    (void)core::DecodeJsonList<Record>(text, style, "fuzz.Record", list,
                                       [](core::JsonObject& o, Record& e) { Bind(o, e); });
  }
  (void)core::ParseInt(text);
  (void)core::ParseInt(text, 8);
  (void)core::ParseUint(text, 32);
  (void)core::Atoi(text);
  (void)core::ParseFloat(text);
  (void)core::ParseFloat(text, 32);
  (void)core::ParseBool(text);
  // Failed decodes and parses are expected here and dropped; only a crash or a sanitizer report
  // makes a finding.
  return 0;
}
