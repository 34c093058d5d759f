/*
 * Runs the customer lookups, setters and whole-record update against a test database and checks
 * both the returned values and the stored rows. Each test first inserts rows under portal names
 * that no other test here uses, then calls the database functions through the shared pool. The
 * write tests take a text snapshot of a row before and after the call, leaving out the column
 * meant to change, so an unintended write to another listed column shows up as a difference.
 */
#include <gtest/gtest.h>

#include <functional>

#include "database/customers.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// Every column of a customer row but the one named, as one text.
std::string RowWithout(const std::string& portal, const std::string& account,
                       const std::string& skip) {
  // The order matters: lastmod stands directly before notifydays, and the update test searches the
  // snapshot for that pair. group4 to group6 have no field in Customer but are listed so that a
  // write that disturbs them is noticed.
  const char* cols[] = {
      "contract", "passwd",      "name",      "lastname",  "firstname", "phone1",     "phone2",
      "sms1",     "sms2",        "email1",    "email2",    "address1",  "address2",   "city",
      "state",    "postalcode",  "seclevel",  "group1",    "group2",    "group3",     "group4",
      "group5",   "group6",      "lastlogin", "fromip",    "created",   "lastmod",    "notifydays",
      "invto",    "emailnotify", "smsnotify", "fcmnotify", "maid",      "defaultlang"};
  // CONCAT_WS skips NULL arguments, which would shift the later columns and hide a change from
  // NULL to empty text. With IFNULL a NULL reads as |NULL| and an empty text as ||.
  std::string sql = "SELECT CONCAT_WS('|'";
  for (const char* c : cols) {
    if (skip == c) continue;
    sql += ", IFNULL(";
    sql += c;
    sql += ", 'NULL')";
  }
  sql += ") FROM customers WHERE portal = ? AND account = ?";
  auto row = TestDb::Get().pool().QueryRow(sql, {portal, account});
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
  // After a failed read the test is marked failed and the caller gets empty text.
  EXPECT_TRUE(row) << (row ? "" : row.error().message());
  std::string v;
  if (row) {
    EXPECT_TRUE(row->Scan(v));
  }
  return v;
}

// The arguments are pasted into the SQL text, so they must not hold a quote. sms2 ends in portal
// and account, which gives the row a number of its own to be found by: c_phone and A1 make
// 555-4-c_phoneA1. The other three numbers are the same in every row made here.
void InsertCustomer(const std::string& portal, const std::string& account,
                    const std::string& contract) {
  TestDb::Get().MustExec(
      "INSERT INTO customers (account, contract, portal, passwd, name, lastname, firstname, "
      "phone1, phone2, sms1, "
      "sms2, email1, email2, address1, city, seclevel, group1, group2, group3, group6, lastlogin, "
      "fromip, created, "
      "lastmod, notifydays, invto, emailnotify, smsnotify, fcmnotify, maid, defaultlang) VALUES "
      "('" +
      account + "', '" + contract + "', '" + portal +
      "', '1234', 'Ann <Lee>', 'Lee', 'Ann', '555-1', '555-2', '555-3', '555-4-" + portal +
      account +
      "', 'ann@x.org', '', '1 Main St', 'Town', 3, 'g1', 'g2', 'g3', 'CONNECTED', '2021-01-02 "
      "03:04:05', "
      "'10.0.0.1', '2020-05-06 07:08:09', NULL, 7, 'billing', 1, 0, 0, 'M1', 'es')");
}

TEST(Customers, GetByAccountOrContractWithinPortal) {
  // The second customer lives in another portal, so the later search for K200 fails only if the
  // lookup filters by portal.
  InsertCustomer("c_get", "A100", "K100");
  InsertCustomer("c_get_other", "A200", "K200");
  auto& pool = TestDb::Get().pool();

  for (const char* key : {"A100", "K100"}) {
    auto c = GetCustomer(pool, "c_get", key);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Account, "A100");
    EXPECT_EQ(c->Contract, "K100");
    EXPECT_EQ(c->Passwd, "1234");
    EXPECT_EQ(c->Address2, "");  // NULL
    // The stored invto is 'billing', yet the field stays empty because the lookup does not fill
    // it.
    EXPECT_FALSE(c->InvTo.has_value());
    core::JsonWriter w;
    c->WriteJson(w);
    // The whole text is compared, so an added field such as the PIN would fail here too. The angle
    // brackets of the name come out escaped, and the NULL lastmod appears as the zero time of year
    // 1.
    EXPECT_EQ(
        w.str(),
        R"({"account":"A100","contract":"K100","portal":"c_get","name":"Ann \u003cLee\u003e",)"
        R"("last_name":"Lee","first_name":"Ann","phone_1":"555-1","phone_2":"555-2","sms_1":"555-3",)"
        R"("sms_2":"555-4-c_getA100","email_1":"ann@x.org","email_2":"","address_1":"1 Main St","address_2":"",)"
        R"("city":"Town","state":"","postal_code":"","created":"2020-05-06T07:08:09Z",)"
        R"("last_mod":"0001-01-01T00:00:00Z","notify_days":7,"email_notify":true,"sms_notify":false,)"
        R"("phone_notify":false,"master_account":"M1"})");
    EXPECT_EQ(c->LogObject().find("1234"), std::string::npos);
  }

  auto other = GetCustomer(pool, "c_get", "K200");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            R"(invalid account or contract number given "K200" for portal "c_get")");
  auto empty = GetCustomer(pool, "c_get", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no user login provided");
}

