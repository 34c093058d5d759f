/*
 * Checks the communication type catalogue against a real test database: reading it whole, finding
 * types by source text, and checking a name inside a transaction. AddCom and AddSource insert rows
 * straight through the pool, and the tests compare what the lookups return. Names start with a
 * prefix per test (c1, c2, c3, c4), which keeps one test's rows out of another's exact
 * comparisons.
 */
#include "database/com.h"

#include <gtest/gtest.h>

#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// Inserts a com row and returns its uniq.
int64_t AddCom(const std::string& name, bool smart, bool managed) {
  auto r = TestDb::Get().pool().Exec("INSERT INTO com (com, smart, managed) VALUES (?, ?, ?)",
                                     {name, smart, managed});
  EXPECT_TRUE(r) << r.error().message();
  // A failed insert is reported by the EXPECT above but does not stop the test; the caller then
  // goes on with 0 as the uniq.
  return r ? static_cast<int64_t>(r->last_insert_id) : 0;
}

void AddSource(int64_t com_id, const std::string& source, bool pull) {
  auto r = TestDb::Get().pool().Exec(
      "INSERT INTO read_source (com_id, source, pull_reads) VALUES (?, ?, ?)",
      {com_id, source, pull});
  EXPECT_TRUE(r) << r.error().message();
}

std::string Json(const ComType& c) {
  core::JsonWriter w;
  c.WriteJson(w);
  return w.Take();
}

TEST(Com, CatalogueByName) {
  int64_t ms = AddCom("c1_MultiSpeak", true, true);
  AddSource(ms, "c1-hes", true);
  AddSource(ms, "c1-csv", false);
  AddCom("c1_STS", false, false);
  AddCom("c1_Dup", false, false);
  AddCom("c1_Dup", true, true);  // the later row of a name wins

  auto coms = GetAllComs(TestDb::Get().pool());
  ASSERT_TRUE(coms) << coms.error().message();
  ASSERT_TRUE(coms->contains("c1_MultiSpeak") && coms->contains("c1_STS") &&
              coms->contains("c1_Dup"));
  EXPECT_EQ(
      Json(coms->at("c1_MultiSpeak")),
      R"({"com":"c1_MultiSpeak","smart":true,"managed":true,"source":[{"name":"c1-hes","pull_reads":true},)"
      R"({"name":"c1-csv","pull_reads":false}]})");
  EXPECT_EQ(Json(coms->at("c1_STS")), R"({"com":"c1_STS","smart":false,"managed":false})");
  EXPECT_EQ(Json(coms->at("c1_Dup")), R"({"com":"c1_Dup","smart":true,"managed":true})");
  // The log form repeats the "source" key once per source and leaves out smart and managed, so it
  // is compared as text.
  EXPECT_EQ(coms->at("c1_MultiSpeak").LogObject(),
            R"({"com":"c1_MultiSpeak","source":{"name":"c1-hes","pull reads":true},)"
            R"("source":{"name":"c1-csv","pull reads":false}})");
}

TEST(Com, LookupBySourceTakesTheTextLiterally) {
  int64_t a = AddCom("c2_A", false, true);
  int64_t b = AddCom("c2_B", true, false);
  AddSource(a, "c2 50%_off", false);
  AddSource(b, "c2 50xyoff", true);
  AddSource(b, "c2 50%_off too", false);

  struct Case {
    std::string text;
    std::vector<std::string> want;  // "com/source" per entry
  } cases[] = {
      {"50%_off",
       {"c2_A/c2 50%_off", "c2_B/c2 50%_off too"}},  // a type listed once per matching source
      {"0%_o", {"c2_A/c2 50%_off", "c2_B/c2 50%_off too"}},
      {"50__off", {}},  // "_" is no wildcard
      {"c2 50xy", {"c2_B/c2 50xyoff"}},
      {"no such source", {}},
  };
  // Sorted before comparing because the lookup asks for no order. Each entry must hold exactly one
  // source, even where its type owns several.
  for (const auto& c : cases) {
    auto got = GetComBySource(TestDb::Get().pool(), c.text);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& t : *got) {
      ASSERT_EQ(t.Source.size(), 1u);
      names.push_back(t.Com + "/" + t.Source[0].Name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want) << c.text;
  }
  // The empty text matches every source.
  auto all = GetComBySource(TestDb::Get().pool(), "");
  ASSERT_TRUE(all);
  // A lower bound only, since sources added by other tests match the empty text as well.
  EXPECT_GE(all->size(), 3u);
}

// No com row has the uniq 987654, so the step from source to type finds nothing. While this orphan
// row exists, a lookup with the empty text fails too.
TEST(Com, SourceOfMissingTypeFailsTheLookup) {
  AddSource(987654, "c3 orphan", false);
  auto got = GetComBySource(TestDb::Get().pool(), "c3 orph");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to get meter com type source: sql: no rows in result set");
}

TEST(Com, ValidateNameInTransaction) {
  auto& t = TestDb::Get();
  AddCom("c4_Known", false, false);
  // MySQL would replace a uniq of 0 by the next automatic number; this mode stores the zero
  // itself. The mode belongs to the session, so it is taken out again after the insert.
  t.MustExec(
      "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
      "INSERT INTO com (uniq, com) VALUES (0, 'c4_Zero');"
      "SET SESSION sql_mode = REPLACE(@@sql_mode, 'NO_AUTO_VALUE_ON_ZERO', '')");
  auto tx = t.pool().Begin();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(ValidateComTypeTx(**tx, "c4_Known"));
  EXPECT_FALSE(ValidateComTypeTx(**tx, "c4_Unknown"));
  EXPECT_FALSE(ValidateComTypeTx(**tx, "c4_Zero"));
}

}  // namespace
}  // namespace database
