// "/file-importer/trinity/" and "/file-importer/trinity/get-keys": customers
// files imported and updated over HTTP against the running service, with
// the numbering, the all-or-nothing rule and the key maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using Header = std::pair<std::string, std::string>;

// Drives the customer and location import endpoints of a running service over HTTP and checks both
// the exact answer and what the database holds afterwards. One service is started for the whole
// suite, while the tables and number counters are reset before each test, so expected account
// numbers can be written out literally. Tests build CSV text from this header and CustomerRow,
// post it through Import or UpdateFile, then read tables with QueryValue or QueryLines. The
// service's error output keeps growing across tests, so those that need only new log text first
// note its length.
constexpr const char* kCustomerHeader =
    "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,locname,"
    "serialnum\n";

// The first column of every row, NULL as "NULL".
std::string Error(int code, const std::string& message) {
  // The message goes in as it stands, without JSON escaping. A text with a quote in it must come
  // already escaped, as the bare-quote case in AFailingRowLeavesNothing does.
  return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + message + "\"}";
}

// A customers row with the given contract and name, linking nothing.
std::string CustomerRow(const std::string& contract, const std::string& name,
                        const std::string& phone = "555-0100") {
  // Fills the 14 columns of kCustomerHeader in order: the phone goes into both phone1 and sms1,
  // while phone2, sms2 and address2 stay empty. Nothing is quoted, so a comma or quote in an
  // argument would change the shape of the row.
  return contract + "," + name + "," + phone + ",," + phone +
         ",,a@x.org,1 Main St,,Town,ST,12345," + "unassigned,unassigned\n";
}

// Shares one service among all tests and resets the data around it. Tests therefore depend on the
// counters set in SetUp and not on each other, but portals and users are seeded once and stay.
class ImporterE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "imp1");
    SeedPortal(db, "imp2");
    // Each token must read "<login>-token", because User() builds the header from the login alone.
    // Only ivan (imp1) and olga (imp2) get "trinity"; nora goes without it so that she can stand
    // for a user lacking the permission.
    SeedUser(db, "imp1", "ivan", "pw", "ivan-token", {"trinity"});
    SeedUser(db, "imp1", "nora", "pw", "nora-token");
    SeedUser(db, "imp2", "olga", "pw", "olga-token", {"trinity"});
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    // The counters hold the last number given, not the next: with 41 and length 6 the first
    // customer becomes AC000042, and with 7 and length 3 the first location becomes L008. Deleting
    // and inserting the rows again also restores a counter that a test removed or moved on.
    TestDb::Get().MustExec(
        "DELETE FROM customers; DELETE FROM life; DELETE FROM numbers;"
        "INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'AC', 41, 6), "
        "('locations', 'L', 7, 3)");
  }
  static Header User(const std::string& login) {
    // The system user has no seeded row here; its token is the default of ServiceOptions, which
    // fits because the service is started without options of its own.
    if (login == "system")
      return {"Authorization", "token system:" + ServiceOptions().system_user_token};
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  static HttpResult PostFile(const std::string& login, const std::string& target,
                             const std::string& body) {
    return Post(svc_->port(), target, body, {User(login)});
  }
  static HttpResult Import(const std::string& body, const std::string& portal = "imp1",
                           const std::string& login = "ivan") {
    return PostFile(login, "/file-importer/trinity/import?portal=" + portal + "&table=customers",
                    body);
  }
  static HttpResult UpdateFile(const std::string& body) {
    return PostFile("ivan", "/file-importer/trinity/update?portal=imp1&table=customers", body);
  }

  static Service* svc_;
};
Service* ImporterE2E::svc_ = nullptr;

