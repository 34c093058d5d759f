// Notice texts over HTTP: "/messaging/format" (receipts, balance and arrears
// notices) and "/messaging/format/tokens" (a template filled with given
// values), and the arrears notice that an arrears file queues as SMS rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// Builds the exact body of a successful reply whose text goes to the SMS part alone, which is the
// shape the token endpoint gives. The text is pasted in without JSON escaping, so an expected text
// holding a quote or a backslash would have to be escaped by the caller.
std::string Ok(const std::string& sms) {
  return R"({"error":0,"data":{"sms":")" + sms + R"(","email":""}})";
}
// Same reply with one text in both parts, the shape the tests expect from "/messaging/format".
std::string OkBoth(const std::string& text) {
  return R"({"error":0,"data":{"sms":")" + text + R"(","email":")" + text + R"("}})";
}
// Besides being an expected body, this value acts as a marker: LanguageAndTemplateChoice compares
// against it to decide between status 400 and 200.
const std::string kFormatFailed =
    R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})";

// The tests share one database seed and one running service. The arrears file import writes rows,
// so it has portal e2e_mfa to itself, and the other tests read from e2e_mf and e2e_mf2. New seed
// rows must keep the accounts' transaction and balance figures intact, because the expected texts
// are computed from them.
class MessagesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "e2e_mf");
    SeedPortal(db, "e2e_mf2");
    SeedPortal(db, "e2e_mfa");
    SeedUser(db, "e2e_mf", "mfu", "pw", "mfu-token");
    SeedUser(db, "e2e_mf2", "mfo", "pw", "mfo-token");
    SeedUser(db, "e2e_mfa", "mfa", "pw", "mfa-token", {"trinity"});
    // Order inside the content insert matters: "prec" has its "*" row last and "prec2" its portal
    // row last, so each makes a different row the newest. Template "ph" also carries an unknown
    // name, [nope], and a doubled bracket, [[amount]], to show what is left untouched. Arrears 3
    // of A1 has an issuing row and a payment, while arrears 4 has a payment alone and so no
    // issuing row to report.
    db.MustExec(
        "INSERT INTO content (portal, contentid, lang, content, comments) VALUES "
        "('*', 'lang_t', 'en', 'EN', ''), ('*', 'lang_t', 'es', 'ES', ''), "
        "('*', 'lang_t', 'fr', 'FR', ''), "
        "('e2e_mf', 'prec', 'en', 'portal row', ''), ('*', 'prec', 'en', 'newer star row', ''), "
        "('*', 'prec2', 'en', 'star row', ''), ('e2e_mf', 'prec2', 'en', 'newer portal row', ''), "
        "('*', 'ph', 'en', "
        "'[portal]|[account]|[serial_number]|[unit_amt]|[units]|[sts_token]|[wallet]|[eta_days]|"
        "[curr_wallet]|[amount]|[amt]|[start_date]|[arrears_balance]|[arrears]|[avg_usage]|[nope]|"
        "[[amount]]', ''), "
        "('*', 'sts', 'en', '([sts_token])', ''), "
        "('*', 'rcpt', 'en', "
        "'[amount]|[unit_amt]|[units]|[wallet]|[curr_wallet]|[arrears]|[arrears_balance]|"
        "[sts_token]', ''), "
        "('*', 'bal', 'en', '[wallet]|[avg_usage]|[eta_days]|[units]|[curr_wallet]', ''), "
        "('*', 'arr', 'en', '[amount] since [start_date]', ''), "
        "('e2e_mfa', 'smsarrearsissue', 'en', 'Arrears [amount] from [start_date]', '');"
        "INSERT INTO customers (portal, account, name, defaultlang, smsnotify, sms1, sms2) VALUES "
        "('e2e_mf', 'LFR', 'a', 'fr', 0, '', ''), ('e2e_mf', 'LNONE', 'b', NULL, 0, '', ''), "
        "('e2e_mf', 'LDE', 'c', 'de', 0, '', ''), "
        "('e2e_mf', 'R1', 'd', NULL, 0, '', ''), ('e2e_mf', 'R2', 'e', NULL, 0, '', ''), "
        "('e2e_mf', 'U1', 'f', NULL, 0, '', ''), ('e2e_mf2', 'U2', 'g', NULL, 0, '', ''), "
        "('e2e_mf', 'A1', 'h', NULL, 0, '', ''), "
        "('e2e_mfa', 'N1', 'i', NULL, 1, '5551001', '5551002'), "
        "('e2e_mfa', 'N2', 'j', NULL, 1, '5552001', ''), "
        "('e2e_mfa', 'N3', 'k', NULL, 0, '5553001', '');"
        "INSERT INTO meters (portal, account, serialnumber, amiwallet, units, com) VALUES "
        "('e2e_mf', 'R1', 'MF-CUR', 'currency', 'kWh', 'MultiSpeak'), "
        "('e2e_mf', 'R2', 'MF-STS', 'currency', 'kWh', 'STS'), "
        "('e2e_mf', 'U1', 'MF-U1', 'units', 'kWh', 'MultiSpeak'), "
        "('e2e_mf2', 'U2', 'MF-U2', 'units', 'kWh', 'MultiSpeak');"
        "INSERT INTO wallet (portal, wallet, balance) VALUES ('e2e_mf', 'R1', 25.50), "
        "('e2e_mf', 'R2', 7.00);"
        "INSERT INTO unitwallet (portal, account, units, balance) VALUES "
        "('e2e_mf', 'U1', 'kWh', 5), ('e2e_mf2', 'U2', 'kWh', 5);"
        // Movements matching the stored balances, so a resync keeps them.
        "INSERT INTO walltrans (portal, wallet, type, amount, created) VALUES "
        "('e2e_mf', 'R1', 'FUND', 25.50, NOW()), ('e2e_mf', 'R2', 'FUND', 7.00, NOW());"
        "INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES "
        "('e2e_mf', 'U1', 'ADJ', 5, 'kWh', NOW()), ('e2e_mf2', 'U2', 'ADJ', 5, 'kWh', NOW());"
        "INSERT INTO transactions (portal, account, type, currency, amount, other, arrears, wh, "
        "ststoken, bt1amt, created) VALUES "
        "('e2e_mf', 'R1', 'cash', 'USD', 10.00, 9.00, 1.00, 3000, '', 0, NOW()), "
        "('e2e_mf', 'R2', 'cash', 'USD', 5.00, 5.00, 0, 12500, '12345678901234567890', 0, NOW()), "
        "('e2e_mf', 'U1', 'cash', 'USD', 20.00, 0, 0, 10000, '', 20.00, NOW()), "
        "('e2e_mf2', 'U2', 'cash', 'USD', 20.00, 0, 0, 10000, '', 20.00, NOW());"
        "INSERT INTO specialarrears (portal, account, arrearsid, `transaction`, arrearstype, "
        "payplan, amount, login, startdate) VALUES "
        "('e2e_mf', 'R1', 1, 0, 'x', 'monthly', -40.00, 't', '2024-01-01 00:00:00'), "
        "('e2e_mf', 'A1', 3, 0, 'x', 'monthly', -75.00, 't', '2024-05-06 10:00:00'), "
        "('e2e_mf', 'A1', 3, 0, 'x', 'payment', 10.00, 't', '2024-05-06 10:00:00'), "
        "('e2e_mf', 'A1', 4, 0, 'x', 'payment', 10.00, 't', '2024-05-06 10:00:00')");
    ServiceOptions opts;
    // Only e2e_mf gets these settings. That makes e2e_mf2 the contrast in two places: it falls
    // back to "en" where e2e_mf answers in "es", and its units receipt leaves the money estimate
    // blank.
    opts.extra_toml = "[portals.e2e_mf]\nlang = \"es\"\nlogic = [\"estimate-kwh-value\"]\n";
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params(), opts)) << svc_->Stderr();
  }
  // Runs once after the last test of the suite. The pointer is cleared so that nothing stale
  // remains after the delete.
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // The token is derived from the login, so this works just for users seeded with the password
  // token "<login>-token", as SetUpTestSuite does for its three.
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  // Default caller of Tokens and Format. It may ask about every seeded portal the tests name,
  // which keeps authorization out of the formatting cases.
  static Header System() { return {"Authorization", "token system:sys-token-for-tests"}; }
  // The template name goes into the query string unencoded, so it must consist of characters that
  // need no escaping in a URL.
  static HttpResult Tokens(const std::string& tpl, const std::string& body,
                           const Header& auth = System()) {
    return Post(svc_->port(), "/messaging/format/tokens?template=" + tpl, body, {auth});
  }
  static HttpResult Format(const std::string& body, const Header& auth = System()) {
    return Post(svc_->port(), "/messaging/format", body, {auth});
  }
  // Looks up the id by account without a portal, which is unambiguous because each seeded account
  // name with a transaction occurs in one portal. The result is text and is spliced into the
  // request as a bare JSON number.
  static std::string TransID(const std::string& account) {
    return QueryValue("SELECT MAX(uniq) FROM transactions WHERE account = '" + account + "'");
  }

  static Service* svc_;
};
Service* MessagesE2E::svc_ = nullptr;

