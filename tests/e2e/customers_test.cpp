// "/customers/": get-customer, units, set-customer-pin and set-customer-email
// over HTTP against the running service.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// Runs the query and returns the first row's single column as text. A failed query or scan comes
// back as "<...>" text, so a comparison with an expected value fails and shows the reason, and
// std::stoi on it throws instead of yielding a count.
std::string Value(const std::string& sql) {
  auto row = TestDb::Get().pool().QueryRow(sql);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(db::OrZero(v))) return "<scan>";
  return v;
}

// Every column of customer C100 but the one named, as one text.
std::string CustomerWithout(const std::string& skip) {
  // Only the columns named here take part in the before-and-after comparisons, so a column added
  // to the table is watched once it is added to this list too.
  const char* cols[] = {"contract",   "passwd",    "name",        "phone1",    "phone2",
                        "sms1",       "sms2",      "email1",      "email2",    "address1",
                        "city",       "seclevel",  "group1",      "group2",    "group3",
                        "group6",     "lastlogin", "fromip",      "created",   "lastmod",
                        "notifydays", "invto",     "emailnotify", "smsnotify", "fcmnotify"};
  // CONCAT_WS leaves out NULL arguments, which would shift the later fields and hide a change
  // between NULL and the empty text. IFNULL keeps the place: a NULL reads as |NULL|, an empty text
  // as ||.
  std::string sql = "SELECT CONCAT_WS('|'";
  for (const char* c : cols) {
    // An empty skip equals no column name, so CustomerWithout("") covers the whole list. The
    // refusal cases rely on that.
    if (skip != c) sql += std::string(", IFNULL(") + c + ", 'NULL')";
  }
  return Value(sql + ") FROM customers WHERE portal = 'e2e_c' AND account = 'C100'");
}

// Advances one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& body, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = body.find(needle); pos != std::string::npos; pos = body.find(needle, pos + 1))
    ++n;
  return n;
}