// Several requests carry two faults at once, so the answer shows which check comes first. The GET
// is sent by nora, who also lacks the permission, and still gets 405; the request without a portal
// also has a bad mode, and it is the portal that is reported.
TEST_F(ImporterE2E, RefusalsInTheirOrder) {
  const std::string file = std::string(kCustomerHeader) + CustomerRow("K1", "Ann Lee");
  const std::string path = "/file-importer/trinity/import?portal=imp1&table=customers";
  struct Case {
    std::string name, method, login, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      // The method is tested before the permission.
      {"GET", "GET", "nora", path, file, 405, "Method GET is not Allowed\n"},
      {"no permission", "POST", "nora", path, file, 401,
       Error(101, "user nora not authorized to use this method")},
      {"no portal, bad mode", "POST", "ivan", "/file-importer/trinity/bogus?table=customers", file,
       400, Error(201, "invalid portal given")},
      {"another portal", "POST", "ivan",
       "/file-importer/trinity/import?portal=imp2&table=customers", file, 401,
       Error(101, "user ivan not authorized to use this method")},
      {"table capitalised", "POST", "ivan",
       "/file-importer/trinity/import?portal=imp1&table=Customers", file, 400,
       Error(201, "invalid target table given")},
      {"empty body", "POST", "ivan", path, "", 400, Error(201, "no file or empty file given")},
      {"record one field short", "POST", "ivan", path,
       std::string(kCustomerHeader) + "K1,Ann,1,,1,,a@x.org,,,,,,unassigned\n", 400,
       Error(201, "failed parsing CSV body, error: record on line 2: wrong number of fields")},
      {"mode capitalised", "POST", "ivan",
       "/file-importer/trinity/Import?portal=imp1&table=customers", file, 400,
       Error(200, "invalid mode given, only 'import' and 'update' are supported")},
      {"no mode", "POST", "ivan", "/file-importer/trinity/?portal=imp1&table=customers", file, 400,
       Error(200, "invalid mode given, only 'import' and 'update' are supported")},
      // The key maps.
      {"keys POST", "POST", "nora", "/file-importer/trinity/get-keys?portal=imp1&table=customers",
       "", 405, "Method POST is not Allowed\n"},
      {"keys no permission", "GET", "nora",
       "/file-importer/trinity/get-keys?portal=imp1&table=customers", "", 401,
       Error(101, "user nora not authorized to use this method")},
      {"keys no portal", "GET", "ivan", "/file-importer/trinity/get-keys?table=customers", "", 400,
       Error(201, "either an invalid or no portal name given")},
      {"keys another portal", "GET", "ivan",
       "/file-importer/trinity/get-keys?portal=imp2&table=customers", "", 401,
       Error(101, "user ivan not authorized to use this method")},
      {"keys meters", "GET", "ivan", "/file-importer/trinity/get-keys?portal=imp1&table=meters", "",
       400,
       Error(201,
             "invalid table name or no table name given, only 'customers' or 'locations' allowed")},
  };
  for (const auto& c : cases) {
    // The request is put together by hand because PostFile can only send POST, and the method is
    // part of what varies here.
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers = {User(c.login)};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  // Checked once after all cases: had a single refused request stored a row or drawn a number, the
  // count or the counter would show it.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers"), "0");
  EXPECT_EQ(QueryValue("SELECT num FROM numbers WHERE tbl = 'customers'"), "41");
}

// The three names cover the splitting rule: the last word becomes lastname and what precedes it
// firstname, so "Mary Jo Smith" gives "Mary Jo" and "Smith", and the single word "Cher" leaves
// firstname empty. The name column keeps the cell with its blanks untouched.
TEST_F(ImporterE2E, ImportNumbersSplitsNamesAndNotesNothingUnlinked) {
  const std::string file = std::string(kCustomerHeader) + CustomerRow("K1", "  Ann   Lee ") +
                           CustomerRow("K2", "Mary Jo Smith") + CustomerRow("K3", "Cher");
  auto res = Import(file);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0,"data":{"records_imported":3,"record_keys":[)"
                      R"({"vantu_key":"AC000042","external_key":"K1"},)"
                      R"({"vantu_key":"AC000043","external_key":"K2"},)"
                      R"({"vantu_key":"AC000044","external_key":"K3"}]}})");
  // CONCAT_WS leaves out NULL values but keeps empty strings, so the doubled bars prove that
  // passwd, and firstname for Cher, are stored as empty strings. The creation time is reduced to 1
  // for "set", since its value can't be foretold.
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', portal, account, contract, passwd, name, firstname, "
                 "lastname, phone1, sms1, email1, address1, city, state, postalcode, "
                 "created IS NOT NULL) FROM customers ORDER BY account"),
      (std::vector<std::string>{
          "imp1|AC000042|K1||  Ann   Lee |Ann|Lee|555-0100|555-0100|a@x.org|1 Main St|Town|ST|"
          "12345|1",
          "imp1|AC000043|K2||Mary Jo Smith|Mary Jo|Smith|555-0100|555-0100|a@x.org|1 Main "
          "St|Town|ST|12345|1",
          "imp1|AC000044|K3||Cher||Cher|555-0100|555-0100|a@x.org|1 Main St|Town|ST|12345|"
          "1"}));
  // Three rows move the counter from 41 to 44, the number in the last account given.
  EXPECT_EQ(QueryValue("SELECT num FROM numbers WHERE tbl = 'customers'"), "44");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM life"), "0");
  // A header-only file changes nothing.
  res = Import(kCustomerHeader);
  // With no rows the data object is empty: both the count and the key list are left out instead of
  // being sent as 0 and an empty list.
  EXPECT_EQ(res.body, R"({"error":0,"data":{}})");
}

