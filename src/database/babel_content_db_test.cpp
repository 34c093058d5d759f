/*
 * Checks the phrase book and the message templates against a test database. The babel test walks
 * one phrase through a fixed series of steps, comparing both the returned text and the stored row;
 * the steps build on each other's counters and cannot be reordered. The content test inserts its
 * templates once and then looks up each case on its own.
 */
#include <gtest/gtest.h>

#include "database/babel.h"
#include "database/content.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

struct BabelRow {
  std::string display;
  int64_t counter = 0;
  size_t count = 0;
};

// Reads the row directly, bypassing BabelTrans, so that looking does not raise the counter. The
// count exposes duplicate rows; a NULL display reads as empty.
BabelRow ReadBabel(std::string_view english, std::string_view lang) {
  BabelRow out;
  auto rows = TestDb::Get().pool().Query(
      "SELECT display, counter FROM babel WHERE english = ? AND lang = ?", {english, lang});
  EXPECT_TRUE(rows);
  if (!rows) return out;
  out.count = rows->size();
  if (!rows->empty()) {
    EXPECT_TRUE(rows->front().Scan(db::OrZero(out.display), out.counter));
  }
  return out;
}

TEST(Babel, FillsItselfAndCounts) {
  auto& t = TestDb::Get();
  // The phrase is pasted into SQL literals below, so it must not contain a single quote.
  const std::string phrase = "Account wallet balance adjusted";
  // Each step: optional SQL run first, the language asked, the text shown,
  // then the row's display, counter and the number of rows for the phrase.
  struct Step {
    std::string sql, lang, shown, display;
    int64_t counter;
  };
  // French counts 1, 2, 3 across the translation, since changing the display leaves the counter
  // alone. Spanish starts its own row at 1. The Portuguese row exists with a NULL display, so it
  // is shown as empty rather than replaced by the phrase, and its counter goes from 7 to 8.
  const Step steps[] = {
      {"", "fr", phrase, phrase, 1},
      {"", "fr", phrase, phrase, 2},
      {"UPDATE babel SET display = 'Solde du portefeuille ajusté' WHERE lang = 'fr' AND english = "
       "'" +
           phrase + "'",
       "fr", "Solde du portefeuille ajusté", "Solde du portefeuille ajusté", 3},
      {"", "es", phrase, phrase, 1},
      {"INSERT INTO babel (lang, english, display, counter) VALUES ('pt', '" + phrase +
           "', NULL, 7)",
       "pt", "", "", 8},
  };
  for (const auto& s : steps) {
    if (!s.sql.empty()) t.MustExec(s.sql);
    auto shown = BabelTrans(t.pool(), phrase, s.lang);
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, s.shown) << s.lang;
    auto row = ReadBabel(phrase, s.lang);
    // Repeated lookups must reuse the row; a second insert for the same language would show here
    // as 2.
    EXPECT_EQ(row.count, 1u) << s.lang;
    EXPECT_EQ(row.display, s.display) << s.lang;
    EXPECT_EQ(row.counter, s.counter) << s.lang;
  }
}

TEST(Content, NewestTemplateOfPortalOrStarWins) {
  auto& t = TestDb::Get();
  // Rows in insertion order: the later one has the higher uniq.
  t.MustExec(
      "INSERT INTO content (portal, contentid, lang, content, comments) VALUES "
      "('ct_a', 'own_only', 'en', 'own text', 'c1'),"
      "('ct_a', 'star_newer', 'en', 'own old', 'c2'),"
      "('*', 'star_newer', 'en', 'star new', 'c3'),"
      "('*', 'own_newer', 'en', 'star old', 'c4'),"
      "('ct_a', 'own_newer', 'en', 'own new', 'c5'),"
      "('*', 'star_only', 'en', 'star text', 'c6'),"
      "('ct_b', 'other_portal', 'en', 'b text', 'c7'),"
      "('ct_a', 'no_lang', 'en', 'english only', 'c8')");
  // A non-empty error means the lookup must fail with exactly that message; content and comments
  // are then not compared.
  struct Case {
    std::string id, lang, content, comments, error;
  };
  const std::string no_template =
      "failed to parse message template information: sql: no rows in result set";
  // With star_newer the "*" row was inserted later and beats the portal's own; own_newer is the
  // reverse, so age decides and not the portal. A template of ct_b is not found for ct_a, and
  // asking for French does not fall back to the English text.
  const Case cases[] = {
      {"own_only", "en", "own text", "c1", ""},    {"star_newer", "en", "star new", "c3", ""},
      {"own_newer", "en", "own new", "c5", ""},    {"star_only", "en", "star text", "c6", ""},
      {"other_portal", "en", "", "", no_template}, {"no_lang", "fr", "", "", no_template},
  };
  for (const auto& c : cases) {
    auto got = FetchMessageTemplate(t.pool(), "ct_a", c.id, c.lang);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.id << ": " << got.error().message();
    EXPECT_EQ(got->Portal, "ct_a") << c.id;  // the asked portal, also for a "*" row
    EXPECT_EQ(got->ContentID, c.id);
    EXPECT_EQ(got->Lang, c.lang);
    EXPECT_EQ(got->Content, c.content) << c.id;
    EXPECT_EQ(got->Comments, c.comments) << c.id;
  }
}

}  // namespace
}  // namespace database