// Whether the log holds the PIN where a leaked one would stand: as a value
// of its own (a JSON string "4321", \"4321\" inside a logged text, a number
// after a key, a word of a message). Its digits inside a longer run of
// characters (a random request id, a time, another number) are no leak, nor
// is the process id at the head of a line.
bool PinInLog(const std::string& log, const std::string& pin) {
  // The index may lie past the end of the log, which counts as no digit. The cast is needed
  // because std::isdigit is undefined for negative char values, which bytes of non-ASCII text can
  // be.
  auto digit = [&log](size_t i) {
    return i < log.size() && std::isdigit(static_cast<unsigned char>(log[i]));
  };
  // A character that continues a run: a letter, a digit, '-' or '_' (an id),
  // or '.' between digits (a number or a time).
  auto in_run = [&](size_t i, bool before) {
    // The end of the log ends a run, so a PIN that is the very last text still counts as standing
    // alone.
    if (i >= log.size()) return false;
    const char c = log[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') return true;
    // A dot continues a run only with a digit on its far side. Before the PIN that is the
    // character ahead of the dot, as in "1.4321"; after it, the one behind, as in "4321.5". In
    // "set PIN 4321." nothing follows the dot, so it is the end of a sentence and the PIN is
    // reported.
    return c == '.' && (before ? i > 0 && digit(i - 1) : digit(i + 1));
  };
  // One harmless occurrence must not end the search, as a real one may follow it, so each skipped
  // match moves on by one character.
  for (size_t at = log.find(pin); at != std::string::npos; at = log.find(pin, at + 1)) {
    if (at > 0 && in_run(at - 1, true)) continue;
    if (in_run(at + pin.size(), false)) continue;
    // The six characters are "pid": with its quotes and colon. The check on at keeps at - 6 from
    // wrapping around below zero. A quoted value after the key does not match, since its opening
    // quote shifts the text by one.
    if (at >= 6 && log.compare(at - 6, 6, "\"pid\":") == 0) continue;
    return true;
  }
  return false;
}

// Seeds two portals and starts one service, which all tests of the suite then share along with the
// database rows. The tests depend on running in the order written: the PIN and e-mail test expects
// its two notes to be the only ones of portal e2e_c, and EmailAddressRules adds more. A test that
// changes C100 has to put it back, because GetCustomer compares the whole record.
class CustomersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_c");
    SeedPortal(db, "e2e_c2");
    // The three users separate the reasons for a refusal: carol holds "viewunit" in the portal
    // under test, dave is in that portal without it, and erin holds it but in the other portal.
    SeedUser(db, "e2e_c", "carol", "pw", "carol-token", {"viewunit"});
    SeedUser(db, "e2e_c", "dave", "pw", "dave-token");
    SeedUser(db, "e2e_c2", "erin", "pw", "erin-token", {"viewunit"});
    // C100 has a location and a meter while C200 has neither, which gives the notes both a filled
    // and an "unassigned" form. The ampersand in the name is there to show how the JSON answer
    // escapes it.
    db.MustExec(
        "INSERT INTO customers (account, contract, portal, passwd, name, lastname, firstname, "
        "phone1, sms1, email1, "
        "address1, city, seclevel, group1, group2, group3, group6, fromip, created, lastmod, "
        "notifydays, invto, "
        "emailnotify, smsnotify, fcmnotify) VALUES ('C100', 'K100', 'e2e_c', '1111', 'Ann & Co', "
        "'Co', 'Ann', "
        "'555-100', '555-101', 'ann@x.org', '1 Main St', 'Town', 2, 'g1', 'g2', 'g3', 'CONNECTED', "
        "'10.0.0.1', "
        "'2021-08-16 10:04:05', '2021-08-17 00:00:00', 5, 'billing', 1, 1, 0);"
        "INSERT INTO customers (account, contract, portal, name) VALUES ('C200', 'K200', 'e2e_c', "
        "'Bo');"
        "INSERT INTO locations (portal, locid, account, serialnumber, locname) VALUES ('e2e_c', "
        "'L100', 'C100', "
        "'S100', 'Home');"
        "INSERT INTO meters (portal, serialnumber, locid, account, name) VALUES ('e2e_c', 'S100', "
        "'L100', 'C100', "
        "'m')");
    // 31 movements, one a day.
    std::string sql =
        "INSERT INTO unitwalltrans (portal, account, login, type, `transaction`, amount, units, "
        "created, lastmod) "
        "VALUES ";
    // 31 is one more than the 30 rows the units route is expected to return without a limit, so
    // the default cut-off shows. The transaction text is the day's number, which tells the
    // movements apart and makes "31" the newest.
    for (int i = 1; i <= 31; ++i) {
      if (i > 1) sql += ", ";
      // The day is padded to two digits: 9 gives 2021-01-09 and 10 gives 2021-01-10.
      sql += "('e2e_c', 'C100', 'carol', 'ADJ', '" + std::to_string(i) +
             "', 1.5, 'kWh', '2021-01-" + (i < 10 ? "0" : "") + std::to_string(i) +
             " 00:00:00', NOW())";
    }
    db.MustExec(sql);
    opts_.debug = true;  // debug lines too must never hold a PIN
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts_)) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // Reads the token from the same options the service was started with, so the two cannot drift
  // apart.
  static Header System() { return {"Authorization", "token system:" + opts_.system_user_token}; }
  // Relies on the seeding convention that a user's token is the login followed by "-token"; a user
  // seeded otherwise could not log in through this helper.
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }

  // Static because googletest builds a new fixture object for each test, while the service has to
  // outlive them all.
  static Service* svc_;
  static ServiceOptions opts_;
};
Service* CustomersE2E::svc_ = nullptr;
ServiceOptions CustomersE2E::opts_;

