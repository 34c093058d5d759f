// Lookups held to the caller's portal: a caller of one portal naming objects
// of another (meters, arrears, push devices) is refused or answered as for an
// unknown object; no row of the other portal changes and no value of it
// reaches the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Header = std::pair<std::string, std::string>;

Header User(const std::string& login) {
  return {"Authorization", "token " + login + ":" + login + "-token"};
}

const std::string kFormatFailed =
    R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})";
const std::string kNotAuthorized =
    R"({"error":101,"error_message":"user xbu not authorized to use this method"})";

// Every row of portal e2e_xa that the requests could touch.
std::vector<std::string> OtherPortalRows() {
  std::vector<std::string> out;
  for (const char* sql : {
           "SELECT CONCAT_WS('|', serialnumber, com, meterstate, lastmod) FROM meters WHERE "
           "portal = 'e2e_xa' ORDER BY uniq",
           "SELECT CONCAT_WS('|', uniq, serialnumber, lifeevent) FROM life WHERE portal = "
           "'e2e_xa' ORDER BY uniq",
           "SELECT CONCAT_WS('|', d.uniq, d.fcmid, c.account) FROM fcmdevice d JOIN portals p ON "
           "p.uniq = d.portalID JOIN customers c ON c.uniq = d.accountID WHERE p.portal = "
           "'e2e_xa' ORDER BY d.uniq",
           "SELECT CONCAT_WS('|', account, fcmnotify, lastmod) FROM customers WHERE portal = "
           "'e2e_xa' ORDER BY uniq",
           "SELECT CONCAT_WS('|', uniq, account, amount) FROM specialarrears WHERE portal = "
           "'e2e_xa' ORDER BY uniq",
       }) {
    for (auto& line : QueryLines(sql)) out.push_back(std::move(line));
  }
  return out;
}

class TenantLookupsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_xa");
    SeedPortal(db, "e2e_xb");
    SeedUser(db, "e2e_xa", "xau", "pw", "xau-token");
    SeedUser(db, "e2e_xb", "xbu", "pw", "xbu-token");
    db.MustExec(
        "INSERT INTO content (portal, contentid, lang, content, comments) VALUES "
        "('*', 'arr', 'en', '[amount] since [start_date]', ''), "
        "('*', 'bal', 'en', '[wallet]|[units]|[curr_wallet]', '');"
        "INSERT INTO customers (portal, account, contract, name, fcmnotify) VALUES "
        "('e2e_xa', 'XA1', 'XAK', 'a', 1), ('e2e_xb', 'XB1', 'X-7', 'b', 0);"
        "INSERT INTO meters (portal, account, serialnumber, id, amiwallet, units, com) VALUES "
        "('e2e_xa', 'XA1', 'XA-M1', 'XA-D1', 'units', 'kWh', 'MultiSpeak'), "
        "('e2e_xa', 'XA1', 'XA-M2', 'XA-D2', 'units', 'kWh', 'MultiSpeak'), "
        "('e2e_xb', 'XB1', 'XB-M1', 'XB-D1', 'currency', 'kWh', 'MultiSpeak');"
        "INSERT INTO specialarrears (portal, account, arrearsid, `transaction`, arrearstype, "
        "payplan, amount, login, startdate) VALUES "
        "('e2e_xa', 'X-7', 7, 0, 'x', 'monthly', -99.00, 't', '2024-01-01 00:00:00'), "
        "('e2e_xb', 'XB1', 7, 0, 'x', 'monthly', -5.00, 't', '2024-05-06 00:00:00');"
        "INSERT INTO fcmdevice (portalID, accountID, fcmid) SELECT p.uniq, c.uniq, 'xa-dev' "
        "FROM customers c JOIN portals p ON p.portal = c.portal WHERE c.account = 'XA1'");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Service* svc_;
};
Service* TenantLookupsE2E::svc_ = nullptr;

