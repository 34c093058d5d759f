#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/customers.h"
#include "database/meters.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// Every column of a meter row, as one text.
std::string WholeRow(const std::string& where) {
  return Value(
      "SELECT CONCAT_WS('|', portal, locid, account, id, serialnumber, name, com, IFNULL(tariff, "
      "'NULL'), "
      "subtariff, typeid, statustypeid, lastcommunication, servicestatus, gatewayid, gatewayname, "
      "gatewaystatus, "
      "sgc, server, initkwh, kvademandrating, vendable, meterlocation, IFNULL(miscdata, 'NULL'), "
      "meterstate, "
      "disconnect, installer, units, factor, phases, ststi, stsphaseunbal, stspowermax, stskeyrev, "
      "stsexpnum, "
      "sts_base_date, sts_key_type, sts_version, discoprofile, lastcomby, parentid, minkwh, "
      "discountkwh, "
      "discountperc, breaker, IFNULL(comments, 'NULL'), IFNULL(created, 'NULL'), type, formfactor, "
      "wiring, "
      "currentperphase, podisco, voltageperphase, frequency, att, IFNULL(lastactived, 'NULL'), "
      "IFNULL(lastdeactived, 'NULL'), IFNULL(lastdeactivednofee, 'NULL'), IFNULL(lastread, "
      "'NULL'), "
      "sumforwardactive, usagediff, IFNULL(lastreadreq, 'NULL'), meterstatus, amiwallet) FROM "
      "meters WHERE " +
      where);
}

constexpr const char* kFullMeter =
    "INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, tariff, subtariff, "
    "typeid, "
    "statustypeid, lastcommunication, servicestatus, gatewayid, gatewayname, gatewaystatus, sgc, "
    "server, initkwh, "
    "kvademandrating, vendable, meterlocation, miscdata, meterstate, disconnect, installer, units, "
    "factor, phases, "
    "ststi, stsphaseunbal, stspowermax, stskeyrev, stsexpnum, sts_base_date, sts_key_type, "
    "sts_version, "
    "discoprofile, lastcomby, parentid, minkwh, discountkwh, discountperc, breaker, comments, "
    "created, lastmod, "
    "type, formfactor, wiring, currentperphase, podisco, voltageperphase, frequency, att, "
    "lastactived, "
    "lastdeactived, lastdeactivednofee, lastread, sumforwardactive, usagediff, lastreadreq, "
    "meterstatus, amiwallet) "
    "VALUES ('m_full', 'L1', 'A1', 'DEV1', 'SN1', 'Main', 'MultiSpeak', 'T1', 'Arrears', 'ty', "
    "'st', 'lc', 2, "
    "'gw', 'gwn', 'gws', '600123', 'srv', 1.5, 3, 1, 'pole', 'misc', 'CONNECTED', 0, 'Bob', 'kWh', "
    "1, 3, '01', "
    "0.5, 60, 2, 255, 7, 8, 9, 'PendingAny', 'lcb', 'par', 4, 5, 6, 'br', 'note', '2021-08-16 "
    "10:04:05', "
    "'2021-08-17 00:00:00', 'single', 'ff', 'w', 60, 'pd', 230, 50, 1, NULL, '2021-01-01 "
    "00:00:00', NULL, "
    "'2021-02-02 02:02:02', 123, 4, NULL, 'ok', 'units')";

TEST(Meters, GetMeterLookupsAndMarker) {
  auto& t = TestDb::Get();
  t.MustExec(kFullMeter);
  auto& pool = t.pool();

  auto marker = GetMeter(pool, "unassigned", "");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->SerialNumber, "unassigned");
  EXPECT_EQ(marker->Uniq, 0);
  EXPECT_EQ(marker->Portal, "");

  auto none = GetMeter(pool, "NOPE", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no meter found with serial number: NOPE or ID: ");

  auto by_id = GetMeter(pool, "NOPE", "DEV1");
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(by_id->SerialNumber, "SN1");
  EXPECT_EQ(by_id->STSKeyRev, 2);
  EXPECT_EQ(by_id->STSBaseDate, 0);  // not read
  EXPECT_EQ(by_id->LastDeactived, core::ParseRFC3339("2021-01-01T00:00:00Z").value());
  EXPECT_TRUE(core::IsZeroTime(by_id->LastActived));

  // The portal-restricted lookup: by serial number only, inside the portal.
  struct Case {
    std::string portal, serial, want;  // want: the portal found, or the error
  };
  const Case cases[] = {
      {"m_full", "SN1", "m_full"},
      {"m_elsewhere", "SN1", "no meter found with serial number: SN1 or ID: "},
      {"m_full", "DEV1", "no meter found with serial number: DEV1 or ID: "},
      {"m_elsewhere", "unassigned", ""},  // the marker, without a query
  };
  for (const auto& c : cases) {
    auto got = GetMeterInPortal(pool, c.portal, c.serial);
    EXPECT_EQ(got ? got->Portal : got.error().message(), c.want) << c.portal << "/" << c.serial;
    if (got) {
      EXPECT_EQ(got->SerialNumber, c.serial);
    }
  }
}