TEST_F(CustomersE2E, GetCustomer) {
  // Compared byte for byte, so key order and escaping are part of the contract. The seeded
  // 2021-08-16 10:04:05 must read 2021-08-16T10:04:05Z, the 1 and 0 flags become true and false,
  // and columns the seed leaves out, such as phone2, appear as empty strings.
  const std::string ann =
      R"({"error":0,"data":{"account":"C100","contract":"K100","portal":"e2e_c","name":"Ann \u0026 Co",)"
      R"("last_name":"Co","first_name":"Ann","phone_1":"555-100","phone_2":"","sms_1":"555-101","sms_2":"",)"
      R"("email_1":"ann@x.org","email_2":"","address_1":"1 Main St","address_2":"","city":"Town","state":"",)"
      R"("postal_code":"","created":"2021-08-16T10:04:05Z","last_mod":"2021-08-17T00:00:00Z","notify_days":5,)"
      R"("email_notify":true,"sms_notify":true,"phone_notify":false}})";
  const std::string not_authorized =
      R"({"error":101,"error_message":"user erin not authorized to use this method"})";
  struct Case {
    std::string query;
    Header auth;
    int status;
    std::string body;
  };
  // With a repeated account the first one counts. A contract number is looked up within the given
  // portal: K100 exists in e2e_c, so asking for it in e2e_c2 fails like an unknown account.
  const Case cases[] = {
      {"portal=e2e_c&account=C100", System(), 200, ann},
      {"portal=e2e_c&account=K100", User("dave"), 200, ann},  // by contract; no permission needed
      {"portal=e2e_c&account=C100&account=nope", System(), 200, ann},
      {"portal=nowhere", System(), 400,
       R"({"error":201,"error_message":"invalid or no portal given"})"},
      {"account=C100", System(), 400,
       R"({"error":201,"error_message":"invalid or no portal given"})"},
      {"portal=e2e_c", System(), 400, R"({"error":201,"error_message":"no account number given"})"},
      {"portal=e2e_c&account=nope", System(), 400,
       R"({"error":300,"error_message":"failed looking up customer account information"})"},
      {"portal=e2e_c2&account=K100", System(), 400,
       R"({"error":300,"error_message":"failed looking up customer account information"})"},
      {"portal=e2e_c&account=C100", User("erin"), 401, not_authorized},
  };
  for (const auto& c : cases) {
    auto res = Get(svc_->port(), "/customers/get-customer?" + c.query, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
}

TEST_F(CustomersE2E, Dispatcher) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // All cases carry the system login, so the 404 and 405 answers come from the path and method
  // alone. A trailing slash or an extra segment makes the path unknown.
  const Case cases[] = {
      {"GET", "/customers/units/", 404, "unknown endpoint requested: \"/customers/units/\"\n"},
      {"GET", "/customers/get-customer/x", 404,
       "unknown endpoint requested: \"/customers/get-customer/x\"\n"},
      {"POST", "/customers/get-customer", 405, "Method POST is not allowed for this endpoint\n"},
      {"GET", "/customers/set-customer-pin", 405, "Method GET is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.path;
    req.headers = {System()};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  // Without an Authorization header even a well-formed request gets 401.
  EXPECT_EQ(Get(svc_->port(), "/customers/get-customer?portal=e2e_c&account=C100").status, 401);
}

TEST_F(CustomersE2E, Units) {
  const std::string not_authorized = R"({"error":300,"error_message":"not authorized to do this"})";
  const std::string bad_limit = R"({"error":201,"error_message":"invalid row limit given"})";
  const std::string no_portal = R"({"error":201,"error_message":"no portal given"})";
  struct Case {
    std::string query;
    Header auth;
    int status;
    size_t rows;       // movements in an answer of 200
    std::string body;  // whole body of any other answer
  };
  // A repeated limit is ignored rather than refused, giving the default 30 rows, while a repeated
  // portal or account counts as none given. 18446744073709551616 is 2 to the power of 64, one more
  // than an unsigned 64-bit integer holds, and must be refused instead of wrapping to 0.
  const Case cases[] = {
      {"portal=e2e_c&account=C100", System(), 200, 30, ""},
      {"portal=e2e_c&account=K100", User("carol"), 200, 30, ""},
      {"portal=e2e_c&account=C100&limit=2", User("carol"), 200, 2, ""},
      {"portal=e2e_c&account=C100&limit=2&limit=3", User("carol"), 200, 30, ""},
      {"portal=e2e_c&account=C100&limit=100", User("carol"), 200, 31, ""},
      {"portal=e2e_c&account=C100&limit=0", User("carol"), 200, 0, R"({"error":0,"data":null})"},
      {"portal=e2e_c&account=C100&limit=-1", User("carol"), 400, 0, bad_limit},
      {"portal=e2e_c&account=C100&limit=ten", User("carol"), 400, 0, bad_limit},
      {"portal=e2e_c&account=C100&limit=18446744073709551616", User("carol"), 400, 0, bad_limit},
      // Without "viewunit" (or for another portal) nothing else is looked at.
      {"portal=e2e_c&limit=ten", User("dave"), 400, 0, not_authorized},
      {"portal=e2e_c&account=C100", User("erin"), 400, 0, not_authorized},
      {"account=C100", User("carol"), 400, 0, no_portal},
      {"portal=e2e_c&portal=e2e_c&account=C100", User("carol"), 400, 0, no_portal},
      {"portal=nowhere&account=C100", User("carol"), 400, 0,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"portal=e2e_c&account=C100&account=C100", User("carol"), 400, 0,
       R"({"error":201,"error_message":"no account number given to fetch unit wallet detals of"})"},
      {"portal=e2e_c&account=", User("carol"), 400, 0,
       R"({"error":300,"error_message":"Error while handling request, failed to get customer: no user login )"
       R"(provided","data":null})"},
  };
  for (const auto& c : cases) {
    auto res = Get(svc_->port(), "/customers/units?" + c.query, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.query;
    // The body decides which check applies, not the status: limit=0 answers 200 but has a fixed
    // body with null data, so it is compared whole.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.query;
    } else {
      EXPECT_EQ(Count(res.body, R"("type":"ADJ")"), c.rows) << c.query;
    }
  }
  // Newest first, every key of a movement.
  auto two = Get(svc_->port(), "/customers/units?portal=e2e_c&account=C100&limit=1", {System()});
  // The text stops at the opening quote of lastmod because the seed fills that column with NOW(),
  // whose value differs from run to run.
  EXPECT_NE(
      two.body.find(
          R"(,"portal":"e2e_c","account":"C100","login":"carol","type":"ADJ","transaction":"31",)"
          R"("amount":1.5,"units":"kWh","created":"2021-01-31T00:00:00Z","lastmod":")"),
      std::string::npos)
      << two.body;
}

// Takes a snapshot of C100 and the number of notes around each request. An accepted change may
// alter its one column and add one note; a refusal may alter neither. The cases build on each
// other, so the snapshots are taken anew for each.
TEST_F(CustomersE2E, PinAndEmailChangeOnlyTheirColumn) {
  auto& db = TestDb::Get();
  const std::string notes = "SELECT COUNT(*) FROM life WHERE portal = 'e2e_c'";
  struct Case {
    std::string path, body;
    Header auth;
    int status;
    std::string answer;
    std::string column, value;  // the changed column of C100, when it changes
  };
  // Accepted and refused requests use different PINs, 4321 and 9999, so the log can be searched
  // for both afterwards. A PIN sent as a JSON number is refused with the same answer as text that
  // is not JSON.
  const Case cases[] = {
      // A contract number finds the customer; only passwd changes.
      {"/customers/set-customer-pin", R"({"portal":"e2e_c","account":"K100","pin":"4321"})",
       System(), 200, R"({"error":0})", "passwd", "4321"},
      {"/customers/set-customer-email",
       R"({"portal":"e2e_c","account":"C100","email":"new@x.org"})", User("dave"), 200,
       R"({"error":0})", "email1", "new@x.org"},
      // Refusals write nothing.
      {"/customers/set-customer-pin", R"({"portal":"e2e_c","account":"C100","pin":"9999"})",
       User("erin"), 401,
       R"({"error":101,"error_message":"user erin not authorized to use this method"})", "", ""},
      {"/customers/set-customer-pin", R"({"portal":"e2e_c","account":"C100","pin":9999})", System(),
       400, R"({"error":200,"error_message":"failed to read request body, invalid JSON received"})",
       "", ""},
      {"/customers/set-customer-email", "not json", System(), 400,
       R"({"error":200,"error_message":"failed to read request body, invalid JSON received"})", "",
       ""},
      {"/customers/set-customer-pin", R"({"portal":"e2e_c","account":"nope","pin":"9999"})",
       System(), 400,
       R"({"error":300,"error_message":"failed to update the customer's PIN, err: failed to lookup customer )"
       R"(account, err: invalid account or contract number given \"nope\" for portal \"e2e_c\""})",
       "", ""},
  };
  for (const auto& c : cases) {
    const std::string before_all = CustomerWithout("");
    const std::string before = CustomerWithout(c.column);
    const std::string notes_before = Value(notes);
    auto res = Post(svc_->port(), c.path, c.body, {c.auth});
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
    // An empty column name marks a refusal, for which the full snapshot has to match.
    if (c.column.empty()) {
      EXPECT_EQ(CustomerWithout(""), before_all) << c.body;
      EXPECT_EQ(Value(notes), notes_before) << c.body;
      continue;
    }
    // lastmod is among the compared columns, so the update must leave that timestamp alone as
    // well.
    EXPECT_EQ(CustomerWithout(c.column), before) << c.body;
    EXPECT_EQ(Value("SELECT " + c.column + " FROM customers WHERE account = 'C100'"), c.value);
    EXPECT_EQ(std::stoi(Value(notes)), std::stoi(notes_before) + 1);
  }
  // The notes name the account that was found, with its meter and location.
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT_WS('|', login, account, locid, serialnumber, "
                  "lifeevent, description) "
                  "ORDER BY uniq SEPARATOR ';') FROM life WHERE portal = 'e2e_c'"),
            "system|C100|L100|S100|update|Customer updated account PIN;"
            "system|C100|L100|S100|update|Customer updated email1");

  // A customer without meter or location gets "unassigned" in its note.
  auto res = Post(svc_->port(), "/customers/set-customer-email",
                  R"({"portal":"e2e_c","account":"K200","email":"bo@x.org"})", {System()});
  // The request names contract K200, yet the note must carry account C200, the one the lookup
  // found.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Value("SELECT CONCAT_WS('|', account, locid, serialnumber) FROM life WHERE portal = "
                  "'e2e_c' AND "
                  "account = 'C200'"),
            "C200|unassigned|unassigned");

  const std::string log = svc_->Stderr();
  // Proves that the PIN update was logged at all; otherwise the searches below would also pass on
  // an empty log.
  EXPECT_NE(log.find("updating customer PIN"), std::string::npos);
  // The look finds a PIN where a leak would put it, not inside an id or a number.
  for (const char* leak :
       {R"("pin":"4321")", R"(body: "{\"pin\":\"4321\"}")", R"({\"pin\":4321})", "set PIN 4321."}) {
    // The search helper is tried on known samples first, since a helper that found nothing would
    // make the checks of the real log pass without meaning.
    EXPECT_TRUE(PinInLog(leak, "4321")) << leak;
  }
  for (const char* noise : {R"("rqID":"5f0c4321-4321-4b21-9c43-04321aa4321b")", R"({"pid":4321,)",
                            R"("ts":1765834321.4321,)", "2026-12-15T21:43:21.4321Z"}) {
    EXPECT_FALSE(PinInLog(noise, "4321")) << noise;
  }
  EXPECT_FALSE(PinInLog(log, "4321"));
  EXPECT_FALSE(PinInLog(log, "9999"));
  db.MustExec(
      "UPDATE customers SET passwd = '1111', email1 = 'ann@x.org' WHERE portal = 'e2e_c' AND "
      "account = 'C100'");
}

// The first e-mail address becomes a recipient of mail: one whole address
// (as the validate route checks it) or the empty text for none; anything
// else is refused and nothing is written.
TEST_F(CustomersE2E, EmailAddressRules) {
  const std::string refused =
      R"({"error":300,"error_message":"failed to update the customer's email address, err: )"
      R"(invalid email address"})";
  // The flag says whether the address is accepted. Each address is pasted into the JSON body
  // unescaped, so the doubled backslashes reach the service as JSON escapes and become control
  // characters there. An accepted address has to be free of escapes, because it is compared with
  // the stored column as written here.
  const std::pair<std::string, bool> cases[] = {
      {"bo@x.org", true},
      {"b.o+tag@mail.x-y.org", true},
      {"bo@localhost", true},  // the validate route takes a one-label domain
      {"", true},              // no address
      {"a@b.cd,x@evil.org", false},
      {"<a@b.cd>", false},
      {"Bo <a@b.cd>", false},
      {"a@b.cd x@evil.org", false},
      {"a@b.cd;x@evil.org", false},
      {"a@b.cd\\r\\nBcc: x@evil.org", false},  // JSON escapes: CR LF
      {"a@b.cd\\u0000", false},
      {"a@b.cd\\t", false},
      {"a@-b.cd", false},
      {"a@b.cd.", false},
      {"j\u00f6rg@b.cd", false},
      {"ab", false},
  };
  for (const auto& [address, ok] : cases) {
    TestDb::Get().MustExec(
        "UPDATE customers SET email1 = 'old@x.org' WHERE portal = 'e2e_c' AND account = 'C200'");
    const std::string notes =
        Value("SELECT COUNT(*) FROM life WHERE portal = 'e2e_c' AND account = 'C200'");
    auto res =
        Post(svc_->port(), "/customers/set-customer-email",
             R"({"portal":"e2e_c","account":"C200","email":")" + address + R"("})", {System()});
    EXPECT_EQ(res.status, ok ? 200 : 400) << address;
    EXPECT_EQ(res.body, ok ? R"({"error":0})" : refused) << address;
    EXPECT_EQ(Value("SELECT email1 FROM customers WHERE portal = 'e2e_c' AND account = 'C200'"),
              ok ? address : "old@x.org")
        << address;
    // Clearing the address with the empty text counts as a change too and adds one note; a refusal
    // adds none.
    EXPECT_EQ(std::stoi(Value("SELECT COUNT(*) FROM life WHERE portal = 'e2e_c' AND account = "
                              "'C200'")),
              std::stoi(notes) + (ok ? 1 : 0))
        << address;
  }
}

}  // namespace