TEST_F(TenantLookupsE2E, ObjectsOfAnotherPortalAreRefusedOrUnknown) {
  const std::vector<std::string> before = OtherPortalRows();
  ASSERT_EQ(before.size(), 5u);  // two meters, one device, one customer, one arrear
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"prepayment states of another portal's meter", "POST", "/meters/com-types/validate-mlpp",
       R"([{"serial_number":"XA-M1","com_type_source":"multispeak","ppm_active":true}])", 401,
       kNotAuthorized},
      {"an arrear of another portal under the caller's contract number", "POST",
       "/messaging/format",
       R"({"template":"arr","portal":"e2e_xb","arrears":{"arrears_id":7,"account":"X-7"}})", 400,
       kFormatFailed},
      {"an arrear that does not exist", "POST", "/messaging/format",
       R"({"template":"arr","portal":"e2e_xb","arrears":{"arrears_id":8,"account":"X-7"}})", 400,
       kFormatFailed},
      {"the caller's own arrear", "POST", "/messaging/format",
       R"({"template":"arr","portal":"e2e_xb","arrears":{"arrears_id":7,"account":"XB1"}})", 200,
       R"({"error":0,"data":{"sms":"-$5.00 since 2024-05-06","email":"-$5.00 since 2024-05-06"}})"},
      {"a balance notice on another portal's meter", "POST", "/messaging/format",
       R"({"template":"bal","portal":"e2e_xb","balance_notice":{"account":"XB1",)"
       R"("serial_number":"XA-M1","balance":3,"usage":1,"days":2}})",
       400, kFormatFailed},
      {"a balance notice on a meter that does not exist", "POST", "/messaging/format",
       R"({"template":"bal","portal":"e2e_xb","balance_notice":{"account":"XB1",)"
       R"("serial_number":"NO-SUCH","balance":3,"usage":1,"days":2}})",
       400, kFormatFailed},
      {"another portal's device registered to the caller's customer", "POST",
       "/messaging/fcm/register", R"({"portal":"e2e_xb","account":"XB1","fcmid":"xa-dev"})", 200,
       R"({"error":0})"},
      {"the wallet value by another portal's serial number", "GET",
       "/customers/wallet/get-value?portal=e2e_xb&account=XB1&serialnumber=XA-M1", "", 401,
       kNotAuthorized},
      {"the wallet value by another portal's device id", "GET",
       "/customers/wallet/get-value?portal=e2e_xb&account=XB1&serialnumber=XA-D1", "", 401,
       kNotAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers = {User("xbu")};
    auto r = Send(svc_->port(), req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    for (const char* other : {"e2e_xa", "XA-", "XA1", "99.00", "units"}) {
      EXPECT_EQ(r.body.find(other), std::string::npos) << other;
    }
  }
  // The device now serves both portals' customers, each portal its own row.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM fcmdevice WHERE fcmid = 'xa-dev'"), "2");

  // The prepayment check of the portal's own user notes its own meter; the
  // refused check of the other portal's user has left no note beside it.
  auto own = Post(svc_->port(), "/meters/com-types/validate-mlpp",
                  R"([{"serial_number":"XA-M2","com_type_source":"multispeak","ppm_active":true}])",
                  {User("xau")});
  ASSERT_EQ(own.status, 200) << own.body;
  std::vector<std::string> notes;
  for (int i = 0; i < 250 && notes.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    notes = QueryLines(
        "SELECT CONCAT_WS('|', serialnumber, lifeevent) FROM life WHERE portal = 'e2e_xa'");
  }
  EXPECT_EQ(notes, std::vector<std::string>{"XA-M2|com-type-mismatch"});
  std::vector<std::string> after = OtherPortalRows();
  ASSERT_EQ(after.size(), before.size() + 1);
  after.erase(after.begin() + 2);  // the note just made
  EXPECT_EQ(after, before);
}