// The portal asked about is looked in first, for both keys: its meter of
// that serial number, then its meter of that device ID; only then another
// portal's meter of that serial number, then of that device ID. Without a
// portal the serial number comes first. A device ID that leaves several
// meters names none.
TEST(Meters, GetMeterLooksInThePortalAskedAboutFirst) {
  auto& t = TestDb::Get();
  // p1's meter DK-P1D has device ID DEV-P1, p2's meter the serial number
  // DEV-P1; p2's older meter carries p1's serial number DK-S1 as its device
  // ID; DK-SHARED is a device ID of both portals, DK-TWICE of two meters of
  // p2, DK-TWICE1 of two meters of p1 and the serial number of one of p2's.
  t.MustExec(
      "INSERT INTO meters (portal, serialnumber, id) VALUES "
      "('dk_p1', 'DK-P1D', 'DEV-P1'), ('dk_p2', 'DEV-P1', 'DEV-P1'), "
      "('dk_p2', 'DK-OLD2', 'DK-S1'), ('dk_p1', 'DK-S1', 'DK-D1'), "
      "('dk_p2', 'DK-S2', 'DK-SHARED'), ('dk_p1', 'DK-S3', 'DK-SHARED'), "
      "('dk_p2', 'DK-S4', 'DK-TWICE'), ('dk_p2', 'DK-S5', 'DK-TWICE'), "
      "('dk_p1', 'DK-S7', 'DK-TWICE1'), ('dk_p1', 'DK-S8', 'DK-TWICE1'), "
      "('dk_p2', 'DK-TWICE1', ''), ('dk_p2', 'DK-S6', 'DK-ONLY2')");
  const std::string several = ", the ID names several meters";
  struct Case {
    std::string key;                  // given as serial number and device ID
    std::optional<std::string> home;  // the portal asked about (none: the system caller's all)
    std::string want;                 // the serial number found, or the error
  };
  const Case cases[] = {
      // Another portal's serial number that is the portal's own device ID.
      {"DEV-P1", "dk_p1", "DK-P1D"},
      {"dev-p1", "dk_p1", "DK-P1D"},  // as the registry compares keys
      {"DEV-P1", "dk_p2", "DEV-P1"},
      {"DEV-P1", std::nullopt, "DEV-P1"},
      {"DEV-P1", "dk_p3", "DEV-P1"},  // nothing at home: a serial number first
      // The portal's own serial number that is another portal's device ID.
      {"DK-S1", "dk_p1", "DK-S1"},
      {"DK-S1", "dk_p2", "DK-OLD2"},
      {"DK-S1", std::nullopt, "DK-S1"},
      {"DK-D1", "dk_p1", "DK-S1"},
      {"DK-D1", std::nullopt, "DK-S1"},
      {"DK-SHARED", "dk_p1", "DK-S3"},
      {"DK-SHARED", "dk_p2", "DK-S2"},
      {"DK-SHARED", std::nullopt,
       "no meter found with serial number: DK-SHARED or ID: DK-SHARED" + several},
      {"DK-SHARED", "dk_p3",
       "no meter found with serial number: DK-SHARED or ID: DK-SHARED" + several},
      {"DK-TWICE", "dk_p2",
       "no meter found with serial number: DK-TWICE or ID: DK-TWICE" + several},
      {"DK-TWICE", "dk_p1",
       "no meter found with serial number: DK-TWICE or ID: DK-TWICE" + several},
      // Two of the home portal's meters: none, whatever another portal holds.
      {"DK-TWICE1", "dk_p1",
       "no meter found with serial number: DK-TWICE1 or ID: DK-TWICE1" + several},
      {"DK-TWICE1", "dk_p2", "DK-TWICE1"},
      // Another portal's one meter: found, for the route to refuse.
      {"DK-ONLY2", "dk_p1", "DK-S6"},
      {"DK-NONE", "dk_p1", "no meter found with serial number: DK-NONE or ID: DK-NONE"},
  };
  for (const auto& c : cases) {
    auto got = c.home ? GetMeter(t.pool(), c.key, c.key, std::string_view(*c.home))
                      : GetMeter(t.pool(), c.key, c.key);
    EXPECT_EQ(got ? got->SerialNumber : got.error().message(), c.want)
        << c.key << " from " << c.home.value_or("system");
    if (!got) {
      EXPECT_TRUE(got.error().Is(core::ErrorKind::kNoRows)) << c.key;
    }
  }
  // Without a device ID only the serial number is looked for.
  auto no_id = GetMeter(t.pool(), "DK-D1", "", std::string_view("dk_p1"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "no meter found with serial number: DK-D1 or ID: ");
}

// A serial number that is blank as the keys compare (spaces, or characters
// weighed as nothing) names no meter, though a meter of a blank serial
// number and device ID is stored: every lookup answers it as missing.
TEST(Meters, ABlankSerialNumberNamesNoMeter) {
  auto& t = TestDb::Get();
  t.MustExec(
      "INSERT INTO meters (portal, account, serialnumber, id, com) VALUES "
      "('bk_p1', 'BK1', ' ', ' ', 'none')");
  Customer c;
  c.Portal = "bk_p1";
  c.Account = "BK1";
  for (const std::string serial : {"", " ", "   ", "\u00a0\u200b"}) {
    SCOPED_TRACE("[" + serial + "]");
    auto m = GetMeter(t.pool(), serial, serial, std::string_view("bk_p1"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "no meter found with serial number: " + serial + " or ID: " + serial);
    EXPECT_FALSE(GetMeter(t.pool(), serial, ""));
    EXPECT_FALSE(GetMeterInPortal(t.pool(), "bk_p1", serial));
    auto links = GetAccountLocIDFromMeter(t.pool(), serial);
    ASSERT_FALSE(links);
    EXPECT_TRUE(links.error().Is(core::ErrorKind::kNoRows));
    auto many = GetAccountLocIDFromMeters(t.pool(), {"NOPE", serial});
    ASSERT_EQ(many.size(), 2u);
    EXPECT_FALSE(many[1]);
    EXPECT_FALSE(GetCustomerMeter(t.pool(), c, serial));
    EXPECT_FALSE(GetMeterComType(t.pool(), serial));
  }
  // The customer's meter is still listed as stored.
  auto list = GetAllMetersOnCustomer(t.pool(), c);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<std::string>{" "});
}

TEST(Meters, NullRules) {
  auto& t = TestDb::Get();
  t.MustExec(
      "INSERT INTO meters (portal, serialnumber, name) VALUES ('m_null', 'SN-N1', 'n1');"
      "INSERT INTO meters (portal, serialnumber, name) VALUES ('m_null', 'SN-N2', 'n2');"
      "ALTER TABLE meters MODIFY name VARCHAR(255) NULL DEFAULT '';"
      "UPDATE meters SET stskeyrev = NULL WHERE serialnumber = 'SN-N1';"
      "UPDATE meters SET name = NULL WHERE serialnumber = 'SN-N2'");
  auto& pool = t.pool();
  auto m = GetMeter(pool, "SN-N1", "");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->STSKeyRev, 0);
  EXPECT_EQ(m->Tariff, "");
  EXPECT_EQ(m->Comments, "");
  EXPECT_TRUE(core::IsZeroTime(m->Created));

  auto list = GetAllMetersForPortal(pool, "m_null");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message().rfind(
                "failed to parse meter information: sql: Scan error on column index", 0),
            0u)
      << list.error().message();
  auto named = GetMeter(pool, "SN-N2", "");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message().rfind(
                "failed to get meter information: sql: Scan error on column index 6", 0),
            0u)
      << named.error().message();
  t.MustExec(
      "DELETE FROM meters WHERE portal = 'm_null';"
      "ALTER TABLE meters MODIFY name VARCHAR(255) NOT NULL DEFAULT ''");
}