TEST_F(ImporterE2E, AFailingRowLeavesNothing) {
  struct Case {
    std::string name, rows, message;
  };
  const std::string fail = "Failed importing new records into customers table, error: ";
  const Case cases[] = {
      {"third row blank name",
       CustomerRow("K1", "Ann") + CustomerRow("K2", "Bo") + CustomerRow("K3", "   "),
       "row failed data validation on line 4"},
      {"duplicate in the file",
       CustomerRow("K1", "Ann") + CustomerRow("K2", "Bo") + CustomerRow("k1 ", "Cy"),
       "possible duplicate customer found on line 4, contract: k1 "},
      {"contract equal to a new account", CustomerRow("K1", "Ann") + CustomerRow("AC000042", "Bo"),
       "possible duplicate customer found on line 3, contract: AC000042"},
      {"row naming a meter", CustomerRow("K1", "Ann") + "K2,Bo,1,,1,,b@x.org,,,,,,unassigned,S-1\n",
       "failed updating meter information on line 3"},
  };
  // No cleaning takes place between the cases. Each one can expect zero customers and the counter
  // at 41 only because the one before it left nothing behind.
  for (const auto& c : cases) {
    // Stderr() returns everything since the service started, so the length is kept to search only
    // what this import adds.
    const size_t from = svc_->Stderr().size();
    auto res = Import(std::string(kCustomerHeader) + c.rows);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body, Error(300, fail + c.message)) << c.name;
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers"), "0") << c.name;
    EXPECT_EQ(QueryValue("SELECT num FROM numbers WHERE tbl = 'customers'"), "41") << c.name;
    // A duplicate's log line names the row's contract as such (and under
    // "locname", as earlier releases did).
    if (c.message.find("duplicate") == std::string::npos) continue;
    const std::string log = svc_->Stderr().substr(from);
    const size_t dup = log.find("possible duplicate customer found in import file");
    ASSERT_NE(dup, std::string::npos) << c.name << log;
    const std::string line = log.substr(dup, log.find('\n', dup) - dup);
    // 10 is the length of "contract: "; what follows it, including a trailing blank as in "k1 ",
    // is the cell expected in the log.
    const std::string contract = c.message.substr(c.message.find("contract: ") + 10);
    EXPECT_NE(line.find(R"("contract":")" + contract + '"'), std::string::npos) << line;
    EXPECT_NE(line.find(R"("locname":")" + contract + '"'), std::string::npos) << line;
  }
  // A second row that fails its check is the answer however long the file
  // after it is; a CSV fault further on still comes first.
  std::string tail;
  for (int i = 0; i < 5000; ++i) tail += CustomerRow("L" + std::to_string(i), "Lee");
  const std::string bad_second = std::string(kCustomerHeader) + CustomerRow("K1", "   ");
  auto refused = Import(bad_second + tail);
  EXPECT_EQ(refused.body, Error(300, fail + "row failed data validation on line 2"));
  refused = Import(bad_second + tail + "L9,a\"b,1,,1,,a@x.org,,,,,,unassigned,unassigned\n");
  EXPECT_EQ(refused.body,
            Error(201,
                  "failed parsing CSV body, error: parse error on line 5003, column 5: bare \\\" "
                  "in non-quoted field"));
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers"), "0");
  // The next file gets the same numbers.
  auto res = Import(std::string(kCustomerHeader) + CustomerRow("K1", "Ann"));
  EXPECT_NE(res.body.find("AC000042"), std::string::npos) << res.body;
}

// The rows under the 15 and 13 column headers have just as many fields as their header. Otherwise
// the wrong-number-of-fields answer with code 201 would come instead of the column count message.
TEST_F(ImporterE2E, HeaderErrors) {
  const std::string row = CustomerRow("K1", "Ann");
  std::string fifteen = kCustomerHeader;
  // Inserts before the final newline, so the extra column stays on the header line.
  fifteen.insert(fifteen.size() - 1, ",extra");
  const std::string thirteen =
      "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
      "locname\n";
  std::string capital = kCustomerHeader;
  capital[0] = 'C';
  std::string name2 = kCustomerHeader;
  // The first "name" in the header is the second column; "locname" contains the same text but
  // comes later and is left alone.
  name2.replace(name2.find("name"), 4, "Name");
  const std::string imp = "Failed importing new records into customers table, error: ";
  const std::string upd = "Failed updating records into customers table, error: ";
  struct Case {
    std::string file;
    bool update;
    std::string message;
  };
  const Case cases[] = {
      {fifteen + "K1,Ann,1,,1,,a@x.org,,,,,,unassigned,unassigned,x\n", false,
       imp + "column count of CSV file (15) does not match expected count (14)"},
      {thirteen + "K1,Ann,1,,1,,a@x.org,,,,,,unassigned\n", false,
       imp + "column count of CSV file (13) does not match expected count (14)"},
      {capital + row, false, imp + "column 1 is not contract in CSV file"},
      {name2 + row, true, upd + "failed to parse file headers: column 2 is not name in CSV file"},
  };
  for (const auto& c : cases) {
    auto res = c.update ? UpdateFile(c.file) : Import(c.file);
    EXPECT_EQ(res.body, Error(300, c.message)) << c.file;
  }
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers"), "0");
}

// A contract must be new across all portals, and it must not equal an existing account either: the
// stored row belongs to imp2 while the files go to imp1.
TEST_F(ImporterE2E, DuplicateContractOfAnotherPortal) {
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('imp2', 'X9', 'K7', 'Zed')");
  // Alone, and behind two good rows: by contract, by account, in any letter case.
  const std::pair<std::string, std::string> cases[] = {
      {"", "K7"}, {"", "X9"}, {CustomerRow("K1", "Ann") + CustomerRow("K2", "Bo"), "k7"}};
  for (const auto& [before, key] : cases) {
    auto res = Import(std::string(kCustomerHeader) + before + CustomerRow(key, "Cy"));
    const std::string line = before.empty() ? "2" : "4";
    EXPECT_EQ(res.body, Error(300,
                              "Failed importing new records into customers table, error: "
                              "possible duplicate customer found on line " +
                                  line + ", contract: " + key));
  }
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers WHERE portal = 'imp1'"), "0");
  // Even the case with two good rows before the clash uses up no numbers.
  EXPECT_EQ(QueryValue("SELECT num FROM numbers WHERE tbl = 'customers'"), "41");
}

TEST_F(ImporterE2E, UpdateCountsChangesAndAlwaysNotes) {
  auto res = Import(std::string(kCustomerHeader) + CustomerRow("K1", "Ann Lee"));
  ASSERT_EQ(res.status, 200) << res.body;
  // The same values: nothing changes, yet the row is noted and keyed.
  res = UpdateFile(std::string(kCustomerHeader) + CustomerRow("K1", "Ann Lee"));
  // records_updated is left out when no row changed, but the key pair is still returned.
  EXPECT_EQ(res.body,
            R"({"error":0,"data":{"record_keys":[{"vantu_key":"AC000042","external_key":"K1"}]}})");
  // By account number, with a new name and phone.
  res = UpdateFile(std::string(kCustomerHeader) + CustomerRow("AC000042", "Ann B Lee", "555-0199"));
  // The external key echoes the file's first cell, here the account number, and not the stored
  // contract K1.
  EXPECT_EQ(res.body, R"({"error":0,"data":{"records_updated":1,"record_keys":[)"
                      R"({"vantu_key":"AC000042","external_key":"AC000042"}]}})");
  // The first column only finds the customer: the contract stays K1 although the file had AC000042
  // there. The new name is split again, and the phone reaches both phone1 and sms1.
  EXPECT_EQ(
      QueryValue("SELECT CONCAT_WS('|', contract, name, firstname, lastname, phone1, sms1) FROM "
                 "customers WHERE account = 'AC000042'"),
      "K1|Ann B Lee|Ann B|Lee|555-0199|555-0199");
  // Two equal lines are expected, one for each update so far, the one without changes included.
  // The import before them added none.
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', portal, login, account, locid, serialnumber, lifeevent, "
                 "description) FROM life ORDER BY uniq"),
      (std::vector<std::string>(
          2,
          "imp1|ivan|AC000042|unassigned|unassigned|update|Customer AC000042 updated via "
          "trinity importer")));
  // A contract that no customer of the portal has fails its line; nothing stays.
  res = UpdateFile(std::string(kCustomerHeader) + CustomerRow("K1", "Ann Changed") +
                   CustomerRow("K404", "Nobody"));
  EXPECT_EQ(res.body, Error(300,
                            "Failed updating records into customers table, error: failed to "
                            "parse update data: failed to lookup account information on line 3"));
  EXPECT_EQ(QueryValue("SELECT name FROM customers WHERE account = 'AC000042'"), "Ann B Lee");
}

