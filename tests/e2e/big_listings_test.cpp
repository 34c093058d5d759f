// Listings that grow with a portal go out while their rows are read: each,
// over more rows than the stream's buffer holds, answers the same bytes as
// the answer built whole (here: the listing written out from its rows, or
// joined from small answers of the same rows that are built whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

constexpr int kKeyRows = 3000;     // customers of the key map
constexpr int kOwing = 1500;       // accounts that owe
constexpr int kOfType = 150;       // of them, those whose arrears are of the listed type
constexpr int kTariffs = 200;      // current tariffs
constexpr int kReadDays = 300;     // one reading a day
constexpr int kDaysPerPiece = 20;  // readings per small answer
const std::string kZero = "0001-01-01T00:00:00Z";

std::string Num(const char* format, int i) {
  char b[32];
  std::snprintf(b, sizeof b, format, i);
  return b;
}

// The day `i` days after 2020-01-01, as "YYYY-MM-DD".
std::string Day(int i) {
  using namespace std::chrono;
  const year_month_day d{sys_days{year{2020} / January / 1} + days{i}};
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return b;
}

// The data of a small answer {"error":0,"data":<data>}.
std::string DataOf(const std::string& body) {
  const std::string head = R"({"error":0,"data":)";
  if (body.rfind(head, 0) != 0 || body.size() < head.size() + 1) return "<not an answer: " + body;
  return body.substr(head.size(), body.size() - head.size() - 1);
}

