// "/vantucards/": verification and activation of prepaid value cards over
// HTTP against the running service and the real database.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;

using Header = std::pair<std::string, std::string>;

// Shares one service among the tests, which plant cards straight in the database and then verify
// or activate them over HTTP. Nothing here deletes a card, so each test uses card and batch
// numbers of its own; a new test should do the same, or its cards could turn up in another test's
// range or batch.
class VantuCardsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = TestDb::Get();
    SeedPortal(db, "vc_p");
    SeedPortal(db, "vc_q");
    // vclerk is the one user given "vcactivate". vplain shows the refusal without it, vbuyer is an
    // active user to sell to, and vgone is made inactive by the update below.
    SeedUser(db, "vc_p", "vclerk", "pw", "vclerk-token", {"vcactivate"});
    SeedUser(db, "vc_p", "vplain", "pw", "vplain-token");
    SeedUser(db, "vc_p", "vbuyer", "pw", "vbuyer-token");
    SeedUser(db, "vc_p", "vgone", "pw", "vgone-token");
    db.MustExec("UPDATE systemusers SET active = 0 WHERE login = 'vgone'");
    svc_ = new Service();
    ASSERT_TRUE(svc_->Start(db.params())) << svc_->Stderr();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Header User(const std::string& login) {
    return {"Authorization", "token " + login + ":" + login + "-token"};
  }
  // A card of the portal: number, batch, remaining value and expiry as SQL.
  static void Card(int number, int batch, const std::string& remaining, const std::string& expires,
                   const std::string& portal = "vc_p", int activated = 0) {
    // The face value is fixed at 10 while the remaining value varies, so a quote of $7.50 for card
    // 1 shows that the remaining value is what counts. remaining and expires are spliced in as
    // SQL, which lets a caller pass NULL or an expression on the database clock.
    TestDb::Get().MustExec(
        "INSERT INTO vantucards (uniq, portal, batch, coupon, value, remainingvalue, expires, "
        "activated) VALUES (" +
        std::to_string(number) + ", '" + portal + "', " + std::to_string(batch) + ", 'CPN-" +
        std::to_string(number) + "', 10, " + remaining + ", " + expires + ", " +
        std::to_string(activated) + ")");
  }
  static HttpResult Cards(const std::string& mode, const std::string& query,
                          const std::string& login = "vclerk") {
    // The query string is appended as given, so a test can repeat "card" or leave parameters out.
    return Get(svc_->port(), "/vantucards/" + mode + "?portal=vc_p&" + query, {User(login)});
  }
  static std::string Sold(int number) {
    auto rows = TestDb::Get().pool().Query(
        "SELECT CONCAT(activated, ' ', activatedby, ' ', soldto) FROM vantucards WHERE uniq = ?",
        {number});
    if (!rows || rows->empty()) return "<none>";
    std::string out;
    if (!(*rows)[0].Scan(out)) return "<scan>";
    return out;
  }

  static Service* svc_;
};
Service* VantuCardsE2E::svc_ = nullptr;

// An SQL expression, evaluated by the database when the card is inserted.
const std::string kFuture = "NOW() + INTERVAL 30 DAY";

std::string Answer(const std::string& activated, const std::string& verified,
                   const std::string& value, const std::string& cards) {
  // cards and the two counts are pasted in as raw JSON, so the caller passes either an array or
  // the word null; value is quoted here. Verifying fills the second count and activating fills the
  // first.
  return R"({"error":0,"data":{"activated":)" + activated + R"(,"verified":)" + verified +
         R"(,"value":")" + value + R"(","cards":)" + cards + "}}";
}