// The order is that of text, not of numbers, so C100 comes before C9. A NULL contract becomes an
// empty string, and the customer of imp2 stays out of imp1's map.
TEST_F(ImporterE2E, KeyMapsSortedAndNull) {
  TestDb::Get().MustExec(
      "INSERT INTO customers (portal, account, contract, name) VALUES ('imp1', 'C10', 'k10', 'a'), "
      "('imp1', 'C9', NULL, 'b'), ('imp1', 'C100', 'k100', 'c'), ('imp2', 'C1', 'k1', 'd')");
  auto res = Get(svc_->port(), "/file-importer/trinity/get-keys?portal=imp1&table=customers",
                 {User("ivan")});
  EXPECT_EQ(res.body, R"({"error":0,"data":[{"vantu_key":"C10","external_key":"k10"},)"
                      R"({"vantu_key":"C100","external_key":"k100"},)"
                      R"({"vantu_key":"C9","external_key":""}]})");
  res = Get(svc_->port(), "/file-importer/trinity/get-keys?portal=imp2&table=locations",
            {User("system")});
  // A portal without locations gets null as its data, not an empty list, and this is no error.
  EXPECT_EQ(res.body, R"({"error":0,"data":null})");
}

// The answer of a large file goes out while it is written, in pieces: the
// same bytes as the answer written whole.
TEST_F(ImporterE2E, LargeAnswerStreamedAsTheWholeOne) {
  std::string file = kCustomerHeader;
  std::string want = R"({"error":0,"data":{"records_imported":2000,"record_keys":[)";
  for (int i = 0; i < 2000; ++i) {
    const std::string contract = "C<" + std::to_string(i) + ">";
    file += CustomerRow(contract, "N" + std::to_string(i));
    if (i > 0) want += ',';
    // Adding 1000000 and dropping the first digit pads to six places: for i = 0, 1000042 becomes
    // 000042, and for i = 1999, 1002041 becomes 002041.
    want += R"({"vantu_key":"AC)" + std::to_string(42 + i + 1000000).substr(1) +
            R"(","external_key":"C\u003c)" + std::to_string(i) + R"(\u003e"})";
  }
  want += "]}}";
  ASSERT_GT(want.size(), 64u * 1024);  // several times the stream's flush size
  auto res = Import(file);
  EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
  EXPECT_EQ(res.body, want);
}