void Seed(TestDb& db) {
  // Key map: a duplicate account (its last row counts) and a lower-case one
  // (after every upper-case key in byte order, among them by collation).
  SeedPortal(db, "e2e_bl_keys");
  db.MustExec(
      "INSERT INTO customers (portal, account, contract, name) SELECT 'e2e_bl_keys', "
      "CONCAT('C', LPAD(seq, 5, '0')), CONCAT('k', seq), 'n' FROM seq_1_to_" +
      std::to_string(kKeyRows));
  db.MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES "
      "('e2e_bl_keys', 'c00001', 'lower', 'n'), ('e2e_bl_keys', 'C00005', 'dup', 'n')");

  // Arrears: every account owes 12.50 of "Power"; the first kOfType and
  // "a00000x" instead owe three arrears of "Water", one partly paid.
  SeedPortal(db, "e2e_bl_ar");
  db.MustExec(
      "INSERT INTO arrearstype (portal, arrearstype, description, coa, lastmod, selectable) "
      "VALUES ('e2e_bl_ar', 'Water', 'water', '1100', NULL, 1), "
      "('e2e_bl_ar', 'Power', 'power', '1200', NULL, 1)");
  db.MustExec(
      "INSERT INTO customers (portal, account, contract, name) SELECT 'e2e_bl_ar', "
      "CONCAT('A', LPAD(seq, 5, '0')), CONCAT('K', seq), 'n' FROM seq_1_to_" +
      std::to_string(kOwing));
  db.MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES "
      "('e2e_bl_ar', 'a00000x', 'Kx', 'n')");
  const std::string of_type = "(account = 'a00000x' OR account <= 'A" + Num("%05d", kOfType) + "')";
  db.MustExec(
      "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, "
      "arrearstype, payplan, amount, login, startdate) SELECT 'e2e_bl_ar', account, 1, "
      "'2024-01-02 00:00:00', uniq, IF(" +
      of_type +
      ", 'Water', 'Power'), '100%', -12.50, 'imp', '2024-01-01 00:00:00' FROM customers "
      "WHERE portal = 'e2e_bl_ar'");
  db.MustExec(
      "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, "
      "arrearstype, payplan, amount, login, startdate) SELECT 'e2e_bl_ar', account, n.seq, "
      "'2024-02-02 00:00:00' + INTERVAL n.seq DAY, uniq, 'Water', '12x', -5, 'imp', "
      "'2024-02-01 00:00:00' + INTERVAL n.seq DAY FROM customers JOIN seq_2_to_3 n "
      "WHERE portal = 'e2e_bl_ar' AND " +
      of_type);
  db.MustExec(
      "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, "
      "arrearstype, payplan, amount, login, startdate) SELECT 'e2e_bl_ar', account, 1, "
      "'2024-03-01 00:00:00', uniq, 'Water', 'payment', 2.5, 'imp', NULL FROM customers "
      "WHERE portal = 'e2e_bl_ar' AND " +
      of_type);

  // Tariffs, each with one current plan, a fixed charge and a kVA charge.
  SeedPortal(db, "e2e_bl_tr");
  db.MustExec(
      "INSERT INTO tariff (portal, tariff, description, muni) SELECT 'e2e_bl_tr', "
      "CONCAT('T', LPAD(seq, 3, '0')), CONCAT('Tariff <', seq, '>'), 'Town' FROM seq_1_to_" +
      std::to_string(kTariffs));
  db.MustExec(
      "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, lastmod, "
      "units, taxable, coa, arcoa, rateplandesc) SELECT 'e2e_bl_tr', tariff, 'Electricity', 'B1', "
      "0.5, '2020-01-01 00:00:00', '2099-12-31 23:59:59', '2020-01-01 00:00:00', 'kwh', 1, 4005, "
      "1102, 'Block 1' FROM tariff WHERE portal = 'e2e_bl_tr'");
  db.MustExec(
      "INSERT INTO tarifffixed (portal, tariff, description, amount, comment, taxable, coa, arcoa) "
      "SELECT 'e2e_bl_tr', tariff, 'Own', 1, 'c', 1, '4900', '1102' FROM tariff "
      "WHERE portal = 'e2e_bl_tr'");
  db.MustExec(
      "INSERT INTO kvafixed (portal, tariff, voltage, phases, l1desc, l1amount) SELECT "
      "'e2e_bl_tr', tariff, 230, 3, 'Levy 1', 0.25 FROM tariff WHERE portal = 'e2e_bl_tr'");

  // Readings of one meter, one a day at midnight.
  SeedPortal(db, "e2e_bl_rd");
  db.MustExec(
      "INSERT INTO meters (portal, account, locid, id, serialnumber, meterstate) VALUES "
      "('e2e_bl_rd', 'RA1', 'RL1', 'R1', 'R1', 'Active')");
  db.MustExec(
      "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
      "billingtimestamp, lastmod, sumforwardactive, usagediff) SELECT 'e2e_bl_rd', 'RA1', 'RL1', "
      "'R1', 'R1', 'hes', '2020-01-01 00:00:00' + INTERVAL seq DAY, '2021-01-01 00:00:00', "
      "1000 + seq * 7, 7 FROM seq_0_to_" +
      std::to_string(kReadDays - 1));
}

class BigListings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    Seed(db);
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static std::pair<std::string, std::string> System() {
    return {"Authorization", "token system:" + ServiceOptions().system_user_token};
  }
  // A small answer of the service, built whole.
  static std::string Small(const std::string& target) {
    auto res = Get(svc_->port(), target, {System()});
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    EXPECT_LT(res.body.size(), 16u << 10) << target << ": not a small answer";
    return res.body;
  }
  static Service* svc_;
};
Service* BigListings::svc_ = nullptr;

std::string ExpectedKeys() {
  std::string out = R"({"error":0,"data":[)";
  for (int i = 1; i <= kKeyRows; ++i) {
    if (i > 1) out += ',';
    out += R"({"vantu_key":")" + Num("C%05d", i) + R"(","external_key":")" +
           (i == 5 ? std::string("dup") : "k" + std::to_string(i)) + R"("})";
  }
  return out + R"(,{"vantu_key":"c00001","external_key":"lower"}]})";
}

