/*
 * Runs the trinity link functions against a real test database and checks the stored columns
 * rather than the return value alone. Each test seeds a portal of its own, calls the functions on
 * the shared pool and reads the rows back through Value. Because the pool is used without a
 * surrounding transaction, the writes made before a failing step stay visible and can be checked
 * too.
 */
#include <gtest/gtest.h>

#include "database/trinity.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace database {
namespace {

using testsupport::TestDb;

// The statement must select one column and hold one placeholder, which takes the portal. A failed
// read comes back as text in angle brackets, so the comparison in the test fails and prints the
// reason; NULL reads as empty text.
std::string Value(const std::string& sql, const std::string& portal) {
  auto row = TestDb::Get().pool().QueryRow(sql, {portal});
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// A customer A (contract KA), a location L ("Home L") and a meter S with
// tariff T1, none linked; plus rows whose keys are literally "unassigned",
// which no link step may touch. Each portal has its own meter S (the link
// writes are confined to their portal).
void Seed(const std::string& p) {
  // Must run before the inserts, since each seeded portal adds a meter with the same serial number
  // S.
  testsupport::AllowSharedSerials(TestDb::Get());
  TestDb::Get().MustExec(
      "INSERT INTO customers (account, contract, portal, name) VALUES ('A', 'KA', '" + p +
      "', 'Ann');" + "INSERT INTO locations (portal, locid, locname) VALUES ('" + p +
      "', 'L', 'Home L');" +
      "INSERT INTO meters (portal, serialnumber, name, tariff, subtariff) VALUES ('" + p +
      "', 'S', 'm', 'T1', 'Arrears');" +
      "INSERT INTO locations (portal, locid, serialnumber, account, locname) VALUES ('" + p +
      "', 'unassigned', 'X0', 'X0', 'trap');" +
      "INSERT INTO meters (portal, serialnumber, locid, account, name) VALUES ('" + p +
      "', 'unassigned', 'X0', 'X0', 'trap')");
}

TEST(Trinity, CreateTrinityLinkRules) {
  // An empty error means that the call must succeed; otherwise it is the full message expected.
  struct Case {
    std::string account, locid, serial;
    // meter S account/locid, location L account/serial/tariff/subtariff
    std::string m_account, m_locid, l_account, l_serial, l_tariff, l_subtariff;
    std::string error;
  };
  const std::string u = "unassigned";
  // The unlinked columns start as "unassigned", so that value in a row means the step was skipped.
  // With A, L and no serial, only the location's account changes. With S-none the updates of the
  // missing meter match no row and raise no error; the location keeps account A and serial S-none,
  // and the tariff copy is the first step to fail.
  const Case cases[] = {
      {"A", "L", "S", "A", "L", "A", "S", "T1", "Arrears", ""},
      {"A", u, u, u, u, u, u, "", "", ""},
      {u, "L", "S", u, "L", u, "S", "T1", "Arrears", ""},
      {"A", "L", u, u, u, "A", u, "", "", ""},
      {"A", u, "S", "A", u, u, u, "", "", ""},
      {"", "", "", u, u, u, u, "", "", ""},
      {"A", "L", "S-none", u, u, "A", "S-none", "", "",
       "failed to sync meter and location tariff information: failed to set tariff information on "
       "meter: "
       "sql: no rows in result set"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh portal per case (tri_0, tri_1 and so on) keeps the links of one case out of the
    // next.
    const std::string p = "tri_" + std::to_string(n++);
    Seed(p);
    auto st = createTrinity(TestDb::Get().pool(), p, c.account, c.locid, c.serial);
    const std::string label = c.account + "/" + c.locid + "/" + c.serial;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << label << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().message(), c.error);
    }
    const std::string meter = " FROM meters WHERE portal = ? AND serialnumber = 'S'";
    const std::string loc = " FROM locations WHERE portal = ? AND locid = 'L'";
    EXPECT_EQ(Value("SELECT account" + meter, p), c.m_account) << label;
    EXPECT_EQ(Value("SELECT locid" + meter, p), c.m_locid) << label;
    EXPECT_EQ(Value("SELECT account" + loc, p), c.l_account) << label;
    EXPECT_EQ(Value("SELECT serialnumber" + loc, p), c.l_serial) << label;
    EXPECT_EQ(Value("SELECT tariff" + loc, p), c.l_tariff) << label;
    EXPECT_EQ(Value("SELECT subtariff" + loc, p), c.l_subtariff) << label;
    // A link step run with the key "unassigned" would overwrite the X0 values of the trap rows.
    EXPECT_EQ(Value("SELECT CONCAT(serialnumber, account) FROM locations WHERE portal = ? AND "
                    "locid = 'unassigned'",
                    p),
              "X0X0")
        << label;
    EXPECT_EQ(Value("SELECT CONCAT(locid, account) FROM meters WHERE portal = ? AND serialnumber = "
                    "'unassigned'",
                    p),
              "X0X0")
        << label;
  }
}

TEST(Trinity, FromAccountWritesMarkerForEmptyAccount) {
  const std::string p = "tri_from_empty";
  Seed(p);
  // The seeded accounts are already "unassigned", so without OLD in place the test would pass even
  // if nothing were written.
  TestDb::Get().MustExec(
      "UPDATE meters SET account = 'OLD' WHERE portal = '" + p + "' AND serialnumber = 'S';" +
      "UPDATE locations SET account = 'OLD' WHERE portal = '" + p + "' AND locid = 'L'");
  ASSERT_TRUE(createTrinityFromAccount(TestDb::Get().pool(), p, "", "L", "S"));
  EXPECT_EQ(Value("SELECT account FROM meters WHERE portal = ? AND serialnumber = 'S'", p),
            "unassigned");
  EXPECT_EQ(Value("SELECT account FROM locations WHERE portal = ? AND locid = 'L'", p),
            "unassigned");
}

TEST(Trinity, Lookups) {
  Seed("tri_look");
  Seed("tri_look_other");
  // B has an empty contract, so an empty key would find B if it reached the query. KC exists only
  // in the other portal and must not be found from tri_look.
  TestDb::Get().MustExec(
      "INSERT INTO customers (account, contract, portal, name) VALUES ('B', '', 'tri_look', 'Bo');"
      "INSERT INTO customers (account, contract, portal, name) VALUES ('C', 'KC', "
      "'tri_look_other', 'Cy')");
  auto& pool = TestDb::Get().pool();
  struct Case {
    bool by_contract;
    std::string key, want;
  };
  const Case cases[] = {
      {true, "KA", "A"},
      {true, "A", "A"},
      {true, "KC", "unassigned"},
      {true, "", "unassigned"},
      {true, "nope", "unassigned"},
      {false, "Home L", "L"},
      {false, "L", "L"},
      {false, "", "unassigned"},
      {false, "Elsewhere", "unassigned"},
  };
  for (const auto& c : cases) {
    auto got = c.by_contract ? lookupByContract(pool, "tri_look", c.key)
                             : lookupByLocname(pool, "tri_look", c.key);
    ASSERT_TRUE(got) << c.key;
    EXPECT_EQ(*got, c.want) << c.key;
  }
}

}  // namespace
}  // namespace database
