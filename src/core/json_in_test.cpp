/*
 * Checks the JSON decoder against literal bodies and the strconv functions against literal inputs,
 * with the expected results and error texts written out as strings. A table row for a body goes
 * through a decode into a new record, and then both the status message and a one-line text of the
 * record are compared, so a failed decode is also checked for what it left behind. The records
 * begin with values that are not empty, which lets the text tell a field left alone from one that
 * was emptied. The strconv rows take a shorter way: a result or its error is turned into one
 * string and compared.
 */
#include "core/json_in.h"

#include <gtest/gtest.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/strconv.h"
#include "core/time.h"

namespace core {
namespace {

struct Inner {
  int64_t n = 0;
  std::string s;
};

// The defaults of portal, serials and limit are deliberately not empty. A null for portal must
// leave "keep", which Describe passes over, while a null for serials or limit must show up as
// "serials=[]" and "limit=none". With empty defaults those two outcomes would look the same.
struct Req {
  std::string portal = "keep";
  int64_t count = 0;
  // Bound next to "count" to pin down key matching. For {"Count":1,"COUNT":2,"count":3} the
  // expected text is "count=3 Count=1": the exact keys reach their own fields, and "COUNT" must
  // not land here, or this would read 2.
  int64_t count_upper = 0;  // key "Count", next to "count"
  int8_t tiny = 0;
  double amount = 0;
  float ratio = 0;
  bool active = false;
  // The old element also proves that a decoded list replaces the contents: ["a","b"] must give
  // [a,b], not [old,a,b].
  std::vector<std::string> serials = {"old"};
  core::TimePoint when = core::kZeroTime;
  std::optional<int64_t> limit = 7;
  int64_t go_int = 0;
  Inner inner;
  std::vector<Inner> items;
  std::string price;  // "<amount> <currency>" from a hook that needs both keys
};

// Writes the number, a comma and the text in braces, so an element that set only n to 2 reads
// "{2,}" and an untouched one "{0,}".
std::string Show(const Inner& in) { return "{" + std::to_string(in.n) + "," + in.s + "}"; }

// The fields that differ from a fresh record.
std::string Describe(const Req& r) {
  // The yardstick for every comparison below. A field decoded to its own default, such as a limit
  // of 7, is therefore not listed, and test bodies need other values to prove that a field was
  // written.
  const Req d;
  std::string out;
  // Puts one blank between entries and none in front of the first. Entries come in the order of
  // the checks below, not in the order of the body's keys, so the expected strings must follow
  // that order.
  auto add = [&](std::string_view key, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += value;
  };
  if (r.portal != d.portal) add("portal", r.portal);
  if (r.count != d.count) add("count", std::to_string(r.count));
  if (r.count_upper != d.count_upper) add("Count", std::to_string(r.count_upper));
  if (r.tiny != d.tiny) add("tiny", std::to_string(r.tiny));
  if (r.amount != d.amount) add("amount", core::JsonWriter::FormatDouble(r.amount));
  // The float overload works from the shortest digits of a float, so 3.3 reads "3.3". Widened to
  // double first, it would read 3.299999952316284.
  if (r.ratio != d.ratio) add("ratio", core::JsonWriter::FormatFloat(r.ratio));
  if (r.active != d.active) add("active", r.active ? "true" : "false");
  // An emptied list differs from the default {"old"} and is written as "serials=[]". An element
  // that could not be decoded stays in its place as an empty text: ["a",1,"c"] gives [a,,c].
  if (r.serials != d.serials) {
    std::string list;
    for (const auto& s : r.serials) list += (list.empty() ? "" : ",") + s;
    add("serials", "[" + list + "]");
  }
  if (r.when != d.when) add("when", core::FormatRFC3339In(r.when, nullptr));
  // Comparing the optionals themselves covers the empty case too: no value differs from 7 and is
  // written as "none", and *r.limit is read only when there is a value.
  if (r.limit != d.limit) add("limit", r.limit ? std::to_string(*r.limit) : "none");
  if (r.go_int != d.go_int) add("go_int", std::to_string(r.go_int));
  // Inner has no operator==, so its members are compared one by one; a new member has to be added
  // here and in Show to be noticed.
  if (r.inner.n != d.inner.n || r.inner.s != d.inner.s) add("inner", Show(r.inner));
  // The default list is empty, so any element at all is shown, even one that holds only default
  // values, as "{0,}" does after the body {"items":[5]}.
  if (!r.items.empty()) {
    std::string list;
    for (const auto& i : r.items) list += Show(i);
    add("items", "[" + list + "]");
  }
  if (r.price != d.price) add("price", r.price);
  return out;
}

// Shared by the nested record, the list of records and the list bodies. Its signature is the one
// JsonObject::List expects of a callback, so it can be passed there by name.
void BindInner(JsonObject& o, Inner& in) {
  o.Field("n", in.n);
  o.Field("s", in.s);
}

// Binds the members of r by reference, and decoding writes straight into them. When an error is
// returned, r keeps whatever was decoded besides the failing field, and the tests rely on that.
core::Status DecodeReq(std::string_view body, JsonStyle style, Req& r) {
  return DecodeJson(body, style, "test.Req", [&](JsonObject& o) {
    o.Field("portal", r.portal);
    o.Field("count", r.count);
    o.Field("Count", r.count_upper);
    o.Field("tiny", r.tiny);
    o.Field("amount", r.amount);
    o.Field("ratio", r.ratio);
    o.Field("active", r.active);
    o.Field("serials", r.serials);
    o.Field("when", r.when);
    o.Field("limit", r.limit);
    // The third argument changes only the error text, which then ends in "of type int"; the member
    // is still an int64_t and is decoded as one.
    o.Field("go_int", r.go_int, "int");
    o.Object("inner", "test.Inner", [&](JsonObject& i) { BindInner(i, r.inner); });
    o.List("items", "test.Inner", r.items, BindInner);
    o.Custom("price", [&](const JsonValue& v) -> core::Status {
      // The hook is called for null as well. Without this line null would fail the object check
      // below and turn into an error instead of leaving price alone.
      if (v.is_null()) return {};
      // v is const, and the const operator[] of nlohmann::json must not be asked for a key that is
      // absent, so both keys are checked before they are read.
      if (!v.is_object() || !v.contains("amount") || !v.contains("currency")) {
        return core::Fail(core::ErrorKind::kInvalid, "money needs amount and currency");
      }
      // dump() gives the amount as JSON text, so {"amount":150,"currency":"KES"} becomes "150
      // KES".
      r.price = v["amount"].dump() + " " + v["currency"].get<std::string>();
      return {};
    });
  });
}

// Bit flags: kBoth is 1 | 2, so the loop can test a row against one decoder style with a single &.
// The enum is unscoped because that test needs the conversion to int.
enum Styles { kStream = 1, kUnmarshal = 2, kBoth = 3 };

// One body with one expected outcome. Where the two styles differ, as for an empty body ("EOF"
// against "unexpected end of JSON input"), the body has a row for each style.
struct BodyCase {
  std::string body;
  Styles styles;
  std::string error;   // empty: decodes
  std::string fields;  // Describe() afterwards
};

// Syntax errors are found before any field is written, so those rows expect an unchanged record.
// Type errors let decoding go on: in {"count":"5","portal":"p","tiny":1000} both count and tiny
// fail, only the error of count is reported, and portal is still set. The row of 10001 opening
// brackets goes one level past the nesting limit of 10000 in Go's decoder.
TEST(JsonInTest, DecodesBodiesAsGoDoes) {
  const std::vector<BodyCase> cases = {
      // Empty, cut off and malformed bodies.
      {"", kStream, "EOF", ""},
      {" \r\n\t", kStream, "EOF", ""},
      {"", kUnmarshal, "unexpected end of JSON input", ""},
      {"  ", kUnmarshal, "unexpected end of JSON input", ""},
      {R"({"portal":)", kStream, "unexpected EOF", ""},
      {R"({"portal":)", kUnmarshal, "unexpected end of JSON input", ""},
      {R"({"portal":"ab)", kStream, "unexpected EOF", ""},
      {"-", kStream, "unexpected EOF", ""},
      {"-", kUnmarshal, "invalid character ' ' in numeric literal", ""},
      {"x", kBoth, "invalid character 'x' looking for beginning of value", ""},
      {"\xc3\xa9", kBoth, "invalid character '\xc3\x83' looking for beginning of value", ""},
      {R"({"portal" 1})", kBoth, "invalid character '1' after object key", ""},
      {R"({"portal":"a" "count":1})", kBoth, "invalid character '\"' after object key:value pair",
       ""},
      {"{\"portal\":\"a\x01\"}", kBoth, "invalid character '\\x01' in string literal", ""},
      {"{\"portal\":\"a\nb\"}", kBoth, "invalid character '\\n' in string literal", ""},
      {R"({"portal":"\q"})", kBoth, "invalid character 'q' in string escape code", ""},
      {R"({"portal":"\u12x4"})", kBoth, "invalid character 'x' in \\u hexadecimal character escape",
       ""},
      {R"({1:2})", kBoth, "invalid character '1' looking for beginning of object key string", ""},
      {R"({"serials":["a" "b"]})", kBoth, "invalid character '\"' after array element", ""},
      {R"({"active":tru})", kBoth, "invalid character '}' in literal true (expecting 'e')", ""},
      {R"({"count":1.})", kBoth, "invalid character '}' after decimal point in numeric literal",
       ""},
      {R"({"count":1e+})", kBoth, "invalid character '}' in exponent of numeric literal", ""},
      {R"({"count":01})", kBoth, "invalid character '1' after object key:value pair", ""},
      {std::string(10001, '['), kBoth, "invalid character '[' exceeded max depth", ""},
      // Only the first value counts for the stream decoder.
      {R"({"portal":"a"} x)", kStream, "", "portal=a"},
      {R"({"portal":"a"}{"portal":"b"})", kStream, "", "portal=a"},
      {R"({"portal":"a"} x)", kUnmarshal, "invalid character 'x' after top-level value", ""},
      {"{\"portal\":\"a\"} \n", kUnmarshal, "", "portal=a"},
      // Values, keys and nulls.
      {R"({"portal":"p","count":-5,"tiny":-128,"amount":1.5e3,"ratio":3.3,"active":true,"serials":["a","b"],
          "when":"2021-08-16T10:04:05.25Z","limit":3,"go_int":9,"inner":{"n":1,"s":"x"},
          "items":[{"n":2},{"s":"y"}],"price":{"amount":150,"currency":"KES"}})",
       kBoth, "",
       "portal=p count=-5 tiny=-128 amount=1500 ratio=3.3 active=true serials=[a,b] "
       "when=2021-08-16T10:04:05.25Z limit=3 go_int=9 inner={1,x} items=[{2,}{0,y}] price=150 KES"},
      {R"({"portal":null,"count":null,"inner":null,"when":null,"serials":null,"limit":null})",
       kBoth, "", "serials=[] limit=none"},
      {R"({"PORTAL":"a","ſerials":["s"],"nope":[1,{"portal":"z"}]})", kBoth, "",
       "portal=a serials=[s]"},
      {R"({"portal":"a","Portal":"b"})", kBoth, "", "portal=b"},
      {R"({"portal":"a","portal":null})", kBoth, "", "portal=a"},
      {R"({"Count":1,"COUNT":2,"count":3})", kBoth, "", "count=3 Count=1"},
      {"{\"portal\":\"a\xff\\ud800\\u0041\\ud83d\\ude00\"}", kBoth, "",
       "portal=a\xef\xbf\xbd\xef\xbf\xbd"
       "A\xf0\x9f\x98\x80"},
      {"null", kBoth, "", ""},
      // Wrong types: the first error is reported, the other fields decoded.
      {R"({"count":"5","portal":"p","tiny":1000})", kBoth,
       "json: cannot unmarshal string into Go struct field Req.count of type int64", "portal=p"},
      {R"({"count":1.0})", kBoth,
       "json: cannot unmarshal number 1.0 into Go struct field Req.count of type int64", ""},
      {R"({"count":1e2})", kBoth,
       "json: cannot unmarshal number 1e2 into Go struct field Req.count of type int64", ""},
      {R"({"count":9223372036854775808})", kBoth,
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Req.count of type "
       "int64",
       ""},
      {R"({"tiny":128})", kBoth,
       "json: cannot unmarshal number 128 into Go struct field Req.tiny of type int8", ""},
      {R"({"ratio":1e39})", kBoth,
       "json: cannot unmarshal number 1e39 into Go struct field Req.ratio of type float32", ""},
      {R"({"amount":1e400})", kBoth,
       "json: cannot unmarshal number 1e400 into Go struct field Req.amount of type float64", ""},
      {R"({"go_int":"9"})", kBoth,
       "json: cannot unmarshal string into Go struct field Req.go_int of type int", ""},
      {R"({"portal":5})", kBoth,
       "json: cannot unmarshal number into Go struct field Req.portal of type string", ""},
      {R"({"active":"true"})", kBoth,
       "json: cannot unmarshal string into Go struct field Req.active of type bool", ""},
      {R"({"limit":{}})", kBoth,
       "json: cannot unmarshal object into Go struct field Req.limit of type int64", ""},
      {R"({"serials":"a"})", kBoth,
       "json: cannot unmarshal string into Go struct field Req.serials of type []string", ""},
      {R"({"serials":["a",1,"c"]})", kBoth,
       "json: cannot unmarshal number into Go struct field Req.serials of type string",
       "serials=[a,,c]"},
      {R"({"inner":{"n":"x","s":"y"}})", kBoth,
       "json: cannot unmarshal string into Go struct field Inner.inner.n of type int64",
       "inner={0,y}"},
      {R"({"inner":[]})", kBoth,
       "json: cannot unmarshal array into Go struct field Req.inner of type test.Inner", ""},
      {R"({"items":[{"n":1},{"n":true}]})", kBoth,
       "json: cannot unmarshal bool into Go struct field Inner.items.n of type int64",
       "items=[{1,}{0,}]"},
      {R"({"items":[5]})", kBoth,
       "json: cannot unmarshal number into Go struct field Req.items of type test.Inner",
       "items=[{0,}]"},
      {R"({"when":5})", kBoth, "Time.UnmarshalJSON: input is not a JSON string", ""},
      {R"({"when":"bad"})", kBoth,
       R"(parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006")", ""},
      {R"({"price":{"amount":150}})", kBoth, "money needs amount and currency", ""},
      {R"([{"portal":"a"}])", kBoth, "json: cannot unmarshal array into Go value of type test.Req",
       ""},
      {R"("x")", kBoth, "json: cannot unmarshal string into Go value of type test.Req", ""},
  };
  for (const auto& c : cases) {
    for (JsonStyle style : {JsonStyle::kStream, JsonStyle::kUnmarshal}) {
      // Skips the style this row does not speak for.
      if (!(c.styles & (style == JsonStyle::kStream ? kStream : kUnmarshal))) continue;
      // Cuts the body to 200 bytes so that a failure in the row of 10001 brackets does not flood
      // the output.
      SCOPED_TRACE(c.body.substr(0, 200) +
                   (style == JsonStyle::kStream ? " (stream)" : " (unmarshal)"));
      // A new record for each run; one carried over from the row before would show that row's
      // fields in Describe.
      Req r;
      core::Status st = DecodeReq(c.body, style, r);
      EXPECT_EQ(st ? "" : st.error().message(), c.error);
      // Checked after failures too, since what a failed decoding leaves in the record is part of
      // the expected behaviour.
      EXPECT_EQ(Describe(r), c.fields);
    }
  }
}