std::string ExpectedOwing() {
  auto entry = [](const std::string& account, const std::string& amount) {
    return R"({"account":")" + account + R"(","arrears_amount":")" + amount +
           R"(","start_date":")" + kZero + R"("})";
  };
  // By the database's collation: "a00000x" before "A00001".
  std::string out = R"({"error":0,"data":{"customers_summery":[)" + entry("a00000x", "-$20.00");
  for (int i = 1; i <= kOwing; ++i) {
    out += ',' + entry(Num("A%05d", i), i <= kOfType ? "-$20.00" : "-$12.50");
  }
  return out + "]}}";
}

TEST_F(BigListings, StreamedListingsAreTheBytesOfTheWholeAnswer) {
  // The arrears of the type: each account's entry as the customer's own
  // (small) listing gives it, the accounts in byte order.
  std::vector<std::string> of_type = {"a00000x"};
  for (int i = 1; i <= kOfType; ++i) of_type.push_back(Num("A%05d", i));
  std::sort(of_type.begin(), of_type.end());
  std::string by_type = R"({"error":0,"data":{"customers":{)";
  for (size_t i = 0; i < of_type.size(); ++i) {
    const std::string one = DataOf(
        Small("/customers/arrears/get-arrears/for-customer?portal=e2e_bl_ar&details=1&account=" +
              of_type[i]));
    const std::string head = R"({"customers":{)";
    ASSERT_EQ(one.rfind(head, 0), 0u) << one;
    if (i > 0) by_type += ',';
    by_type += one.substr(head.size(), one.size() - head.size() - 2);
  }
  by_type += "}}}";

  // The tariffs: each as its own (small) answer gives it.
  std::string tariffs = R"({"error":0,"data":[)";
  for (int i = 1; i <= kTariffs; ++i) {
    if (i > 1) tariffs += ',';
    tariffs += DataOf(Small("/tariff/current/get?portal=e2e_bl_tr&tariff=" + Num("T%03d", i)));
  }
  tariffs += "]}";

  // The readings: joined from small answers of a few days each.
  std::string reads = R"({"error":0,"data":[)";
  for (int d = 0; d < kReadDays; d += kDaysPerPiece) {
    const std::string piece =
        DataOf(Small("/meters/reads/get?serialnumber=R1&from=" + Day(d) +
                     "&to=" + Day(std::min(d + kDaysPerPiece, kReadDays) - 1)));
    ASSERT_TRUE(piece.size() > 2 && piece.front() == '[' && piece.back() == ']') << piece;
    if (d > 0) reads += ',';
    reads += piece.substr(1, piece.size() - 2);
  }
  reads += "]}";

  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"/file-importer/trinity/get-keys?portal=e2e_bl_keys&table=customers", ExpectedKeys()},
      {"/customers/arrears/all-owed-arrears?portal=e2e_bl_ar", ExpectedOwing()},
      {"/customers/arrears/get-arrears/by-type?portal=e2e_bl_ar&arrears_coa=1100&details=1",
       by_type},
      {"/tariff/all/get?portal=e2e_bl_tr", tariffs},
      {"/meters/reads/get?serialnumber=R1", reads},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.want.size(), 64u << 10) << c.target << ": the answer must outgrow the buffer";
    // Twice on one kept-alive connection: a streamed answer ends cleanly.
    Connection conn(svc_->port());
    for (int round = 0; round < 2; ++round) {
      HttpRequest req;
      req.target = c.target;
      req.headers.push_back(System());
      auto res = conn.Do(req);
      ASSERT_TRUE(res.error.empty()) << c.target << ": " << res.error;
      EXPECT_EQ(res.status, 200) << c.target;
      EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked") << c.target;
      EXPECT_FALSE(res.HasHeader("Content-Length")) << c.target;
      EXPECT_EQ(res.body.size(), c.want.size()) << c.target;
      EXPECT_TRUE(res.body == c.want)
          << c.target << ": first difference at byte "
          << std::mismatch(res.body.begin(), res.body.end(), c.want.begin(), c.want.end()).first -
                 res.body.begin()
          << "\n got: " << res.body.substr(0, 400) << "\nwant: " << c.want.substr(0, 400);
    }
  }
}

}  // namespace