TEST_F(MessagesE2E, LanguageAndTemplateChoice) {
  struct Case {
    std::string tpl, body, want;
  };
  // Read the customer rows against the portal's "es" setting: LFR's own "fr" wins over it, yet
  // LNONE and LDE end at "en", not "es". The portal's language therefore counts when no account is
  // given, not as a second choice for an account. LFR under "nowhere" fails because that customer
  // exists in e2e_mf, not in "*".
  const Case cases[] = {
      {"lang_t", R"({"portal":"e2e_mf","account":"LFR"})", Ok("FR")},
      // An empty stored language finds nothing and falls back to "en"; so does one without rows.
      {"lang_t", R"({"portal":"e2e_mf","account":"LNONE"})", Ok("EN")},
      {"lang_t", R"({"portal":"e2e_mf","account":"LDE"})", Ok("EN")},
      {"lang_t", R"({"portal":"*"})", Ok("EN")},
      {"lang_t", R"({"portal":"e2e_mf"})", Ok("ES")},  // the portal's lang setting
      {"lang_t", R"({"portal":"e2e_mf2"})", Ok("EN")},
      // An unknown portal becomes "*": its customers are searched there.
      {"lang_t", R"({"portal":"nowhere"})", Ok("EN")},
      {"lang_t", R"({"portal":"nowhere","account":"LFR"})", kFormatFailed},
      {"missing", R"({"portal":"e2e_mf"})", kFormatFailed},
      // The newest matching row wins, whether it is the portal's or the "*" one.
      {"prec", R"({"portal":"e2e_mf"})", Ok("newer star row")},
      {"prec2", R"({"portal":"e2e_mf"})", Ok("newer portal row")},
      {"prec2", R"({"portal":"e2e_mf2"})", Ok("star row")},
  };
  for (const auto& c : cases) {
    auto res = Tokens(c.tpl, c.body);
    EXPECT_EQ(res.body, c.want) << c.tpl << " " << c.body;
    EXPECT_EQ(res.status, c.want == kFormatFailed ? 400 : 200) << c.body;
  }
}