// A row is logged with its cells cut short: a file of one row whose cell
// is the whole file makes no line of the file's size (here about 1 MB).
TEST_F(ImporterE2E, ARowOfTheFileIsNotLoggedWhole) {
  const std::string name(1 << 20, 'n');
  const size_t from = svc_->Stderr().size();
  auto res = Import(std::string(kCustomerHeader) + CustomerRow("K1", name));
  EXPECT_EQ(res.status, 400) << res.body.substr(0, 300);
  const std::string log = svc_->Stderr().substr(from);
  EXPECT_LT(LongestLine(log), 4096u);
  // The row is still logged, its long cell by its first bytes.
  EXPECT_NE(log.find("importing row into customers"), std::string::npos);
  // The cell has 1048576 bytes, of which 256 are logged, so the note must say 1048320 bytes more.
  EXPECT_NE(log.find("nnnn ... (" + std::to_string(name.size() - 256) + " bytes more)"),
            std::string::npos);
}

// Which file is numbered first isn't fixed, so the checks look at totals and at distances within a
// file, not at particular accounts.
TEST_F(ImporterE2E, ConcurrentImportsNeverShareANumber) {
  auto file = [](const std::string& prefix) {
    std::string f = kCustomerHeader;
    for (int i = 0; i < 300; ++i)
      f += CustomerRow(prefix + std::to_string(i), "N" + std::to_string(i));
    return f;
  };
  // launch::async forces a thread for each request; with the default policy the calls could be put
  // off until get() and run one after the other. Both are waited for before the database is read.
  auto a = std::async(std::launch::async, [&] { return Import(file("A")); });
  auto b = std::async(std::launch::async, [&] { return Import(file("B")); });
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(ra.status, 200) << ra.body.substr(0, 300) << ra.error;
  EXPECT_EQ(rb.status, 200) << rb.body.substr(0, 300) << rb.error;
  EXPECT_EQ(QueryValue("SELECT COUNT(DISTINCT account) FROM customers"), "600");
  // 41 plus two files of 300 rows: no number was skipped or given twice.
  EXPECT_EQ(QueryValue("SELECT num FROM numbers WHERE tbl = 'customers'"), "641");
  // Each file's numbers are consecutive in the order of its rows.
  for (const std::string p : {"A", "B"}) {
    // SUBSTR counts from 1, so position 3 drops the "AC". As accounts are distinct, 300 rows with
    // a span of 299 can have no gap.
    EXPECT_EQ(
        QueryValue("SELECT MAX(CAST(SUBSTR(account, 3) AS UNSIGNED)) - MIN(CAST(SUBSTR(account, 3) "
                   "AS UNSIGNED)) FROM customers WHERE contract LIKE '" +
                   p + "%'"),
        "299");
    // The span alone wouldn't show the order, so row 10 must also have the number 10 above that of
    // row 0.
    EXPECT_EQ(
        QueryValue("SELECT account FROM customers WHERE contract = '" + p + "10'"),
        QueryValue("SELECT CONCAT('AC', LPAD(CAST(SUBSTR(account, 3) AS UNSIGNED) + 10, 6, '0')) "
                   "FROM customers WHERE contract = '" +
                   p + "0'"));
  }
}

}  // namespace

