/*
 * Pins the writer's exact output bytes by comparing produced text with literal JSON. Number and
 * string rules are checked through tables of inputs fed straight to the static formatters, so no
 * writer state is involved. Comma placement, log cutting, failures and times are checked on
 * writers driven by chained calls, whose text or error is read once the chain ends. The time test
 * also changes the display zone, which lives outside the writer and therefore has to be put back.
 */
#include "core/json_writer.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core {
namespace {

TEST(JsonWriterTest, DoublesAsGoWritesThem) {
  struct Case {
    double value;
    const char* want;
  };
  // The layout switches at two magnitudes: 1e-6 is still written in plain digits while 9.99e-7
  // takes an exponent, and 1e20 is plain while 1e21 is not. Exponents carry no padding zero, so
  // 1e-7 and not 1e-07.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {0.1, "0.1"},
      {100.25, "100.25"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonWriter::FormatDouble(c.value), c.want) << c.want;
  }
}

TEST(JsonWriterTest, FloatsUseTheirOwnShortestDigits) {
  struct Case {
    float value;
    const char* want;
  };
  const Case cases[] = {
      {3.3f, "3.3"},    {0.1f, "0.1"},
      {-2.5f, "-2.5"},  {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},  {1e-6f, "0.000001"},
      {1e21f, "1e+21"}, {1e20f, "100000000000000000000"},
      {0.0f, "0"},      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonWriter::FormatFloat(c.value), c.want) << c.want;
  }
  // The same 3.3f gives two texts: the float overload of Field keeps the float's own digits, while
  // Double receives the widened value and has to write 3.299999952316284 to round-trip it.
  JsonWriter w;
  w.BeginObject().Field("f", 3.3f).Key("d").Double(3.3f).EndObject();
  EXPECT_EQ(w.str(), R"({"f":3.3,"d":3.299999952316284})");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain / text", R"("plain / text")"},
      {"a<b", R"("a\u003cb")"},
      {"x>y&z", R"("x\u003ey\u0026z")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"é€😀\xEF\xBF\xBD", "\"é€😀\xEF\xBF\xBD\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWriterTest, NestingAndCommas) {
  JsonWriter w;
  // The literals also exercise overload choice: "a<b" must reach the const char* overload, because
  // without it C++ would prefer converting the pointer to bool over building a string_view.
  w.BeginObject()
      .Field("error", 0)
      .Key("data")
      .BeginArray()
      .Int(-5)
      .Uint(18446744073709551615ull)
      .BeginObject()
      .Key("n")
      .Null()
      .Field("ok", true)
      .EndObject()
      .BeginArray()
      .EndArray()
      .Raw(R"({"r":1})")
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Field("s", "a<b")
      .Field("d", 2.5)
      .EndObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(
      w.str(),
      R"({"error":0,"data":[-5,18446744073709551615,{"n":null,"ok":true},[],{"r":1}],"empty":{},)"
      R"("s":"a\u003cb","d":2.5})");
}

// A record's log form cuts its long texts; an ordinary writer keeps them.
TEST(JsonWriterTest, TheLogFormCutsLongTexts) {
  // The text is 255 + 2 + 10 = 267 bytes, with a two-byte character right after the letters. The
  // cut falls before that character, leaving 267 - 255 = 12 bytes to report.
  const std::string long_text = std::string(255, 'a') + "\xc3\xa9" + std::string(10, 'z');
  JsonWriter log = JsonWriter::ForLog();
  log.BeginArray().String("short").String(long_text).EndArray();
  EXPECT_EQ(log.str(), R"(["short",")" + std::string(255, 'a') + " ... (12 bytes more)\"]");
  JsonWriter whole;
  whole.String(long_text);
  EXPECT_EQ(whole.str(), '"' + long_text + '"');
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // A fresh writer for every value, since the first error sticks and would hide the next one.
    JsonWriter w;
    w.BeginObject().Field("x", c.value).EndObject();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.want);
    JsonWriter f;
    f.Float(static_cast<float>(c.value));
    EXPECT_EQ(f.error(), c.want);
  }
}

TEST(JsonWriterTest, Times) {
  using namespace std::chrono;
  // 250 milliseconds are written as .25, so trailing zeros of the fraction are dropped.
  const TimePoint t = date::sys_days(date::year(2021) / 8 / 16) + hours(8) + minutes(4) +
                      seconds(5) + milliseconds(250);

  JsonWriter w;
  w.BeginArray().Time(kZeroTime).Time(t).EndArray();
  EXPECT_EQ(w.str(), R"(["0001-01-01T00:00:00Z","2021-08-16T08:04:05.25Z"])");

  // Berlin is two hours ahead of UTC in August, so 08:04 becomes 10:04+02:00, while the zero time
  // keeps its Z form whatever zone is set. The zone is reset as soon as the text is written, so
  // that later tests do not inherit it.
  SetDisplayZone(date::locate_zone("Europe/Berlin"));
  JsonWriter z;
  z.BeginObject().Field("t", t).Field("zero", kZeroTime).EndObject();
  SetDisplayZone(nullptr);
  EXPECT_EQ(z.str(), R"({"t":"2021-08-16T10:04:05.25+02:00","zero":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace core