TEST_F(MessagesE2E, PlaceholdersAndTokenLayout) {
  // Every value set; the start date keeps its own offset; a value is never substituted again.
  auto res =
      Tokens("ph", R"({"portal":"e2e_mf2","serial_number":"S1","amount":"[portal]",)"
                   R"("start_date":"2021-08-16T23:30:00-05:00","units":3,"unit":"kWh",)"
                   R"("unit_amt":-1.005,"sts_token":"","arrears":"$1.00","arrears_bal":"$2.00",)"
                   R"("avg_unit_usage":0.126,"eta_days":7,"est_currency_amt":"$9.00"})");
  // The placeholder names do not match the request fields one to one: [unit_amt] shows "units" (3
  // becomes 3.00), [units] shows "unit", and [wallet] shows "unit_amt". The value -1.005 prints as
  // -1.00 because its nearest double lies just short of the half. The start time would already be
  // 2021-08-17 in UTC, so 2021-08-16 proves the offset is kept. The amount "[portal]" stays
  // literal instead of turning into e2e_mf2.
  EXPECT_EQ(res.body,
            Ok("e2e_mf2||S1|3.00|kWh|    |-1.00|7|$9.00|[portal]|[portal]|2021-08-16|$2.00|"
               "$1.00|0.13|[nope]|[[portal]]"));
  // The display texts take precedence; no start date keeps [start_date].
  res = Tokens("ph", R"({"portal":"e2e_mf2","to_wallet":"$4.00","currency_amt":"$5.00",)"
                     R"("avg_curr_usage":"$0.50"})");
  // Here "to_wallet" fills [unit_amt], "currency_amt" fills [wallet] and "avg_curr_usage" fills
  // [avg_usage]. Missing texts become empty and a missing day count becomes 0, while [[amount]]
  // shrinks to [] since just the inner placeholder is replaced.
  EXPECT_EQ(res.body, Ok("e2e_mf2|||$4.00||    |$5.00|0||||[start_date]|||$0.50|[nope]|[]"));

  struct Case {
    std::string token, want;
  };
  // Each part between dashes is laid out as at least five groups of four digits joined by single
  // spaces, and empty groups still bring their separator. So "" gives four spaces, "12345678"
  // gives two groups and three spaces, and 24 digits simply gain a sixth group. Parts are joined
  // with " - ", hence five spaces before each dash in the last case.
  const Case layouts[] = {
      {"", "(    )"},
      {"12345678", "(1234 5678   )"},
      {"12345678901234567890", "(1234 5678 9012 3456 7890)"},
      {"123456789012345678901234", "(1234 5678 9012 3456 7890 1234)"},
      {"12345678901234567890-11112222333344445555",
       "(1234 5678 9012 3456 7890 - 1111 2222 3333 4444 5555)"},
      {"1-2-3-4-5-6", "(1     - 2     - 3     - 4     - 5     - 6    )"},
  };
  for (const auto& c : layouts) {
    res = Tokens("sts", R"({"portal":"*","sts_token":")" + c.token + R"("})");
    EXPECT_EQ(res.body, Ok(c.want)) << c.token;
  }
}