// Covers a body whose top-level value is the list. An empty list and null both clear the old
// contents, an object is refused and leaves them as they were, and a bad element such as the 1 in
// "[1]" keeps its place with default values.
TEST(JsonInTest, DecodesListBodies) {
  struct Case {
    std::string body;
    std::string error;
    // The elements as Show writes them, joined without a separator.
    std::string items;
  };
  const std::vector<Case> cases = {
      {R"([{"n":1},{"N":2,"s":"b"}] trailing)", "", "{1,}{2,b}"},
      {"[]", "", ""},
      {"null", "", ""},
      {R"({"n":1})", "json: cannot unmarshal object into Go value of type []test.Inner", "{9,old}"},
      {"[1]", "json: cannot unmarshal number into Go value of type test.Inner", "{0,}"},
      {R"([{"n":"x"}])", "json: cannot unmarshal string into Go struct field Inner.n of type int64",
       "{0,}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Starts with one element so that "emptied" (no text) and "not touched" ("{9,old}") can be
    // told apart.
    std::vector<Inner> items = {{9, "old"}};
    core::Status st = DecodeJsonList(c.body, JsonStyle::kStream, "test.Inner", items,
                                     [](JsonObject& o, Inner& in) { BindInner(o, in); });
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    std::string shown;
    for (const auto& in : items) shown += Show(in);
    EXPECT_EQ(shown, c.items);
  }
}

// The numbers are picked so that their values alone would not give the spelling back: 1.0 and 1e2
// would lose their form, and -0 its sign as an integer. 12345678901234567890 fits uint64_t but not
// int64_t, and the 24-digit number fits neither.
TEST(JsonInTest, KeepsNumberTexts) {
  auto doc = ParseJson(R"([1.0, 1e2, -0, 0.1, 12345678901234567890, 123456789012345678901234, -7])",
                       JsonStyle::kStream);
  // ASSERT and not EXPECT, because the loop below may not look into a document that was not
  // parsed.
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::string> texts;
  // Taken by reference, so that NumberText is asked about the document's own elements and not
  // about copies of them.
  for (const auto& v : doc->value()) texts.push_back(doc->NumberText(v));
  // The parentheses around the vector keep the commas in its braces from being read as further
  // arguments of the macro.
  EXPECT_EQ(texts, (std::vector<std::string>{"1.0", "1e2", "-0", "0.1", "12345678901234567890",
                                             "123456789012345678901234", "-7"}));
}

// Gives either the value or the error message as one string, so a row states its expectation the
// same way for both. Booleans have a branch of their own because std::to_string would write them
// as 1 and 0.
template <class T>
std::string ShowResult(const core::Result<T>& r) {
  if (!r) return r.error().message();
  if constexpr (std::is_same_v<T, double>)
    return core::JsonWriter::FormatDouble(*r);
  else if constexpr (std::is_same_v<T, bool>)
    return *r ? "true" : "false";
  else
    return std::to_string(*r);
}

// Used for ParseFloat instead of ShowResult because its rows include inf and nan, which
// std::to_chars writes and JsonWriter::FormatDouble is not made for. The digits are the shortest
// that give the same double back, so "3.3" parsed with 32 bits shows its rounding as
// 3.299999952316284. The buffer of 64 is ample, as the shortest form of a double takes at most 24
// characters.
std::string ShowFloat(const core::Result<double>& r) {
  if (!r) return r.error().message();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *r);
  return std::string(buf, end);
}

