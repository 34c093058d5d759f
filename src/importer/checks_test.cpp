/*
 * Feeds header rows, data rows and install-date texts to the importer's checks and compares the
 * outcome with an exact message or time. Most cases start from input that passes and change a
 * single cell, because a check returns at its first failure and a second bad cell would hide
 * behind the first. Statuses are flattened to text, so one table can hold both accepted and
 * refused input. Install dates yield a time rather than a status and are held against a fixed day
 * or the running clock. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "importer/internal.h"

namespace importer {
namespace {

// Builds a Row of its own from the names, so a test can alter a cell without touching the shared
// header constants.
Row Header(std::span<const std::string_view> names) { return Row(names.begin(), names.end()); }

// Success becomes the empty string, so an expected "" in the tables below means that the input is
// accepted.
std::string Message(const core::Status& st) { return st ? "" : st.error().message(); }

TEST(ImportChecks, Headers) {
  Row fifteen = Header(customerHeader);
  // The count is compared before any name, so an extra or missing column is reported by count even
  // though the other names match.
  fifteen.push_back("extra");
  Row thirteen = Header(customerHeader);
  thirteen.pop_back();
  Row capital = Header(customerHeader);
  // Names are compared byte for byte, so a change of case alone is refused.
  capital[0] = "Contract";
  Row bom = Header(customerHeader);
  // The literal is split because a hex escape takes in every hex digit that follows: the "c" of
  // "contract" would otherwise join \xBF. The three bytes stay part of the first cell, which then
  // differs from the wanted name.
  bom[0] =
      "\xEF\xBB\xBF"
      "contract";
  Row install = Header(locationHeader);
  // Messages count columns from 1, so index 8 is reported as column 9.
  install[8] = "meterinstall";
  struct Case {
    std::string table;
    Row header;
    std::string message;
  };
  const Case cases[] = {
      {"customers", Header(customerHeader), ""},
      {"locations", Header(locationHeader), ""},
      {"meters", Header(meterHeader), ""},
      {"customers", fifteen, "column count of CSV file (15) does not match expected count (14)"},
      {"customers", thirteen, "column count of CSV file (13) does not match expected count (14)"},
      {"customers", capital, "column 1 is not contract in CSV file"},
      {"customers", bom, "column 1 is not contract in CSV file"},
      {"locations", install, "column 9 is not meterinstalldate in CSV file"},
      {"meters", Header(customerHeader),
       "column count of CSV file (14) does not match expected count (16)"},
      {"widgets", Row{"anything"}, ""},  // the dispatch refuses the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(verifyFileHeader(c.table, c.header)), c.message) << c.table;
  }
}

TEST(ImportChecks, Rows) {
  // Fills just the cells that must not be empty (0, 1, 2, 4, 6, 12, 13), so blanking one of them
  // gives that column's message. The position must be below 14, as the index is not checked.
  auto customer = [](size_t pos, std::string value) {
    Row r{"K1", "Ann", "1", "", "1", "", "a@x", "", "", "", "", "", "L", "S"};
    r[pos] = std::move(value);
    return r;
  };
  auto location = [](size_t pos, std::string value) {
    Row r{"L", "a1", "", "c", "s", "z", "", "", "", "K1", "S"};
    r[pos] = std::move(value);
    return r;
  };
  // Cell 13 must hold one of the two accepted wallet words, or the cases for cells 14 and 15 would
  // stop at the wallet message.
  auto meter = [](size_t pos, std::string value) {
    Row r{"S", "", "MultiSpeak", "", "", "", "", "", "", "", "", "", "", "units", "K1", "L"};
    r[pos] = std::move(value);
    return r;
  };
  struct Case {
    Row row;
    // The three row checks share this signature, so one table can drive them all.
    core::Status (*check)(const Row&);
    std::string message;
  };
  // An empty wallet cell gets this text too, not the "left blank" one, since cell 13 is only
  // compared with the two words.
  const std::string wallet = "wallet field must be either \"currency\" or \"units\"";
  const std::string bad_email = "email field is not a valid email address";
  // The length limit is met from both sides: 255 characters in customer cell 7 pass, 256 fail
  // under that column's name. Meter cell 11 passes with 300 because it is on the list of cells
  // read as numbers or dates, while its neighbour 12 is not. The address with a NUL is built with
  // an explicit length of 7, as the string would otherwise end before that byte and be a valid
  // address.
  const Case cases[] = {
      {customer(3, ""), verifyCustomerRow, ""},
      {customer(1, "Cher"), verifyCustomerRow, ""},
      {customer(0, ""), verifyCustomerRow, "contract field cannot be left blank"},
      {customer(1, "   "), verifyCustomerRow, "name field cannot be left blank"},
      {customer(1, "\t\u00a0"), verifyCustomerRow, "name field cannot be left blank"},
      {customer(2, ""), verifyCustomerRow, "phone1 field cannot be left blank"},
      {customer(2, " "), verifyCustomerRow, ""},  // blanks are a value elsewhere
      {customer(4, ""), verifyCustomerRow, "sms1 field cannot be left blank"},
      {customer(6, ""), verifyCustomerRow, "email field cannot be left blank"},
      {customer(6, "a.b-c+d@mail.x-y.org"), verifyCustomerRow, ""},
      {customer(6, "a@b.cd,x@evil.org"), verifyCustomerRow, bad_email},
      {customer(6, "<a@b.cd>"), verifyCustomerRow, bad_email},
      {customer(6, "a@b.cd x@evil.org"), verifyCustomerRow, bad_email},
      {customer(6, "a@b.cd\r\nBcc: x@evil.org"), verifyCustomerRow, bad_email},
      {customer(6, std::string("a@b.cd\0", 7)), verifyCustomerRow, bad_email},
      {customer(6, "J\xC3\xB6rg@b.cd"), verifyCustomerRow, bad_email},
      {customer(12, ""), verifyCustomerRow, "locname field cannot be left blank"},
      {customer(13, ""), verifyCustomerRow, "serialnum field cannot be left blank"},
      {location(8, ""), verifyLocationRow, ""},
      {location(0, ""), verifyLocationRow, "locname field cannot be left blank"},
      {location(1, ""), verifyLocationRow, "locaddr1 field cannot be left blank"},
      {location(3, ""), verifyLocationRow, "loccity field cannot be left blank"},
      {location(4, ""), verifyLocationRow, "locstate field cannot be left blank"},
      {location(5, ""), verifyLocationRow, "loczip field cannot be left blank"},
      {location(9, ""), verifyLocationRow, "contract field cannot be left blank"},
      {location(10, ""), verifyLocationRow, "serialnum field cannot be left blank"},
      {meter(13, "currency"), verifyMeterRow, ""},
      {meter(0, ""), verifyMeterRow, "serialnum field cannot be left blank"},
      {meter(0, "   "), verifyMeterRow, "serialnum field cannot be left blank"},
      {meter(0, " M1"), verifyMeterRow, ""},
      {meter(2, ""), verifyMeterRow, "comtype field cannot be left blank"},
      {meter(13, "Units"), verifyMeterRow, wallet},
      {meter(13, ""), verifyMeterRow, wallet},
      {meter(14, ""), verifyMeterRow, "contract field cannot be left blank"},
      {meter(15, ""), verifyMeterRow, "locname field cannot be left blank"},
      // Cells the database could not read, or no column could hold.
      {customer(1,
                "J\xFF"
                "rg"),
       verifyCustomerRow, "name field is not valid UTF-8"},
      {customer(7, std::string(255, 'a')), verifyCustomerRow, ""},
      {customer(7, std::string(256, 'a')), verifyCustomerRow,
       "address1 field is longer than 255 characters"},
      {location(6, "\xC3"), verifyLocationRow, "loclat field is not valid UTF-8"},
      {meter(12, std::string(17 << 20, 's')), verifyMeterRow,
       "server field is longer than 255 characters"},
      {meter(11, std::string(300, 'x')), verifyMeterRow, ""},  // a number, read as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(c.check(c.row)), c.message) << ::testing::PrintToString(c.row);
  }
  // The first failing test wins.
  Row both = meter(0, "");
  // Two cells are now bad: the empty serial number at 0 returns before the wallet at 13 is
  // compared.
  both[13] = "Units";
  EXPECT_EQ(Message(verifyMeterRow(both)), "serialnum field cannot be left blank");
}

// A bare date is midnight UTC of that day; a date outside the clock's
// years (whose nanoseconds would overflow) or any other text is the current
// time.
TEST(ImportChecks, InstallDates) {
  const core::Context ctx;
  const auto day = [](int y, int m, int d) {
    return core::FromCivil({y, m, d, 0, 0, 0, 0}, nullptr);
  };
  // Signed 64-bit nanoseconds around 1970 run from 1677-09-21 to 2262-04-11, so 1678 and 2261 are
  // the first and last years that fit whole.
  const std::pair<std::string, core::TimePoint> dated[] = {
      {"2021-02-28", day(2021, 2, 28)},
      {"1678-01-01", day(1678, 1, 1)},
      {"2261-12-31", day(2261, 12, 31)},
  };
  for (const auto& [text, want] : dated) EXPECT_EQ(UpdateInstallDate(ctx, text), want) << text;
  // 1677-09-20 and 2262-06-01 lie just outside that range, 2021 has no 29 February, and a date
  // followed by a time of day is not a bare date.
  for (std::string_view text : {"1010-02-28", "1677-09-20", "2262-06-01", "9999-12-31",
                                "0001-01-01", "2021-02-29", "2021-02-28 10:00:00", "tomorrow"}) {
    // The current time cannot be known exactly, so the result must fall between a reading taken
    // before the call and one taken after it. A date wrongly accepted, such as 2021-02-28, would
    // fall below the first.
    const auto before = std::chrono::system_clock::now();
    const core::TimePoint got = UpdateInstallDate(ctx, text);
    EXPECT_GE(got, before) << text;
    EXPECT_LE(got, std::chrono::system_clock::now()) << text;
  }
}

}  // namespace
}  // namespace importer
