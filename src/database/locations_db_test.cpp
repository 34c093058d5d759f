#include <gtest/gtest.h>

#include "core/time.h"
#include "database/locations.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// A handle that counts the statements it passes on to the pool.
class CountingDb : public db::Database {
 public:
  explicit CountingDb(db::Database& inner) : inner_(inner) {}
  core::Result<db::ExecResult> Exec(std::string_view sql, const db::Params& params) override {
    ++statements;
    return inner_.Exec(sql, params);
  }
  core::Result<db::Rows> Query(std::string_view sql, const db::Params& params) override {
    ++statements;
    return inner_.Query(sql, params);
  }
  core::Result<db::Row> QueryRow(std::string_view sql, const db::Params& params) override {
    ++statements;
    return inner_.QueryRow(sql, params);
  }
  db::Pool& pool() override { return inner_.pool(); }
  bool InTx() const override { return inner_.InTx(); }

  int statements = 0;

 private:
  db::Database& inner_;
};

std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// The fields a lookup case checks, as one text; an error as its message.
std::string Summary(const core::Result<Location>& l) {
  if (!l) return l.error().message();
  return std::string(l->Uniq > 0 ? "row" : "no row") + "|" + l->Portal + "|" + l->LocID + "|" +
         l->SerialNumber + "|" + l->Account + "|" + l->LocName + "|" + l->LocAddress1 + "|" +
         core::FormatRFC3339(l->MeterInstalled);
}

TEST(Locations, LookupUpdateAndJson) {
  auto& t = TestDb::Get();
  // L1: NULL address line 1 and installation time; "Unassigned": a row whose
  // locid is the capitalised marker; LB: a NULL book (the column is made
  // nullable for the test and restored at the end).
  t.MustExec(
      "INSERT INTO locations (portal, locid, serialnumber, account, locname, locaddress1, "
      "locaddress2, loccity, socket, route, svcaddress1, meterinstalled, created, lastmod, "
      "voltage, kva, tariff, currentperphase, controlgroup1, expectedusage, book, locdistrict) "
      "VALUES ('loc_t', 'L1', 'S1', 'A1', 'Home <1>', NULL, 'Flat 2', 'Town', 3, 'r9', 'svc', "
      "NULL, '2020-01-02 03:04:05', '2020-01-02 03:04:05', '230', 1.5, 'T1', 60, 'cg', 7.25, "
      "'B1', 'D1');"
      "INSERT INTO locations (portal, locid, locname) VALUES ('loc_t', 'Unassigned', 'trap');"
      "ALTER TABLE locations MODIFY book VARCHAR(64) NULL DEFAULT '';"
      "INSERT INTO locations (portal, locid, locname, book) VALUES ('loc_t', 'LB', 'b', NULL)");
  const std::string zero = "0001-01-01T00:00:00Z";
  struct Case {
    std::string portal, locid;
    int statements;
    std::string want;
  };
  const Case cases[] = {
      // The marker is answered without a statement; any other spelling is looked up.
      {"loc_t", "unassigned", 0, "no row|loc_t|unassigned|unassigned|unassigned|||" + zero},
      {"loc_t", "Unassigned", 1, "row|loc_t|Unassigned|unassigned|unassigned|trap||" + zero},
      {"loc_t", "L1", 1, "row|loc_t|L1|S1|A1|Home <1>||" + zero},
      {"loc_other", "L1", 1, "failed to lookup location information: sql: no rows in result set"},
      {"loc_t", "LB", 1,
       "failed to lookup location information: sql: Scan error on column index 52, name "
       "\"book\": converting NULL to string is unsupported"},
  };
  for (const auto& c : cases) {
    CountingDb h(t.pool());
    EXPECT_EQ(Summary(GetLocationByID(h, c.portal, c.locid)), c.want) << c.locid;
    EXPECT_EQ(h.statements, c.statements) << c.locid;
  }
  t.MustExec(
      "DELETE FROM locations WHERE portal = 'loc_t' AND locid = 'LB';"
      "ALTER TABLE locations MODIFY book VARCHAR(64) NOT NULL DEFAULT ''");

  auto l = GetLocationByID(t.pool(), "loc_t", "L1");
  ASSERT_TRUE(l) << l.error().message();
  // The keyed fields only: no service address, control group, route, book or district.
  core::JsonWriter w;
  l->WriteJson(w);
  EXPECT_EQ(w.str(),
            R"({"portal":"loc_t","loc_id":"L1","serial_number":"S1","account":"A1",)"
            R"("loc_name":"Home \u003c1\u003e","loc_address_1":"","loc_address_2":"Flat 2",)"
            R"("loc_city":"Town","loc_state":"","loc_zip":"","loc_lat":"","loc_long":"",)"
            R"("substation":"","transformer":"","module":"","socket":3,)"
            R"("meter_installed":"0001-01-01T00:00:00Z","created":"2020-01-02T03:04:05Z",)"
            R"("last_mod":"2020-01-02T03:04:05Z","voltage":"230","kva":1.5,"tariff":"T1",)"
            R"("subtariff":"","type":"","form_factor":"","wiring":"","current_per_phase":60,)"
            R"("feeder":"","unit":""})");

  // The write-back: lastmod from the server even when the record's is older;
  // portal, locid and created never change; empty links become the marker;
  // the zero installation time is stored as the zero date.
  Location changed = *l;
  changed.Portal = "loc_moved";
  changed.LocID = "L9";
  changed.Created = core::ParseRFC3339("2001-01-01T00:00:00Z").value();
  changed.LastMod = core::ParseRFC3339("2000-01-01T00:00:00Z").value();
  changed.SerialNumber.clear();
  changed.Account.clear();
  changed.LocAddress1 = "1 New Rd";
  ASSERT_TRUE(UpdateLocation(t.pool(), changed));
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', portal, locid, created, serialnumber, account, "
                  "locaddress1, meterinstalled, lastmod > '2020-01-02 03:04:05') "
                  "FROM locations WHERE uniq = " +
                  std::to_string(l->Uniq)),
            "loc_t|L1|2020-01-02 03:04:05|unassigned|unassigned|1 New Rd|0000-00-00 00:00:00|1");
  auto again = GetLocationByID(t.pool(), "loc_t", "L1");
  EXPECT_EQ(Summary(again), "row|loc_t|L1|unassigned|unassigned|Home <1>|1 New Rd|" + zero);
}

}  // namespace
}  // namespace database
