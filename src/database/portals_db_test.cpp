/*
 * Checks the portal reads against a test database: how NULL columns load, the exact JSON and error
 * texts, and which names count as existing. Rows are inserted through Row, which fills one
 * template, and each test uses portal names of its own so that its lookups find its own rows. The
 * last test covers EscapeLike and needs no database.
 */
#include "database/portals.h"

#include <gtest/gtest.h>

#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// The four placeholders are portal, theme, postmnysymbol and contact, in that order. Only the
// first stands inside quotes; the others take raw SQL, so a caller passes NULL or a text with its
// own quotes, such as 'dark'.
constexpr const char* kFullRow =
    "INSERT INTO portals (portal, portalname, header, subheader, footer, welcomepage, theme, "
    "group1name, "
    "group2name, group3name, group4name, group5name, group6name, color1a, color2a, color1b, "
    "color2b, vcname, "
    "created, lastmod, mnytext, mnysymbol, mnyplace, premnysymbol, postmnysymbol, contact, "
    "defaultsgc, stsmode, "
    "taxperc, payinfomodule, receiptmodule, receiptheader, dailyinterest, taxabbrev) VALUES ('%s', "
    "'Name & Co', "
    "NULL, 'sub', NULL, NULL, %s, 'Residential', NULL, 'Gov', NULL, NULL, NULL, '#111', '#222', "
    "'#333', '#444', "
    "'Cards', '2021-08-16 10:04:05', NULL, 'USD', '$', 'pre', '$', %s, %s, '600123', 'STS', 15.5, "
    "'pay', 'rcpt', "
    "NULL, 0, 'VAT')";

std::string Row(const std::string& portal, const std::string& theme, const std::string& post,
                const std::string& contact) {
  char buf[2048];
  // The output is cut at the buffer's size, so a much longer template or value would need a larger
  // buffer.
  std::snprintf(buf, sizeof buf, kFullRow, portal.c_str(), theme.c_str(), post.c_str(),
                contact.c_str());
  return buf;
}

TEST(Portals, GetPortalNullRules) {
  auto& t = TestDb::Get();
  t.MustExec(Row("p_nulls", "'dark'", "NULL", "NULL"));
  t.MustExec(Row("p_full", "'dark'", "'c'", "'help@x'"));
  t.MustExec(Row("p_notheme", "NULL", "NULL", "NULL"));

  auto p = GetPortal(t.pool(), "p_nulls");
  ASSERT_TRUE(p) << p.error().message();
  core::JsonWriter w;
  p->WriteJson(w);
  EXPECT_EQ(
      w.str(),
      R"({"portal":"p_nulls","name":"Name \u0026 Co","sub_header":"sub","theme":"dark",)"
      R"("groups":["Residential",null,"Gov",null,null,null],"color_a":["#111","#222"],)"
      R"("color_b":["#333","#444"],"vc_name":"Cards","created":"2021-08-16T10:04:05Z",)"
      R"("last_mod":"0001-01-01T00:00:00Z","currency":{"mny_txt":"USD","mny_symbol":"$",)"
      R"("mny_place":"pre","pre_mny_symbol":"$"},"default_sgc":"600123","sts_mode":"STS",)"
      R"("tax_perc":15.5,"pay_info_module":"pay","receipt_module":"rcpt","tax_abbrev":"VAT"})");

  auto full = GetPortal(t.pool(), "p_full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Contact.value_or(""), "help@x");
  EXPECT_EQ(full->Currency.PostMnySymbol.value_or(""), "c");

  auto bad = GetPortal(t.pool(), "p_notheme");
  ASSERT_FALSE(bad);
  // The index counts from 0, so theme, the seventh column, is 6. Moving a column in the list
  // changes this text.
  EXPECT_EQ(
      bad.error().message(),
      "failed to parse portal information: sql: Scan error on column index 6, name \"theme\": "
      "converting NULL to string is unsupported");

  auto none = GetPortal(t.pool(), "p_missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "failed to parse portal information: sql: no rows in result set");
}

TEST(Portals, ValidityAndUniq) {
  auto& t = TestDb::Get();
  t.MustExec(Row("p_valid", "'t'", "NULL", "NULL"));
  t.MustExec("INSERT INTO portals (uniq, portal) VALUES (0, 'p_zero')");  // 0 takes the next id
  t.MustExec("UPDATE portals SET uniq = 0 WHERE portal = 'p_zero'");
  struct Case {
    const char* portal;
    bool known;
  };
  for (const Case& c :
       {Case{"p_valid", true}, Case{"p_zero", false}, Case{"p_missing", false}, Case{"", false}}) {
    auto known = PortalExists(t.pool(), c.portal);
    // This asserts that the check gave an answer at all; the answer itself, which may be false, is
    // compared on the next line.
    ASSERT_TRUE(known) << c.portal << ": " << known.error().message();
    EXPECT_EQ(*known, c.known) << c.portal;
  }
  // A check the database could not answer is no unknown portal.
  auto tx = t.pool().Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Rollback());
  // The transaction is already over, so its query fails although p_valid exists. What is tested is
  // the result holding an error, not a value of false.
  EXPECT_FALSE(PortalExists(**tx, "p_valid"));

  auto uniq = GetPortalUniq(t.pool(), "p_valid");
  ASSERT_TRUE(uniq);
  EXPECT_GT(*uniq, 0);
  auto empty = GetPortalUniq(t.pool(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "bad portal name");
  auto missing = GetPortalUniq(t.pool(), "p_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to get portal ID: sql: no rows in result set");
}

// Each of the three special characters, percent, underscore and backslash, gets one backslash in
// front.
TEST(Portals, LikeEscaping) { EXPECT_EQ(EscapeLike(R"(a%b_c\d)"), R"(a\%b\_c\\d)"); }

}  // namespace
}  // namespace database
