/*
 * Feeds CSV and JSON bodies to the meter-read parsers as text and compares the readings, counts
 * and error texts that come back. Most tests hold a table of cases run through one loop, so a new
 * case is usually one more row. Both forms of the parsers are used: the one that returns the
 * readings together, and the one that hands them to a callback and returns a count. Error texts
 * are mostly compared whole, so rewording a message in the parsers breaks these tests. A default
 * core::Context is all the setup the parsers get here.
 */
#include "meter/read/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/quote.h"
#include "core/time.h"

namespace meter::read {
namespace {

// An accepted time is compared in UTC, that is, with its offset taken away: 10:15 at +02:00 is
// 08:15Z, and 9:05 at -01:30 is 10:35Z. The offset can move the day too: 10:15 on 1 May at +23:59
// is 10:16Z on 30 April.
TEST(ParseMeterReads, CsvTimeForms) {
  struct Case {
    std::string text;
    std::string want;  // RFC 3339 in UTC; empty: not a time (the import's time is used)
  };
  // The range is checked after the offset is applied. Midnight of 1678-01-01 passes at +00:00 but
  // fails at +00:01, which makes it 23:59 of the day before; the last minute of 2261 fails
  // likewise at -00:01. The zero time is let through although it lies far below that range, but
  // only that very instant: the same clock time at -01:00 is 01:00Z and is refused.
  const Case cases[] = {
      {"2021-05-01T10:15:00+02:00", "2021-05-01T08:15:00Z"},
      {"2021-05-01T9:05:00-01:30", "2021-05-01T10:35:00Z"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z"},
      {"2021-05-01T10:15:30+02:00", ""},  // seconds other than 00
      {"2021-05-01T10:15:00Z", ""},
      {"2021-05-01T10:15:00", ""},
      {"2021-05-01T24:00:00+00:00", ""},
      {"2021-02-29T10:00:00+00:00", ""},
      {"2021-5-01T10:00:00+00:00", ""},
      {"2021-05-01T10:5:00+00:00", ""},
      {"2021-05-01 10:15:00+00:00", ""},
      {"2021-05-01T10:15:00+02:00 ", ""},
      {"", ""},
      // Offsets up to 23:59 only; times the store can hold only.
      {"2021-05-01T10:15:00+23:59", "2021-04-30T10:16:00Z"},
      {"2021-05-01T10:15:00+24:00", ""},
      {"2021-05-01T10:15:00-23:60", ""},
      {"0001-01-01T00:00:00+24:00", ""},
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00Z"},  // the zero time
      {"0001-01-01T00:00:00-01:00", ""},
      {"2621-08-16T8:04:00-07:00", ""},
      {"9999-12-31T23:59:00+00:00", ""},
      {"1678-01-01T00:00:00+00:00", "1678-01-01T00:00:00Z"},
      {"1678-01-01T00:00:00+00:01", ""},
      {"2261-12-31T23:59:00+00:00", "2261-12-31T23:59:00Z"},
      {"2261-12-31T23:59:00-00:01", ""},
      {"1677-09-21T00:13:00+00:00", ""},
      {"2262-04-11T23:47:00+00:00", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseCsvReadTime(c.text);
    // A refused text is turned into the empty string, so one comparison serves both kinds of row,
    // and a text wrongly accepted shows up in the failure as the UTC time it was read as.
    EXPECT_EQ(t ? core::FormatRFC3339(*t) : "", c.want) << c.text;
  }
  auto d = ParseDate("2021-03-01");
  // An assertion and not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(d);
  EXPECT_EQ(core::FormatRFC3339(*d), "2021-03-01T00:00:00Z");
  // ParseDate takes the whole text or nothing: a time after the date is refused, and so is a month
  // of one digit, although the time column allows an hour of one digit.
  EXPECT_FALSE(ParseDate("2021-03-01T00:00:00"));
  EXPECT_FALSE(ParseDate("2021-3-01"));
}

TEST(ParseMeterReads, FieldsUnitsAndDefaults) {
  core::Context ctx;
  // The first record has the awkward cells: no deviceid, a datetime and a multiplier that do not
  // parse, and registers with fractions. The second has a valid time and a multiplier of 0, to
  // tell a real zero from an unreadable one.
  const std::string csv =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n"
      "M,S1,,bad,x,0.5678,1,2,3.0005,connected\n"
      "M,S2,D2,2021-05-01T10:15:00+00:00,0,1,0,0,0,\n";
  // watts is false and volts true, so the active registers are converted and the reactive ones are
  // kept. The second parse below swaps the flags on the same text, which shows that each flag acts
  // on its own pair.
  auto kwh = ParseMeterReadsCSV(ctx, csv, false, true, "p", "src");
  ASSERT_TRUE(kwh) << kwh.error().message();
  ASSERT_EQ(kwh->size(), 2u);
  const auto& a = (*kwh)[0];
  EXPECT_EQ(a.Portal, "p");
  EXPECT_EQ(a.Source, "src");
  // An empty deviceid is filled with the serial number; the JSON parser does the same further
  // down.
  EXPECT_EQ(a.DeviceID, "S1");
  // The text "bad" is no time, so the reading gets the time of the import. That differs from run
  // to run, so the test asks only that it is not the zero time.
  EXPECT_FALSE(core::IsZeroTime(a.BillingTimestamp));
  EXPECT_EQ(a.Multiplier, 1);  // not a number
  // 0.5678 kWh times 1000 is 567.8, which rounds to 568 Wh.
  EXPECT_EQ(a.SumForwardActive, 568);
  EXPECT_EQ(a.SumReverseActive, 1000);
  EXPECT_EQ(a.SumReverseReactive, 3.0005);  // volts: already varh
  EXPECT_EQ(a.MeterState, "connected");
  EXPECT_EQ((*kwh)[1].Multiplier, 0);  // 0 stays
  auto wh = ParseMeterReadsCSV(ctx, csv, true, false, "p", "src");
  ASSERT_TRUE(wh);
  EXPECT_EQ((*wh)[0].SumForwardActive, 0.5678);
  // 3.0005 times 1000 is 3000.5, and the half goes away from zero, to 3001.
  EXPECT_EQ((*wh)[0].SumReverseReactive, 3001);

  auto json = ParseMeterReadsJSON(
      ctx,
      R"([{"serialnumber":"J1","multiplier":0,"Portal":"q","usagediff":4,"xml":"<x/>"},)"
      R"({"serialnumber":"J2","deviceid":"D","multiplier":2.5,"datetime":"2021-05-01T10:15:00Z"}])",
      false, false, "p", "src");
  ASSERT_TRUE(json) << json.error().message();
  ASSERT_EQ(json->size(), 2u);
  // A portal named in the reading itself wins over the argument, which fills in only where the
  // reading has none, as the second reading shows with "p".
  EXPECT_EQ((*json)[0].Portal, "q");
  EXPECT_EQ((*json)[0].DeviceID, "J1");
  // JSON differs from CSV here: a multiplier of 0 becomes 1, while the CSV record above keeps its
  // 0.
  EXPECT_EQ((*json)[0].Multiplier, 1);
  EXPECT_EQ((*json)[0].UsageDiff, 4);
  // JSON also differs on a missing time: the reading keeps the zero time, where the CSV parser
  // puts in the time of the import.
  EXPECT_TRUE(core::IsZeroTime((*json)[0].BillingTimestamp));
  EXPECT_EQ((*json)[0].XML.value_or(""), "<x/>");
  EXPECT_EQ((*json)[1].Portal, "p");
  EXPECT_EQ((*json)[1].Multiplier, 2.5);
  // An object without keys counts as an empty list, while an object with a key, such as {"a":1} in
  // the next test, is an error.
  auto empty = ParseMeterReadsJSON(ctx, "{}", false, false, "p", "src");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ParseMeterReads, FileFaults) {
  core::Context ctx;
  const std::string header =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n";
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"metername,serial,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
       "sumforwardreactive,sumreversereactive,meterstate\n",
       "column 2 is not serialnumber in CSV file"},
      {"metername,serialnumber\n", "column 3 is not deviceid in CSV file"},
      {header + "m,s,,,1,1,x,0,0,\n",
       "record on line 2: failed to parse sumreverseactive data: strconv.ParseFloat: parsing "
       "\"x\": invalid syntax"},
      {header + "m,s,,,1,,0,0,0,\n",
       "record on line 2: failed to parse sumforwardactive data: strconv.ParseFloat: parsing "
       "\"\": invalid syntax"},
      // A register past what its column holds names its line and its field.
      {header + "m,s,,,1,1,0,0,0,\nm,t,,,1,1,0,1e400,0,\n",
       "record on line 3: failed to parse sumforwardreactive data: strconv.ParseFloat: parsing "
       "\"1e400\": value out of range"},
      // The reader's own faults come first, wherever they stand in the file.
      {header + "m,s,,,1,x,0,0,0,\nm,s\n",
       "failed to parse meter read CSV data: record on line 3: wrong number of fields"},
      {header + "m,s\"x,,,1,1,0,0,0,\n",
       "failed to parse meter read CSV data: parse error on line 2, column 4: bare \" in "
       "non-quoted field"},
  };
  for (const auto& c : cases) {
    auto r = ParseMeterReadsCSV(ctx, c.body, false, false, "p", "s");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_FALSE(ParseMeterReadsCSV(ctx, "", false, false, "p", "s"));
  // Cutting off the header's newline puts ",x" on the same line as an eleventh column, which is
  // refused even though the first ten are right.
  EXPECT_FALSE(ParseMeterReadsCSV(ctx, header.substr(0, header.size() - 1) + ",x\n", false, false,
                                  "p", "s"));
  // Only the failure is asked for here, not its text. The bodies cover input that is empty or cut
  // short, values that are no list, a register given as text, an element that is no object, and
  // times with an offset or a date out of range.
  for (const char* body :
       {"", "[", "5", "null", R"({"a":1})", R"([{"datetime":"today"}])",
        R"([{"sumforwardactive":"1"}])", R"([1])", R"([{"datetime":"2621-08-16T08:04:00-07:00"}])",
        R"([{"datetime":"0001-01-01T00:00:00+24:00"}])",
        R"([{"datetime":"2021-05-01T10:15:00+23:60"}])"}) {
    EXPECT_FALSE(ParseMeterReadsJSON(ctx, body, false, false, "p", "s")) << body;
  }
}

TEST(ParseMeterReads, JsonListReadAReadingAtATime) {
  core::Context ctx;
  // Blanks, and brackets, commas and escaped quotes inside strings and in
  // values of keys that name no field, between and within the readings.
  auto odd = ParseMeterReadsJSON(
      ctx,
      " \n[ {\"metername\":\"a,]}\\\"[{\",\"serialnumber\":\"S1\"} ,\n"
      "{\"x\":[1,{\"y\":\"]\"},[]],\"serialnumber\":\"S2\",\"multiplier\":2.50}\t] trailing",
      false, false, "p", "src");
  // The parser stops at the bracket that closes the list, so the word after it does no harm.
  ASSERT_TRUE(odd) << odd.error().message();
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[0].MeterName, "a,]}\"[{");
  EXPECT_EQ((*odd)[0].SerialNumber, "S1");
  EXPECT_EQ((*odd)[1].SerialNumber, "S2");
  EXPECT_EQ((*odd)[1].Multiplier, 2.5);
  auto empty = ParseMeterReadsJSON(ctx, " [ \n ] ", false, false, "p", "src");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A file of many readings with a fault late in it: the text of the fault,
  // and a syntax fault anywhere comes before a reading that does not decode.
  auto file = [](size_t n, size_t at, const std::string& bad) {
    // The index at counts from 0 and the parser's messages from 1, so a bad reading at 1100 is
    // reported as reading 1101. With at equal to n no index matches, and the list holds good
    // readings only.
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      body += i == at ? bad
                      : R"({"serialnumber":"S)" + std::to_string(i) +
                            R"(","sumforwardactive":1.5,"datetime":"2021-05-01T10:15:00Z"})";
    }
    return body + "]";
  };
  const std::string pre = "failed to parse meter read JSON data: ";
  struct Case {
    std::string name, body, want;
  };
  // The integer fields refuse 1.50 for its form and 1e19 for its size, as int64 ends near 9.2e18.
  // In the last case the bad multiplier at index 10 is well inside the 40000 bytes kept, yet the
  // early end of the text is what gets reported.
  const Case cases[] = {
      {"type late", file(1200, 1100, R"({"serialnumber":"X","multiplier":"x"})"),
       pre + "reading 1101: json: cannot unmarshal string into Go struct field "
             "MeterRead.multiplier of type float64"},
      {"number text late", file(1200, 1100, R"({"serialnumber":"X","timezoneindex":1.50})"),
       pre + "reading 1101: json: cannot unmarshal number 1.50 into Go struct field "
             "MeterRead.timezoneindex of type int64"},
      {"a register past its column", file(1200, 7, R"({"serialnumber":"X","usagediff":1e19})"),
       pre + "reading 8: json: cannot unmarshal number 1e19 into Go struct field "
             "MeterRead.usagediff of type int64"},
      {"time late", file(1200, 1100, R"({"datetime":"today"})"),
       pre + R"(reading 1101: parsing time "today" as "2006-01-02T15:04:05Z07:00": cannot parse )"
             R"("today" as "2006")"},
      {"syntax after a type fault", file(1200, 1100, R"({"serialnumber":"X",})"),
       pre + "invalid character '}' looking for beginning of object key string"},
      {"cut off", file(1200, 10, R"({"multiplier":"x"})").substr(0, 40000), pre + "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    // Only the opening brace is replaced, so the fourth reading gains a multiplier of the wrong
    // type and stays valid JSON. The closing quote in the searched text keeps S3 from matching
    // S30. The syntax fault far behind it must still be the one reported.
    if (c.name == "syntax after a type fault") {
      body.replace(body.find("{\"serialnumber\":\"S3\""), 1, "{\"multiplier\":\"x\",");
    }
    size_t handed = 0;
    auto n = ParseMeterReadsJSON(ctx, body, false, false, "p", "s",
                                 [&handed](database::MeterRead&) { ++handed; });
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().message(), c.want) << c.name;
    // The form that collects the readings must fail with the same text as the form with a
    // callback.
    auto whole = ParseMeterReadsJSON(ctx, body, false, false, "p", "s");
    ASSERT_FALSE(whole) << c.name;
    EXPECT_EQ(whole.error().message(), c.want) << c.name;
  }
  size_t handed = 0;
  auto n = ParseMeterReadsJSON(ctx, file(1200, 1200, ""), false, false, "p", "s",
                               [&handed](database::MeterRead& r) {
                                 // handed is compared before it is raised, so it is the index the
                                 // reading should have: this checks the order as well as the
                                 // content. 1.5 kWh arrives as 1500 Wh.
                                 EXPECT_EQ(r.SerialNumber, "S" + std::to_string(handed));
                                 EXPECT_EQ(r.SumForwardActive, 1500);
                                 ++handed;
                               });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1200u);
  EXPECT_EQ(handed, 1200u);
}

