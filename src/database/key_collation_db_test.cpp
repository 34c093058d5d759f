// Keys as the tables compare them: two keys are one only where the registry
// means them to be (letter case and width aside); characters beyond the
// Basic Multilingual Plane and accented letters stay themselves. Readings
// compare their serial numbers byte for byte (the import stores each under
// its meter's own spelling). And the characters that the key columns take
// for nothing, as database::BlankKey lists them, are those the server does.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/quote.h"
#include "database/blank_key.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// One table that holds a key: a row of the case (tag) with the key, the
// count of the case's rows with a key, and how the key compares there.
struct KeyTable {
  const char* name;
  const char* insert;  // (tag, key)
  const char* count;   // (tag, key)
  bool unique;         // a second row with the same key is refused
  bool bytes;          // compared byte for byte
};

const KeyTable kKeyTables[] = {
    {"meters.serialnumber", "INSERT INTO meters (portal, serialnumber) VALUES (?, ?)",
     "SELECT COUNT(*) FROM meters WHERE portal = ? AND serialnumber = ?", true, false},
    {"meters.id",
     "INSERT INTO meters (portal, id, serialnumber) VALUES (?, ?, CONCAT('kc-', UUID()))",
     "SELECT COUNT(*) FROM meters WHERE portal = ? AND id = ?", false, false},
    {"meterreads.serialnumber",
     "INSERT INTO meterreads (portal, serialnumber, billingtimestamp) VALUES (?, ?, "
     "'2024-01-01 00:00:00')",
     "SELECT COUNT(*) FROM meterreads WHERE portal = ? AND serialnumber = ?", true, true},
    {"customers.account", "INSERT INTO customers (portal, account) VALUES (?, ?)",
     "SELECT COUNT(*) FROM customers WHERE portal = ? AND account = ?", false, false},
    {"customers.contract",
     "INSERT INTO customers (portal, account, contract) VALUES (?, CONCAT('kc-', UUID()), ?)",
     "SELECT COUNT(*) FROM customers WHERE portal = ? AND contract = ?", false, false},
    {"locations.locid", "INSERT INTO locations (portal, locid) VALUES (?, ?)",
     "SELECT COUNT(*) FROM locations WHERE portal = ? AND locid = ?", false, false},
    {"locations.serialnumber",
     "INSERT INTO locations (portal, locid, serialnumber) VALUES (?, CONCAT('kc-', UUID()), ?)",
     "SELECT COUNT(*) FROM locations WHERE portal = ? AND serialnumber = ?", false, false},
    {"mq.id", "INSERT INTO mq (reqid, id) VALUES (?, ?)",
     "SELECT COUNT(*) FROM mq WHERE reqid = ? AND id = ?", false, false},
    {"unitwallet.account", "INSERT INTO unitwallet (portal, account, units) VALUES (?, ?, 'kWh')",
     "SELECT COUNT(*) FROM unitwallet WHERE portal = ? AND account = ?", true, false},
    {"wallet.wallet", "INSERT INTO wallet (portal, wallet) VALUES (?, ?)",
     "SELECT COUNT(*) FROM wallet WHERE portal = ? AND wallet = ?", true, false},
    {"readimportmeters.meter",
     "INSERT INTO readimportmeters (import_id, meter) VALUES (CRC32(?), ?)",
     "SELECT COUNT(*) FROM readimportmeters WHERE import_id = CRC32(?) AND meter = ?", true, false},
};

int64_t KeyRows(const KeyTable& t, const std::string& tag, const std::string& key) {
  auto row = TestDb::Get().pool().QueryRow(t.count, {tag, key});
  int64_t n = -1;
  if (!row) {
    ADD_FAILURE() << t.name << ": " << row.error().message();
    return n;
  }
  EXPECT_TRUE(row->Scan(n));
  return n;
}

TEST(KeyCollation, KeysAreOneOnlyWhereTheRegistryMeansThemToBe) {
  struct Pair {
    const char* name;
    std::string a, b;
    bool one;  // one key where keys compare as the registry's
  };
  const Pair pairs[] = {
      {"two emoji", "EM-\U0001F600", "EM-\U0001F60E", false},
      {"two other emoji", "EM-\U0001F60E", "EM-\U0001F680", false},
      {"an accent", "M\u00c9TER-1", "METER-1", false},
      {"a small accent", "m\u00e9ter-1", "meter-1", false},
      {"sharp s", "STRA\u00dfE", "STRASSE", false},
      {"a hyphen", "A-1", "A1", false},
      {"letter case", "ab-1", "AB-1", true},
      {"accented letter case", "\u00c9-1", "\u00e9-1", true},
      {"width", "\uff21-1", "A-1", true},
      {"a trailing space", "T-1 ", "T-1", true},
  };
  int n = 0;
  for (const KeyTable& t : kKeyTables) {
    for (const Pair& p : pairs) {
      SCOPED_TRACE(std::string(t.name) + ": " + p.name);
      // Keys of their own per case: meters' serial numbers are unique in
      // every portal.
      const std::string tag = "kc" + std::to_string(n++);
      const std::string a = tag + p.a, b = tag + p.b;
      const bool one = p.one && !t.bytes;
      ASSERT_TRUE(TestDb::Get().pool().Exec(t.insert, {tag, a}));
      EXPECT_EQ(KeyRows(t, tag, a), 1);
      EXPECT_EQ(KeyRows(t, tag, b), one ? 1 : 0);
      if (!t.unique) continue;
      auto second = TestDb::Get().pool().Exec(t.insert, {tag, b});
      EXPECT_EQ(!second, one) << (second ? "stored" : second.error().message());
      EXPECT_EQ(KeyRows(t, tag, b), 1);
    }
  }
}

// The server's answer for every character: alone, does it equal the empty
// text in a key column? BlankKey must say the same, or a key it lets through
// finds (or makes) the row of the empty key.
TEST(KeyCollation, BlankKeysAreTheServersBlankKeys) {
  auto rows = TestDb::Get().pool().Query(
      "SELECT seq FROM seq_0_to_1114111 WHERE (seq < 55296 OR seq > 57343) AND "
      "CONVERT(CHAR(seq USING utf32) USING utf8mb4) COLLATE utf8mb4_uca1400_as_ci = ''");
  ASSERT_TRUE(rows) << rows.error().message();
  std::set<char32_t> blank;
  for (const auto& row : *rows) {
    int64_t cp = 0;
    ASSERT_TRUE(row.Scan(cp));
    blank.insert(static_cast<char32_t>(cp));
  }
  ASSERT_GT(blank.size(), 100u);
  std::vector<std::string> differ;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    core::AppendRune(text, c);
    if (BlankKey(text) != blank.contains(c) && differ.size() < 20)
      differ.push_back(core::Quote(text));
  }
  EXPECT_EQ(differ, std::vector<std::string>{});
  // Texts of several such characters are blank as a whole, a text with any
  // other character is not; the server agrees for each.
  const std::string texts[] = {
      "",
      " ",
      "   ",
      "\u00a0 \u200b\u3000",
      "\xEF\xBB\xBF ",
      std::string("\0 ", 2),
      "\t",
      " A",
      "\"\"",
      "\u0301",
      " \u0301",
  };
  for (const std::string& text : texts) {
    int64_t server = -1;
    auto row = TestDb::Get().pool().QueryRow("SELECT ? = ''", {text});
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(row->Scan(server));
    EXPECT_EQ(BlankKey(text), server == 1) << core::Quote(text);
  }
  EXPECT_FALSE(BlankKey("\xFF"));  // not UTF-8: refused where it is read
}

}  // namespace
}  // namespace database