namespace {

// A file that needs a key that another running import holds is answered at
// once, naming that import; sent again once the other has ended, it is
// imported. Keys compare as the stored ones do (letter case aside).
TEST_F(ImporterE2E, AFileMeetingARunningImportIsAskedToSendItAgain) {
  // An open transaction plays the other import: its key row is not committed, and it holds K5
  // until the rollback further down.
  auto running = TestDb::Get().pool().Begin();
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_TRUE(
      (*running)->Exec("INSERT INTO importkeys (kind, k, holder, portal) VALUES "
                       "('customers', 'K5', 'another file', 'imp2')"));
  for (const std::string key : {"K5", "k5"}) {
    auto res =
        Import(std::string(kCustomerHeader) + CustomerRow("K4", "Ann") + CustomerRow(key, "Bo"));
    EXPECT_EQ(res.status, 429) << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5");
    // The message names K5 even when the file has "k5", so it gives the spelling of the held key.
    EXPECT_EQ(res.body, Error(300,
                              "Failed importing new records into customers table, error: an "
                              "import of another portal into customers holds contract K5; send "
                              "the file again once it has ended"));
  }
  // The K4 row ahead of the held key wasn't stored either, and no number was spent, which is why
  // the retry below starts at AC000042.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers"), "0");
  EXPECT_EQ(QueryValue("SELECT num FROM numbers WHERE tbl = 'customers'"), "41");
  ASSERT_TRUE((*running)->Rollback());
  auto res =
      Import(std::string(kCustomerHeader) + CustomerRow("K4", "Ann") + CustomerRow("K5", "Bo"));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(QueryValue("SELECT GROUP_CONCAT(account ORDER BY account) FROM customers"),
            "AC000042,AC000043");
  // A finished import leaves no rows in the two helper tables, so it can't block a later file.
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM importkeys"), "0");
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM numberholds"), "0");
}

// Without its counter in table numbers no file of the kind can be numbered:
// the operator's to set up, answered as the instance's trouble and logged
// as such, while the other kind goes on.
TEST_F(ImporterE2E, AMissingCounterIsTheInstancesTrouble) {
  // SetUp puts the counter back before the next test, so nothing has to be restored here.
  TestDb::Get().MustExec("DELETE FROM numbers WHERE tbl = 'customers'");
  auto res = Import(std::string(kCustomerHeader) + CustomerRow("K1", "Ann"));
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(res.Header("Retry-After"), "60");
  EXPECT_EQ(res.body, Error(300,
                            "Failed importing new records into customers table, error: failed "
                            "creating new customer on line 2"));
  const std::string log = svc_->Stderr();
  EXPECT_NE(log.find("no account number can be given"), std::string::npos)
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM customers"), "0");
  // The location file has its own 11 columns and uses the counter that is still there, which goes
  // from 7 to 8 and is padded to three digits as L008.
  res = PostFile("ivan", "/file-importer/trinity/import?portal=imp1&table=locations",
                 "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,"
                 "meterinstalldate,contract,serialnum\nLN1,1 Main,,Town,ST,1,,,,unassigned,"
                 "unassigned\n");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("\"vantu_key\":\"L008\""), std::string::npos) << res.body;
}

}  // namespace