TEST_F(MessagesE2E, Receipts) {
  struct Case {
    std::string account, want;
  };
  // The fields follow template "rcpt". Energy is stored in Wh and shown in kWh, so R2's 12500
  // prints as 12.50, while R1's 3000 does not appear and its 9.00 of wallet money does. Wallet
  // figures are the stored balances, not the transaction's amounts. U1's estimate of $10.00 equals
  // its 5 kWh balance at the $2.00 per kWh of its purchase, 20.00 for 10 kWh.
  const Case cases[] = {
      // Currency meter: the money into the wallet, no unit, the arrears balance.
      {"R1", "$10.00|$9.00||$25.50||$1.00|-$40.00|    "},
      // STS meter on a currency wallet: the kWh and the unit.
      {"R2", "$5.00|12.50|kWh|$7.00||$0.00|$0.00|1234 5678 9012 3456 7890"},
      // Units meters: the unit balance, with the estimate where the portal asks for it.
      {"U1", "$20.00|10.00|kWh|5.00|$10.00|$0.00|$0.00|    "},
      {"U2", "$20.00|10.00|kWh|5.00||$0.00|$0.00|    "},
  };
  for (const auto& c : cases) {
    // The request's portal does not matter: the transaction's is used.
    auto res = Format(R"({"template":"rcpt","portal":"e2e_mf2","receipt":{"trans_id":)" +
                      TransID(c.account) + "}}");
    EXPECT_EQ(res.status, 200) << c.account;
    EXPECT_EQ(res.body, OkBoth(c.want)) << c.account;
  }
}