// The rows fix which error wins and where the limits lie. "99999999999999999999x" is out of range
// rather than bad syntax, as the digits overflow before the x is reached. With 8 bits -128 passes
// and -129 does not. For floats 1e400 is an error but 1e-400 quietly becomes 0, and 3.5e38 fails
// only because 32 bits were asked for. An underscore between digits is accepted by ParseFloat and
// refused by ParseInt.
TEST(StrconvTest, ParsesAsGoDoes) {
  struct Case {
    std::string what;  // function and input
    std::string got;
    std::string want;
  };
  // The calls under test run while this table is built; the loop after it only compares strings.
  const std::vector<Case> cases = {
      {"ParseInt 12", ShowResult(ParseInt("12")), "12"},
      {"ParseInt -12", ShowResult(ParseInt("-12")), "-12"},
      {"ParseInt +7", ShowResult(ParseInt("+7")), "7"},
      {"ParseInt min", ShowResult(ParseInt("-9223372036854775808")), "-9223372036854775808"},
      {"ParseInt empty", ShowResult(ParseInt("")),
       R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"ParseInt -", ShowResult(ParseInt("-")), R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"ParseInt blank", ShowResult(ParseInt(" 1")),
       R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"ParseInt _", ShowResult(ParseInt("1_000")),
       R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"ParseInt 1.5", ShowResult(ParseInt("1.5")),
       R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"ParseInt quote", ShowResult(ParseInt("a\"b\n")),
       R"(strconv.ParseInt: parsing "a\"b\n": invalid syntax)"},
      {"ParseInt max+1", ShowResult(ParseInt("9223372036854775808")),
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"ParseInt range first", ShowResult(ParseInt("99999999999999999999x")),
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"ParseInt 8 bits", ShowResult(ParseInt("-129", 8)),
       R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"ParseInt 8 bits min", ShowResult(ParseInt("-128", 8)), "-128"},
      {"ParseUint sign", ShowResult(ParseUint("+1")),
       R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"ParseUint max", ShowResult(ParseUint("18446744073709551615")), "18446744073709551615"},
      {"ParseUint max+1", ShowResult(ParseUint("18446744073709551616")),
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"Atoi", ShowResult(Atoi("-42")), "-42"},
      {"Atoi x", ShowResult(Atoi("x")), R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"Atoi big", ShowResult(Atoi("12345678901234567890")),
       R"(strconv.Atoi: parsing "12345678901234567890": value out of range)"},
      {"ParseFloat 1e3", ShowFloat(ParseFloat("1e3")), "1000"},
      {"ParseFloat .5", ShowFloat(ParseFloat(".5")), "0.5"},
      {"ParseFloat 5.", ShowFloat(ParseFloat("5.")), "5"},
      {"ParseFloat +1", ShowFloat(ParseFloat("+1")), "1"},
      {"ParseFloat -0.1E-1", ShowFloat(ParseFloat("-0.1E-1")), "-0.01"},
      {"ParseFloat _", ShowFloat(ParseFloat("1_000.5")), "1000.5"},
      {"ParseFloat hex", ShowFloat(ParseFloat("0x1.8p1")), "3"},
      {"ParseFloat inf", ShowFloat(ParseFloat("inf")), "inf"},
      {"ParseFloat -Infinity", ShowFloat(ParseFloat("-Infinity")), "-inf"},
      {"ParseFloat NaN", ShowFloat(ParseFloat("NaN")), "nan"},
      {"ParseFloat tiny", ShowFloat(ParseFloat("1e-400")), "0"},
      {"ParseFloat 32", ShowFloat(ParseFloat("3.3", 32)), "3.299999952316284"},
      {"ParseFloat huge", ShowFloat(ParseFloat("1e400")),
       R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"ParseFloat huge 32", ShowFloat(ParseFloat("3.5e38", 32)),
       R"(strconv.ParseFloat: parsing "3.5e38": value out of range)"},
      {"ParseFloat empty", ShowFloat(ParseFloat("")),
       R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"ParseFloat blank", ShowFloat(ParseFloat("1 ")),
       R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
      {"ParseFloat 1e", ShowFloat(ParseFloat("1e")),
       R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"ParseFloat .", ShowFloat(ParseFloat(".")),
       R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"ParseFloat infx", ShowFloat(ParseFloat("infx")),
       R"(strconv.ParseFloat: parsing "infx": invalid syntax)"},
      {"ParseFloat +nan", ShowFloat(ParseFloat("+nan")),
       R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"ParseFloat hex no p", ShowFloat(ParseFloat("0x1")),
       R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"ParseFloat _1", ShowFloat(ParseFloat("_1")),
       R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"ParseFloat 1__0", ShowFloat(ParseFloat("1__0")),
       R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"ParseBool True", ShowResult(ParseBool("True")), "true"},
      {"ParseBool 0", ShowResult(ParseBool("0")), "false"},
      {"ParseBool F", ShowResult(ParseBool("F")), "false"},
      {"ParseBool tRUE", ShowResult(ParseBool("tRUE")),
       R"(strconv.ParseBool: parsing "tRUE": invalid syntax)"},
      {"ParseBool yes", ShowResult(ParseBool("yes")),
       R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"Quote", Quote("a\tb\xff\xc2\xa0\xc3\xa9\x7f\\\xe2\x80\xa8\xf0\x9f\x98\x80"),
       R"("a\tb\xff\u00a0é\x7f\\\u2028😀")"},
      {"Quote control and quote", Quote("\x01\"\n"), R"("\x01\"\n")"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and c.what names the function and input
  // that failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Only these exact spellings count as true. Mixed case such as "tRUE" and a trailing blank do
  // not, and since the answer is a plain yes or no, unknown words like "yes" and "on" are false
  // rather than errors.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(IsTrueFlag(t)) << t;
  for (std::string_view t : {"", "0", "yes", "tRUE", "true ", "on"})
    EXPECT_FALSE(IsTrueFlag(t)) << t;
}

}  // namespace
}  // namespace core