// A reading without a serial number names no meter: counted as parsed, never
// handed over to be stored (the import would make a meter of an empty serial
// number for it), whatever form the absence takes. A serial number of spaces
// is the empty one as the key columns compare, and so is one of characters
// they weigh as nothing or as a space; any other character names a meter.
TEST(ParseMeterReads, AReadingWithoutASerialNumberIsSkipped) {
  core::Context ctx;
  const std::string header =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n";
  const std::string good1 = R"({"serialnumber":"S1","sumforwardactive":1})";
  const std::string good2 = R"({"serialnumber":"S2","sumforwardactive":2})";
  struct Case {
    const char* name;
    bool csv;
    std::string body;
  };
  // The reading without a usable serial number stands between S1 and S2 in each body, so a parser
  // that stopped there, instead of passing over it, would lose S2.
  const Case cases[] = {
      {"an empty CSV cell", true,
       header + "m,S1,,,1,1,0,0,0,\nm,,D9,,1,5,0,0,0,connected\nm,S2,,,1,2,0,0,0,\n"},
      {"an empty text", false,
       "[" + good1 + R"(,{"serialnumber":"","deviceid":"D9","sumforwardactive":5},)" + good2 + "]"},
      {"null", false,
       "[" + good1 + R"(,{"serialnumber":null,"sumforwardactive":5},)" + good2 + "]"},
      {"no such key", false,
       "[" + good1 + R"(,{"metername":"m","sumforwardactive":5,"meterstate":"connected"},)" +
           good2 + "]"},
      {"a CSV cell of a space", true,
       header + "m,S1,,,1,1,0,0,0,\nm, ,D9,,1,5,0,0,0,connected\nm,S2,,,1,2,0,0,0,\n"},
      {"a CSV cell of spaces", true,
       header + "m,S1,,,1,1,0,0,0,\nm,   ,,,1,5,0,0,0,\nm,S2,,,1,2,0,0,0,\n"},
      {"a quoted CSV space", true,
       header + "m,S1,,,1,1,0,0,0,\nm,\" \",,,1,5,0,0,0,\nm,S2,,,1,2,0,0,0,\n"},
      {"a text of a space", false,
       "[" + good1 + R"(,{"serialnumber":" ","sumforwardactive":5},)" + good2 + "]"},
      {"a text of spaces", false,
       "[" + good1 + R"(,{"serialnumber":"   ","sumforwardactive":5},)" + good2 + "]"},
      {"no-break and zero-width spaces", false,
       "[" + good1 + R"(,{"serialnumber":"\u00a0\u200b \u3000\ufeff","sumforwardactive":5},)" +
           good2 + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> handed;
    auto each = [&handed](database::MeterRead& r) { handed.push_back(r.SerialNumber); };
    auto n = c.csv ? ParseMeterReadsCSV(ctx, c.body, false, false, "p", "s", each)
                   : ParseMeterReadsJSON(ctx, c.body, false, false, "p", "s", each);
    ASSERT_TRUE(n) << n.error().message();
    // The count takes in the skipped reading, so three are parsed while two reach the callback.
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(handed, (std::vector<std::string>{"S1", "S2"}));
  }
  // Serial numbers of other characters beside spaces name meters.
  for (const std::string serial : {" A", "\t", "\" \"", "\xCC\x81"}) {
    SCOPED_TRACE(serial);
    std::vector<std::string> handed;
    // core::Quote escapes the tab and the inner quotes, which could not stand bare inside a JSON
    // string.
    auto n = ParseMeterReadsJSON(
        ctx, R"([{"serialnumber":)" + core::Quote(serial) + "}]", false, false, "p", "s",
        [&handed](database::MeterRead& r) { handed.push_back(r.SerialNumber); });
    ASSERT_TRUE(n) << n.error().message();
    // The text must arrive unchanged; the leading space of " A", for one, is not trimmed.
    EXPECT_EQ(handed, std::vector<std::string>{serial});
  }
}

// A text that the database could not take (not UTF-8, longer than its
// column) fails the file where it is read, naming its record or reading.
TEST(ParseMeterReads, TextsTheDatabaseCannotTakeFailTheFile) {
  core::Context ctx;
  const std::string header =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate\n";
  const std::string ok = "m,S1,,,1,1,0,0,0,\n";
  const std::string json = "failed to parse meter read JSON data: ";
  struct Case {
    bool csv;
    std::string body, want;
  };
  // The limits are mostly passed by a single character: 256 against 255 for metername, 65 against
  // 64 for deviceid and serialnumber. The literal with \xFF is split because a B straight after it
  // would be read as one more hex digit. Where a good reading comes first, the message must still
  // name the second one.
  const Case cases[] = {
      {true,
       header + ok +
           "m,A\xFF"
           "B,,,1,1,0,0,0,\n",
       "record on line 3: serialnumber is not valid UTF-8"},
      {true, header + ok + std::string(256, 'n') + ",S2,,,1,1,0,0,0,\n",
       "record on line 3: metername is longer than 255 characters"},
      {true, header + "m,S1," + std::string(65, 'd') + ",,1,1,0,0,0,\n",
       "record on line 2: deviceid is longer than 64 characters"},
      {true, header + "m,S1,,,1,1,0,0,0,\"" + std::string(17 << 20, 'c') + "\"\n",
       "record on line 2: meterstate is longer than 32 characters"},
      {false, R"([{"serialnumber":"S1"},{"serialnumber":")" + std::string(65, 's') + R"("}])",
       json + "reading 2: serialnumber is longer than 64 characters"},
      {false, R"([{"serialnumber":"S1","xml":")" + std::string(70000, 'x') + R"("}])",
       json + "reading 1: xml is longer than 65535 characters"},
  };
  for (const Case& c : cases) {
    auto n = c.csv ? ParseMeterReadsCSV(ctx, c.body, false, false, "p", "s")
                   : ParseMeterReadsJSON(ctx, c.body, false, false, "p", "s");
    // Prints the wanted message and not the body, which is over 17 MiB in one of the cases.
    ASSERT_FALSE(n) << c.want;
    EXPECT_EQ(n.error().message(), c.want);
  }
}

}  // namespace
}  // namespace meter::read