TEST_F(VantuCardsE2E, EligibilityAndSelection) {
  Card(1, 1, "7.5", kFuture);
  Card(2, 1, "10", kFuture, "vc_p", 1);        // activated
  Card(3, 1, "10", "NOW() - INTERVAL 1 DAY");  // expired
  Card(4, 1, "10", "NULL");                    // no expiry
  Card(5, 1, "0", kFuture);                    // nothing left
  Card(6, 1, "10", kFuture, "vc_q");           // another portal
  struct Case {
    std::string card;
    bool eligible;
  };
  // Card 1 is the one eligible card; each other card breaks a single condition, and "abc" is no
  // number. An ineligible card is still answered with 200, with zero counts and null instead of a
  // list.
  const Case cases[] = {{"1", true},  {"2", false}, {"3", false},  {"4", false},
                        {"5", false}, {"6", false}, {"abc", false}};
  for (const auto& c : cases) {
    auto res = Cards("verify", "card=" + c.card);
    EXPECT_EQ(res.status, 200) << c.card;
    EXPECT_EQ(res.body, c.eligible ? Answer("0", "1", "$7.50", R"(["CPN-1"])")
                                   : Answer("0", "0", "$0.00", "null"))
        << c.card;
  }
  // "abc" is skipped, card 1 is handled.
  EXPECT_EQ(Cards("verify", "card=abc&card=1").body, Answer("0", "1", "$7.50", R"(["CPN-1"])"));

  // Cards 211 and 212 lie above the first range asked for, so they show that it stops at 210.
  for (int n = 205; n <= 212; ++n) Card(n, 2, "1", kFuture);
  // A range runs from the first to the last number given, in either order.
  EXPECT_EQ(Cards("verify", "option=range&card=210&card=205").body,
            Answer("0", "6", "$6.00",
                   R"(["CPN-205","CPN-206","CPN-207","CPN-208","CPN-209","CPN-210"])"));
  // The 300 in the middle is ignored: the range runs from 205 to 207 and gives three cards. Taking
  // the highest number instead would add cards 208 to 212.
  EXPECT_EQ(Cards("verify", "option=range&card=205&card=300&card=207").body,
            Answer("0", "3", "$3.00", R"(["CPN-205","CPN-206","CPN-207"])"));
  EXPECT_EQ(Cards("verify", "option=range&card=x").body, Answer("0", "0", "$0.00", "null"));
  // A batch (or a card) named twice counts once.
  Card(301, 7, "2", kFuture);
  Card(302, 7, "3", kFuture);
  EXPECT_EQ(Cards("verify", "option=batch&card=7&card=7").body,
            Answer("0", "2", "$5.00", R"(["CPN-301","CPN-302"])"));
  EXPECT_EQ(Cards("verify", "card=1&card=1").body, Answer("0", "1", "$7.50", R"(["CPN-1"])"));
}

// Runs verify, activate and both again on one batch. Card 13 is already activated, so the quote is
// 4 plus 6, $10.00 for two cards, and the activation must report the same cards and sum. Once they
// are sold, both modes find nothing.
TEST_F(VantuCardsE2E, VerifyThenActivateSellsWhatWasQuoted) {
  Card(11, 3, "4", kFuture);
  Card(12, 3, "6", kFuture);
  Card(13, 3, "10", kFuture, "vc_p", 1);
  const std::string query = "option=batch&card=3&login=vclerk&soldto=vbuyer";
  EXPECT_EQ(Cards("verify", query).body, Answer("0", "2", "$10.00", R"(["CPN-11","CPN-12"])"));
  EXPECT_EQ(Cards("activate", query).body, Answer("2", "0", "$10.00", R"(["CPN-11","CPN-12"])"));
  EXPECT_EQ(Sold(11), "1 vclerk vbuyer");
  EXPECT_EQ(Sold(12), "1 vclerk vbuyer");
  EXPECT_EQ(Cards("verify", query).body, Answer("0", "0", "$0.00", "null"));
  EXPECT_EQ(Cards("activate", query).body, Answer("0", "0", "$0.00", "null"));
  // No coupon reaches the log in the clear, the logged answers included.
  const std::string log = svc_->Stderr();
  // Shows first that answers are logged at all; without it the two searches below would also pass
  // on an empty log.
  EXPECT_NE(log.find("writing response"), std::string::npos);
  EXPECT_EQ(log.find("CPN-11"), std::string::npos);
  EXPECT_EQ(log.find("CPN-12"), std::string::npos);
}

// Sends two activations of one card at the same moment. Either may win, so both orders are
// accepted, but exactly one must report the sale. Each thread writes a string of its own, read
// after both joins.
TEST_F(VantuCardsE2E, TwoActivationsOfOneCardSellItOnce) {
  Card(21, 4, "5", kFuture);
  std::string first, second;
  std::thread a([&] { first = Cards("activate", "card=21&login=vclerk").body; });
  std::thread b([&] { second = Cards("activate", "card=21&login=vclerk").body; });
  a.join();
  b.join();
  const std::string sold = Answer("1", "0", "$5.00", R"(["CPN-21"])");
  const std::string none = Answer("0", "0", "$0.00", "null");
  EXPECT_TRUE((first == sold && second == none) || (first == none && second == sold))
      << first << " " << second;
}