TEST(Customers, SingleColumnSettersTouchOnlyTheirColumn) {
  InsertCustomer("c_set", "A1", "K1");
  auto& pool = TestDb::Get().pool();
  struct Case {
    const char* column;
    std::function<core::Status()> set;
    const char* want;
  };
  const Case cases[] = {
      {"passwd", [&] { return SetCustomerPasswd(pool, "c_set", "A1", "9876"); }, "9876"},
      {"email1", [&] { return SetCustomerEmail1(pool, "c_set", "A1", "new@x.org"); }, "new@x.org"},
      {"fcmnotify", [&] { return SetCustomerPhoneNotify(pool, "c_set", "A1", true); }, "1"},
  };
  for (const auto& c : cases) {
    // Must be taken before the setter runs, as it is the reference for the untouched columns.
    const std::string before = RowWithout("c_set", "A1", c.column);
    ASSERT_TRUE(c.set()) << c.column;
    EXPECT_EQ(RowWithout("c_set", "A1", c.column), before) << c.column;
    auto row = pool.QueryRow(std::string("SELECT CAST(") + c.column +
                             " AS CHAR) FROM customers WHERE account = 'A1'");
    ASSERT_TRUE(row);
    std::string v;
    ASSERT_TRUE(row->Scan(v));
    EXPECT_EQ(v, c.want) << c.column;
  }
}

TEST(Customers, UpdateCustomerKeepsGroupsAndInvTo) {
  InsertCustomer("c_upd", "A1", "K1");
  auto& pool = TestDb::Get().pool();
  // The update writes back a whole record, so it starts from one that was read; a record built by
  // hand would overwrite the other columns with its defaults.
  auto c = GetCustomer(pool, "c_upd", "A1");
  ASSERT_TRUE(c);
  const std::string before = RowWithout("c_upd", "A1", "fcmnotify");
  c->PhoneNotify = true;
  ASSERT_TRUE(UpdateCustomer(pool, *c));
  auto again = GetCustomer(pool, "c_upd", "A1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->PhoneNotify);
  EXPECT_EQ(again->Group1, "g1");
  // The NULL lastmod comes back as the zero date; everything else, invto included, stays.
  std::string after = RowWithout("c_upd", "A1", "fcmnotify");
  // The searched text is 8 characters long, the count passed to replace, and only lastmod is a
  // NULL followed by 7. If it were absent, find would return npos and replace would throw.
  EXPECT_EQ(after, [&] {
    std::string b = before;
    b.replace(b.find("|NULL|7|"), 8, "|0000-00-00 00:00:00|7|");
    return b;
  }());

  // A default record has an empty account, which is refused with an error.
  Customer none;
  auto st = UpdateCustomer(pool, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid customer provided");
}

TEST(Customers, ByPhoneAndLinks) {
  InsertCustomer("c_phone", "A1", "K1");
  auto& pool = TestDb::Get().pool();
  auto c = GetCustomerByPhone(pool, "555-4-c_phoneA1");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Portal, "c_phone");
  EXPECT_EQ(c->City, "");  // not read by this lookup
  // A row made with only a few columns (as the bulk import does) reads too.
  TestDb::Get().MustExec(
      "INSERT INTO customers (account, portal, name, sms1) VALUES ('A2', 'c_phone', 'Bo', "
      "'555-c_phone-min')");
  auto minimal = GetCustomerByPhone(pool, "555-c_phone-min");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->Account, "A2");
  // The joined text is empty only when all three groups are, so one check covers them.
  EXPECT_EQ(minimal->Group1 + minimal->Group2 + minimal->Group3, "");
  auto none = GetCustomerByPhone(pool, "000");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid credentials given");

  // Read before any location or meter exists, to get the fallback text for both links.
  auto links = GetCustomerMeterAndLocID(pool, "c_phone", "A1");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->SerialNumber, "unassigned");
  EXPECT_EQ(links->LocID, "unassigned");
  TestDb::Get().MustExec(
      "INSERT INTO locations (portal, locid, account, locname) VALUES ('c_phone', 'L1', 'A1', "
      "'Home');"
      "INSERT INTO meters (portal, serialnumber, account, name) VALUES ('c_phone', 'S1', 'A1', "
      "'m')");
  // The same call now finds both rows, which are tied to the customer by portal and account.
  links = GetCustomerMeterAndLocID(pool, "c_phone", "A1");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->SerialNumber, "S1");
  EXPECT_EQ(links->LocID, "L1");
}

}  // namespace
}  // namespace database