TEST(Meters, UpdateWritesBackUnchanged) {
  auto& t = TestDb::Get();
  t.MustExec(
      std::string(kFullMeter).replace(std::string(kFullMeter).find("'m_full'"), 8, "'m_upd'"));
  auto& pool = t.pool();
  const std::string where = "portal = 'm_upd'";
  const std::string before = WholeRow(where);
  // SN1 exists in another portal too: read this portal's row.
  Customer c;
  c.Portal = "m_upd";
  c.Account = "A1";
  auto m = GetCustomerMeter(pool, c, "SN1");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(UpdateMeter(pool, *m));
  // NULL times that are written back come back as the zero date; the rest is kept.
  std::string want = before;
  for (size_t pos; (pos = want.find("|NULL|")) != std::string::npos;)
    want.replace(pos, 6, "|0000-00-00 00:00:00|");
  // lastreadreq is never written by the update.
  want.replace(want.rfind("0000-00-00 00:00:00|ok"), 19, "NULL");
  EXPECT_EQ(WholeRow(where), want);
  EXPECT_NE(Value("SELECT lastmod FROM meters WHERE portal = 'm_upd'"), "2021-08-17 00:00:00");

  // Empty links are written as the marker.
  m->LocID.clear();
  m->Account.clear();
  ASSERT_TRUE(UpdateMeter(pool, *m));
  EXPECT_EQ(Value("SELECT CONCAT(locid, '|', account) FROM meters WHERE " + where),
            "unassigned|unassigned");
}