// A portal that gives its own meter a device ID equal to another portal's
// serial number takes nothing of that meter: the serial number finds its own
// meter for its own portal's user and for the system caller, and a device ID
// is read among the meters of the portal asked about first.
TEST_F(TenantLookupsE2E, ASerialNumberFindsItsOwnMeterWhateverADeviceIDSays) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_xc");
  SeedPortal(db, "e2e_xd");
  SeedUser(db, "e2e_xc", "xcu", "pw", "xcu-token");
  SeedUser(db, "e2e_xd", "xdu", "pw", "xdu-token");
  // xd's older meter carries xc's serial number as its device ID; XS-DEV is
  // a device ID of both portals.
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_xc', 'XC1', 'c'), "
      "('e2e_xd', 'XD1', 'd');"
      "INSERT INTO meters (portal, account, serialnumber, id, amiwallet, units) VALUES "
      "('e2e_xd', 'XD1', 'XD-OLD', 'XC-M1', 'currency', 'kWh'), "
      "('e2e_xc', 'XC1', 'XC-M1', 'XC-D1', 'units', 'kWh'), "
      "('e2e_xd', 'XD1', 'XD-M2', 'XS-DEV', 'currency', 'kWh'), "
      "('e2e_xc', 'XC1', 'XC-M2', 'XS-DEV', 'units', 'kWh')");
  const Header system{"Authorization", "token system:" + ServiceOptions{}.system_user_token};
  const std::string units =
      R"({"error":0,"data":{"account":"XC1","meter":{"XC-M1":{"units":"kWh"}}}})";
  const std::string units2 =
      R"({"error":0,"data":{"account":"XC1","meter":{"XC-M2":{"units":"kWh"}}}})";
  struct Case {
    std::string name, caller, key;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"the portal's own serial number", "xcu", "XC-M1", 200, units},
      {"the same by the system caller", "system", "XC-M1", 200, units},
      {"the portal's own device ID", "xcu", "XC-D1", 200, units},
      {"a device ID of both portals, read in the caller's", "xcu", "XS-DEV", 200, units2},
      {"a device ID of both portals, by the system caller", "system", "XS-DEV", 200, units2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(svc_->port(),
                 "/customers/wallet/get-value?portal=e2e_xc&account=XC1&serialnumber=" + c.key,
                 {c.caller == "system" ? system : User(c.caller)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.body.find("XD-"), std::string::npos);
  }
}

// Another portal's serial number equal to the portal's own device ID takes
// nothing of the portal's meter: a meter is looked for in the portal asked
// about first, by its serial number and then by its device ID, for its own
// users and for the system caller asking about it.
TEST_F(TenantLookupsE2E, TheCallersPortalIsLookedInFirst) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_xp1");
  SeedPortal(db, "e2e_xp2");
  SeedUser(db, "e2e_xp1", "xp1u", "pw", "xp1u-token");
  SeedUser(db, "e2e_xp2", "xp2u", "pw", "xp2u-token");
  // p1's meter P1D has the device ID DEV-P1; p2's meter (made later, by an
  // import or a reading) has the serial number DEV-P1.
  db.MustExec(
      "INSERT INTO customers (portal, account, name) VALUES ('e2e_xp1', 'XP1', 'a'), "
      "('e2e_xp2', 'XP2', 'b');"
      "INSERT INTO wallet (portal, wallet, balance) VALUES ('e2e_xp1', 'XP1', 55.50);"
      "INSERT INTO meters (portal, account, serialnumber, id, amiwallet, units) VALUES "
      "('e2e_xp1', 'XP1', 'P1D', 'DEV-P1', 'currency', 'kWh'), "
      "('e2e_xp2', 'XP2', 'DEV-P1', 'DEV-P1', 'units', 'kWh')");
  const Header system{"Authorization", "token system:" + ServiceOptions{}.system_user_token};
  const std::string p1 = R"({"error":0,"data":{"account":"XP1","meter":{"P1D":{"currency_balance":)"
                         R"({"amount":5550,"currency":"USD"}}}}})";
  const std::string p2 =
      R"({"error":0,"data":{"account":"XP2","meter":{"DEV-P1":{"units":"kWh"}}}})";
  struct Case {
    std::string name;
    Header caller;
    std::string query;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"p1's user", User("xp1u"), "portal=e2e_xp1&account=XP1&serialnumber=DEV-P1", 200, p1},
      {"p1's user, another letter case", User("xp1u"),
       "portal=e2e_xp1&account=XP1&serialnumber=dev-p1", 200, p1},
      {"the system caller asking about p1", system,
       "portal=e2e_xp1&account=XP1&serialnumber=DEV-P1", 200, p1},
      {"p2's user", User("xp2u"), "portal=e2e_xp2&account=XP2&serialnumber=DEV-P1", 200, p2},
      {"the system caller asking about p2", system,
       "portal=e2e_xp2&account=XP2&serialnumber=DEV-P1", 200, p2},
      {"p2's user asking about p1", User("xp2u"), "portal=e2e_xp1&account=XP1&serialnumber=DEV-P1",
       401, R"({"error":101,"error_message":"user xp2u not authorized to use this method"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(svc_->port(), "/customers/wallet/get-value?" + c.query, {c.caller});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

}  // namespace