TEST_F(MessagesE2E, BalanceAndArrearsNotices) {
  struct Case {
    std::string body, want;
  };
  // The fields of "bal" are wallet, usage, days, unit and estimate. The serial number decides the
  // format: MF-CUR is a currency meter and gets dollar texts, MF-U1 holds units and gets plain
  // numbers, a unit and an estimate. 12.125 is exact in binary, so $12.13 shows that a half rounds
  // up rather than to the even 12.12. Arrears 3 prints -$75.00, not -$65.00: its payment of 10.00
  // is not deducted. A request with no section at all yields empty texts instead of an error.
  const Case cases[] = {
      // No serial number: only portal, account and days carry values.
      {R"({"template":"ph","portal":"e2e_mf","balance_notice":{"account":"R1","days":4}})",
       OkBoth("e2e_mf|R1||0.00||    |0.00|4||||[start_date]|||0.00|[nope]|[]")},
      {R"({"template":"bal","portal":"e2e_mf","balance_notice":{"account":"R1",)"
       R"("serial_number":"MF-CUR","balance":12.125,"usage":1.5,"days":8}})",
       OkBoth("$12.13|$1.50|8||")},
      {R"({"template":"bal","portal":"e2e_mf","balance_notice":{"account":"U1",)"
       R"("serial_number":"MF-U1","balance":5,"usage":0.5,"days":10}})",
       OkBoth("5.00|0.50|10|kWh|$10.00")},
      // The stored issuing row, not the request's amount and date.
      {R"({"template":"arr","portal":"e2e_mf","arrears":{"arrears_id":3,"account":"A1",)"
       R"("amount":"999","start_date":"2020-01-01T00:00:00Z"}})",
       OkBoth("-$75.00 since 2024-05-06")},
      {R"({"template":"arr","portal":"e2e_mf","arrears":{"arrears_id":4,"account":"A1"}})",
       kFormatFailed},
      // A failing receipt followed by a working balance section: the balance text.
      {R"({"template":"bal","portal":"e2e_mf","receipt":{"trans_id":987654321},)"
       R"("balance_notice":{"account":"R1","serial_number":"MF-CUR","balance":1,"usage":1,"days":1}})",
       OkBoth("$1.00|$1.00|1||")},
      {R"({"template":"bal","portal":"e2e_mf"})", OkBoth("")},
  };
  for (const auto& c : cases) {
    auto res = Format(c.body);
    EXPECT_EQ(res.body, c.want) << c.body;
  }
}

TEST_F(MessagesE2E, ArrearsFileQueuesNoticeSMS) {
  // N2 carries a paid value of 5 and N3 has a phone number but notices switched off, so the file
  // covers both a part payment and a customer who must receive nothing.
  auto res = Post(svc_->port(), "/file-importer/balance-adj/arrears?portal=e2e_mfa",
                  "account,startdate,amount,paid,payplan\n"
                  "N1,2024-06-01,50,,\nN2,2024-06-02,20,5,\nN3,2024-06-03,30,,\n",
                  {User("mfa")});
  // A fatal check, since the queued rows mean nothing if the import was refused.
  ASSERT_EQ(res.status, 200) << res.body;
  // The whole list is compared, so an extra row for this portal fails the test too. N1 gets one
  // row per stored number, sms1 first. The positive amounts of the file appear as negative
  // balances, and N2 still reads -$20.00 because the paid 5 does not lower the issued amount.
  EXPECT_EQ(
      QueryLines("SELECT CONCAT_WS('|', portal, account, tonum, action, login, reply) FROM sms "
                 "WHERE portal = 'e2e_mfa' ORDER BY uniq"),
      (std::vector<std::string>{"e2e_mfa|N1|5551001|SEND|mfa|Arrears -$50.00 from 2024-06-01",
                                "e2e_mfa|N1|5551002|SEND|mfa|Arrears -$50.00 from 2024-06-01",
                                "e2e_mfa|N2|5552001|SEND|mfa|Arrears -$20.00 from 2024-06-02"}));
}