TEST(Meters, InsertMeterDefaultsAndLookups) {
  auto& t = TestDb::Get();
  t.MustExec(
      "INSERT INTO customers (account, contract, portal, name) VALUES ('A9', 'K9', 'm_ins', 'Ann');"
      "INSERT INTO locations (portal, locid, locname) VALUES ('m_ins', 'L9', 'Home 9')");
  auto& pool = t.pool();
  Meter plain;
  plain.Portal = "m_ins";
  plain.SerialNumber = "INS-1";
  plain.Subtariff = "Arrears";
  plain.STSBaseDate = 3;
  auto n = InsertMeter(pool, plain, false);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(
      Value("SELECT CONCAT_WS('|', account, locid, id, subtariff, sts_base_date) FROM meters WHERE "
            "serialnumber = 'INS-1'"),
      "unassigned|unassigned|INS-1|PrePaid|3");

  Meter linked = plain;
  linked.SerialNumber = "INS-2";
  linked.Account = "K9";
  linked.LocID = "Home 9";
  linked.Tariff = "T9";
  ASSERT_TRUE(InsertMeter(pool, linked, true));
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', account, locid) FROM meters WHERE serialnumber = 'INS-2'"),
            "A9|L9");
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', account, serialnumber, tariff, subtariff) FROM locations "
                  "WHERE locid = 'L9'"),
            "A9|INS-2|T9|PrePaid");

  Meter unknown = plain;
  unknown.SerialNumber = "INS-3";
  unknown.Account = "K-none";
  ASSERT_TRUE(InsertMeter(pool, unknown, true));
  EXPECT_EQ(Value("SELECT account FROM meters WHERE serialnumber = 'INS-3'"), "unassigned");
}

TEST(Meters, CustomerAndPortalReaders) {
  auto& t = TestDb::Get();
  t.MustExec(
      "INSERT INTO meters (portal, serialnumber, account, name, meterstate) VALUES ('m_rd', "
      "'RD-1', 'A1', 'a', "
      "'CONNECTED'), ('m_rd', 'RD-2', 'A1', 'b', 'PENDINGDISCO'), ('m_rd', 'RD-3', 'unassigned', "
      "'c', "
      "'PENDINGDISCO')");
  auto& pool = t.pool();
  Customer c;
  c.Portal = "m_rd";
  c.Account = "A1";
  auto serials = GetAllMetersOnCustomer(pool, c);
  ASSERT_TRUE(serials);
  EXPECT_EQ(serials->size(), 2u);
  Customer nobody = c;
  nobody.Account = "A-none";
  serials = GetAllMetersOnCustomer(pool, nobody);
  ASSERT_TRUE(serials);
  EXPECT_TRUE(serials->empty());
  auto first = GetMeterOfCustomer(pool, nobody);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "failed to find meter record for given customer: A-none");

  auto pending = GetMetersByStateAndPortal(pool, "m_rd", "PENDINGDISCO");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  auto all = GetAllMetersForPortal(pool, "m_rd");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  auto links = GetAccountLocIDFromMeter(pool, "RD-none");
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().message(), "sql: no rows in result set");
  auto fallback = links.value_or(MeterLinks{});
  EXPECT_EQ(fallback.Portal + fallback.Account + fallback.LocID, "unassignedunassignedunassigned");
  links = GetAccountLocIDFromMeter(pool, "RD-1");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->Portal + "|" + links->Account + "|" + links->LocID, "m_rd|A1|unassigned");
  auto com = GetMeterComType(pool, "RD-none");
  ASSERT_FALSE(com);
  EXPECT_EQ(com.error().message(), "sql: no rows in result set");
}

}  // namespace
}  // namespace database