TEST_F(VantuCardsE2E, AFailedActivationSellsNothing) {
  Card(31, 5, "5", kFuture);
  Card(32, 5, "5", kFuture);
  // The trigger makes the update of card 32 fail while card 31 could be sold, so the test shows
  // that the batch is sold whole or not at all. Its condition names card 32 alone, which leaves
  // updates of other cards unaffected.
  TestDb::Get().MustExec(
      "CREATE TRIGGER vc_fail BEFORE UPDATE ON vantucards FOR EACH ROW "
      "BEGIN IF NEW.uniq = 32 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'planted'; END IF; "
      "END");
  auto res = Cards("activate", "option=batch&card=5&login=vclerk");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed to activate vantucards"})");
  EXPECT_EQ(Sold(31), "0  ");
  EXPECT_EQ(Sold(32), "0  ");
}

TEST_F(VantuCardsE2E, Refusals) {
  Card(41, 6, "5", kFuture);
  const std::string bad = R"({"error":201,"error_message":"invalid portal given"})";
  struct Case {
    std::string method, target, login;
    int status;
    std::string body;
  };
  // "Verify" without a login gets the portal error, and with one the mode error, so the login is
  // checked before the mode is judged. Plain "verify" needs no login, but an inactive soldto is
  // refused even there. "generate" passes the checks and answers with an empty value.
  const Case cases[] = {
      // The method comes before the permission.
      {"POST", "/vantucards/verify?portal=vc_p&card=41", "vplain", 405,
       "Method POST is not Allowed\n"},
      {"GET", "/vantucards/verify?portal=vc_p&card=41", "vplain", 401,
       R"({"error":101,"error_message":"user vplain not authorized to use this method"})"},
      {"GET", "/vantucards/activate?portal=vc_p&card=41", "vclerk", 400, bad},
      {"GET", "/vantucards/Verify?portal=vc_p&card=41", "vclerk", 400, bad},
      {"GET", "/vantucards/Verify?portal=vc_p&card=41&login=vclerk", "vclerk", 400,
       R"({"error":200,"error_message":"invalid mode given, only 'verify', 'activate', and )"
       R"('generate' are supported"})"},
      {"GET", "/vantucards/verify?portal=nope&card=41", "vclerk", 400, bad},
      {"GET", "/vantucards/verify?portal=vc_p&card=41&option=list", "vclerk", 400, bad},
      {"GET", "/vantucards/verify?portal=vc_p", "vclerk", 400, bad},
      {"GET", "/vantucards/verify?portal=vc_p&card=41&soldto=vgone", "vclerk", 400, bad},
      // The seller is the caller itself; another portal is not the caller's.
      {"GET", "/vantucards/activate?portal=vc_p&card=41&login=vbuyer", "vclerk", 401,
       R"({"error":101,"error_message":"user vclerk not authorized to use this method"})"},
      {"GET", "/vantucards/verify?portal=vc_q&card=41", "vclerk", 401,
       R"({"error":101,"error_message":"user vclerk not authorized to use this method"})"},
      {"GET", "/vantucards/generate?portal=vc_p&card=41&login=vclerk", "vclerk", 200,
       Answer("0", "0", "", "null")},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = {User(c.login)};
    auto res = Send(svc_->port(), req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // Has to run before the successful sale below, which activates card 41.
  EXPECT_EQ(Sold(41), "0  ");
  // "system" sells for an active user of the portal only.
  const Header system = {"Authorization", "token system:sys-token-for-tests"};
  // vgone is refused because it is inactive. vbuyer succeeds although it was seeded without
  // "vcactivate": here the caller is "system", and the login names the seller.
  EXPECT_EQ(
      Get(svc_->port(), "/vantucards/activate?portal=vc_p&card=41&login=vgone", {system}).body,
      bad);
  EXPECT_EQ(
      Get(svc_->port(), "/vantucards/activate?portal=vc_p&card=41&login=vbuyer", {system}).body,
      Answer("1", "0", "$5.00", R"(["CPN-41"])"));
}

}  // namespace