TEST_F(MessagesE2E, Refusals) {
  struct Case {
    std::string method, target, body;
    Header auth;
    int status;
    std::string want;  // the whole body, or a part of a plain-text one
  };
  const std::string tpl_missing = R"({"error":201,"error_message":"no message template given"})";
  const std::string bad_json =
      R"({"error":200,"error_message":"failed to read JSON from request body"})";
  // Several rows are wrong in two ways at once and so pin the order of the checks: a missing
  // template with an unreadable body reports the template, and an unknown portal without a
  // template reports the portal. User mfo was seeded in e2e_mf2, which is why requests for e2e_mf
  // are refused with 401.
  const Case cases[] = {
      // The query is checked before the body.
      {"POST", "/messaging/format/tokens", "not json", System(), 400, tpl_missing},
      {"POST", "/messaging/format/tokens?template=", "{}", System(), 400, tpl_missing},
      {"POST", "/messaging/format/tokens?template=ph", "not json", System(), 400, bad_json},
      {"POST", "/messaging/format/tokens?template=ph", R"({"eta_days":1.5})", System(), 400,
       bad_json},
      {"POST", "/messaging/format/tokens?template=ph", R"({"start_date":"yesterday"})", System(),
       400, bad_json},
      {"POST", "/messaging/format", "[", System(), 400, bad_json},
      {"POST", "/messaging/format", R"({"portal":"e2e_mf","receipt":{"trans_id":1.5}})", System(),
       400, bad_json},
      // The portal is checked before the template.
      {"POST", "/messaging/format", R"({"portal":"nowhere"})", System(), 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"POST", "/messaging/format", R"({"portal":"e2e_mf"})", System(), 400, tpl_missing},
      // Another portal's data.
      {"POST", "/messaging/format", R"({"portal":"e2e_mf","template":"bal"})", User("mfo"), 401,
       R"({"error":101,"error_message":"user mfo not authorized to use this method"})"},
      {"POST", "/messaging/format/tokens?template=ph", R"({"portal":"e2e_mf"})", User("mfo"), 401,
       R"({"error":101,"error_message":"user mfo not authorized to use this method"})"},
      {"GET", "/messaging/format", "", System(), 405,
       "Method GET is not allowed for this endpoint"},
      {"GET", "/messaging/format/tokens?template=ph", "", System(), 405,
       "Method GET is not allowed for this endpoint"},
      {"POST", "/messaging/other", "{}", System(), 404,
       "unknown endpoint requested: \"/messaging/other\""},
      {"POST", "/messaging/format/", "{}", System(), 404,
       "unknown endpoint requested: \"/messaging/format/\""},
  };
  for (const auto& c : cases) {
    // The request is built by hand because Tokens and Format always POST to their own fixed paths,
    // while these cases vary method and target.
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.body = c.body;
    req.headers = {c.auth};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body;
    // A substring search serves both kinds of reply, complete JSON bodies and plain-text messages
    // that may have more text around the expected part.
    EXPECT_NE(res.body.find(c.want), std::string::npos) << c.target << " " << res.body;
  }
  // A receipt of another portal's transaction, asked by that portal's own user.
  auto res = Format(
      R"({"template":"rcpt","portal":"e2e_mf2","receipt":{"trans_id":)" + TransID("R1") + "}}",
      User("mfo"));
  // The request names mfo's own portal, but R1's transaction belongs to e2e_mf. The refusal shows
  // that access is judged by the transaction's portal, so naming one's own does not open another's
  // receipt.
  EXPECT_EQ(res.status, 401) << res.body;
  res = Format(
      R"({"template":"rcpt","portal":"e2e_mf2","receipt":{"trans_id":)" + TransID("U2") + "}}",
      User("mfo"));
  // Counterpart with the same user and portal but a transaction from e2e_mf2: it succeeds, so the
  // 401 above comes from the transaction and not from the user lacking access to receipts.
  EXPECT_EQ(res.body, OkBoth("$20.00|10.00|kWh|5.00||$0.00|$0.00|    "));
}

}  // namespace
