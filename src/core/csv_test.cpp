/*
 * Checks the CSV reader, its error texts, the log form and the writer. Parsing, faults, the log
 * form and quoting are tables of cases run through one call and compared whole, so a new rule can
 * be added as a row. Tests that use CsvReader directly look at what it keeps between records: line
 * numbers, the lasting fault and the caller's reused record. The log form is made both from
 * records in memory and from an indexed file, and the two must agree.
 */
#include "core/csv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

namespace core {
namespace {

using Records = std::vector<CsvRecord>;

TEST(CsvTest, Parses) {
  struct Case {
    const char* name;
    std::string in;
    Records want;
  };
  // Blank lines vanish between records but are data inside quotes, where CR LF is stored as LF. A
  // CR belongs to a line end only right before an LF or at the end of the input; elsewhere it is
  // kept, as in a\rb.
  const Case cases[] = {
      {"plain", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"only a header", "id,amount\n", {{"id", "amount"}}},
      {"quoted comma and line break",
       "name,note\n\"Smith, J\",\"one\ntwo\"\n",
       {{"name", "note"}, {"Smith, J", "one\ntwo"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\n", {{"say \"hi\"", ""}}},
      {"empty lines skipped", "\n\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"CRLF inside quotes", "\"x\r\ny\",z\r\n", {{"x\ny", "z"}}},
      {"CR at end of input dropped", "a,b\r", {{"a", "b"}}},
      {"lone CR kept", "a\rb,c\n", {{"a\rb", "c"}}},
      {"blanks kept", "a, b ,\" c\"\n", {{"a", " b ", " c"}}},
      {"empty fields", ",\n,\n", {{"", ""}, {"", ""}}},
      {"empty lines inside quotes", "\"a\n\nb\"\n", {{"a\n\nb"}}},
      {"empty", "", {}},
      {"only line ends", "\n\r\n\n", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseCsv(c.in);
    // An assertion, not an expectation, so that *got is not read from a failed result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CsvTest, Errors) {
  struct Case {
    std::string in;
    const char* want;
  };
  // A misplaced quote is reported at its own column: in x,"a "word" the second quote is byte 6. An
  // unclosed one is reported where the input ran out, and a final line feed counts as a column,
  // hence 7 and 6 for the two a,"bc rows. A wrong number of fields names the line where the record
  // starts, with blank lines counted.
  const Case cases[] = {
      {"a,b\nc,d\"e\n", "parse error on line 2, column 4: bare \" in non-quoted field"},
      {"a \"word\",\"b\"\n", "parse error on line 1, column 3: bare \" in non-quoted field"},
      {"\"a\"b,c\n", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"x,\"a \"word\",\"b\"\n",
       "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"a,\"bc\n", "parse error on line 1, column 7: extraneous or missing \" in quoted-field"},
      {"a,\"bc", "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"x,y\n\"a\nb\nc",
       "record on line 2; parse error on line 4, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"\"a\nb\"c\n",
       "record on line 1; parse error on line 2, column 2: extraneous or missing \" in "
       "quoted-field"},
      {"a,b\n1,2,3\n", "record on line 2: wrong number of fields"},
      {"a,b\n\n1\n", "record on line 3: wrong number of fields"},
      {"a\n\"x\ny\",z\n", "record on line 2: wrong number of fields"},
  };
  for (const auto& c : cases) {
    auto got = ParseCsv(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

TEST(CsvTest, ReaderStreamsAndStopsAtFault) {
  CsvReader reader("h1,h2\n\n1,\"a\nb\"\n2,x\"\n3,z\n");
  CsvRecord rec;
  ASSERT_TRUE(reader.Next(rec));
  EXPECT_EQ(reader.line(), 1);
  ASSERT_TRUE(reader.Next(rec));
  EXPECT_EQ(rec, (CsvRecord{"1", "a\nb"}));
  EXPECT_EQ(reader.line(), 3);
  EXPECT_FALSE(reader.Next(rec));
  EXPECT_EQ(reader.error(), "parse error on line 5, column 4: bare \" in non-quoted field");
  // The well-formed record 3,z is still unread, yet the fault keeps the reader stopped.
  EXPECT_FALSE(reader.Next(rec));
}

// The log form of a file's first records stays small: records past the
// twentieth, cells past the sixty-fourth and bytes past a cell's 256th are
// left out and counted. Records in memory and a file's text give the same.
TEST(CsvTest, LogFormIsBounded) {
  const auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each copy ends in a comma because the note on the cells left out follows as one more string.
  const std::string empties64 = repeat(R"("",)", 64);
  const std::string a64 = repeat(R"("a",)", 64);
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // 999999 commas make 1000000 cells; with 64 written, 999936 are left. The first 67-cell record
  // ends in a quoted cell over two lines, which must be parsed although it is dropped, or the next
  // record would begin in the wrong place. The long cell shows 256 of its 300 bytes, so 44 more.
  const Case cases[] = {
      {"plain", "a,b\n1,\"x\ny\"\n", R"([["a","b"],["1","x\ny"]])"},
      {"a million empty cells", std::string(999999, ','),
       "[[" + empties64 + R"j("... (999936 cells more)"]])j"},
      {"cells past the 64th read across lines",
       repeat("a,", 66) + "\"q\nq\"\n" + repeat("a,", 66) + "z\n",
       "[[" + a64 + R"j("... (3 cells more)"],[)j" + a64 + R"j("... (3 cells more)"]])j"},
      {"a long cell", std::string(300, 'x'),
       R"([[")" + std::string(256, 'x') + R"j( ... (44 bytes more)"]])j"},
      {"records past the 20th", repeat("1\n", 25), "[" + repeat(R"(["1"],)", 19) + R"(["1"]])"},
  };
  for (const auto& c : cases) {
    auto records = ParseCsv(c.in);
    ASSERT_TRUE(records) << c.name;
    EXPECT_EQ(CsvRecordsJson(*records), c.want) << c.name;
    // Answers true for each record, so the file holds the same records as ParseCsv returned.
    auto file = CsvFile::Index(SharedText(c.in), [](size_t, const CsvRecord&) { return true; });
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(CsvRecordsJson(*file), c.want) << c.name;
  }
}

// Prints the throughput of a large upload; no timing is asserted.
TEST(CsvTest, LargeInput) {
  constexpr int kRows = 100000;
  std::string text = "serial,amount,note\n";
  for (int i = 0; i < kRows; ++i) {
    // The note is quoted and holds a comma, so each data row takes both the unquoted and the
    // quoted path of the reader.
    text += "SN" + std::to_string(i) + "," + std::to_string(i % 997) + ".50,\"note, " +
            std::to_string(i) + "\"\n";
  }
  auto start = std::chrono::steady_clock::now();
  CsvReader reader(text);
  CsvRecord rec;
  int count = 0;
  while (reader.Next(rec)) ++count;
  auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::cout << "[ figures  ] " << kRows << " CSV rows in " << ms << " ms\n";
  EXPECT_EQ(reader.error(), "");
  // One more than kRows, for the header.
  EXPECT_EQ(count, kRows + 1);
  // The last call met the end of the input before it touched rec, which therefore still holds the
  // final row; 99999 % 997 is 299.
  EXPECT_EQ(rec, (CsvRecord{"SN99999", "299.50", "note, 99999"}));
  EXPECT_EQ(reader.line(), kRows + 1);
}

}  // namespace
TEST(CsvTest, WritesQuotedWhereNeeded) {
  struct Case {
    std::string field;
    std::string written;
  };
  // White space forces quotes only at the start of a field, so "trail " stays bare, and \. only as
  // the whole field, so \.x does too. The row with \xC2\xA0 is a two-byte UTF-8 space, U+00A0.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"lf\nhere", "\"lf\nhere\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"$1,250.00", "\"$1,250.00\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsv(out, {{c.field}});
    EXPECT_EQ(out, c.written + "\n") << c.field;
  }
  std::string out;
  // Empty fields leave only their separators: two of them make a single comma.
  AppendCsv(out, {{"a", "", "b"}, {"", ""}});
  EXPECT_EQ(out, "a,,b\n,\n");
}

}  // namespace core
