#include "database/schema_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace database {
namespace {

using testsupport::TestDb;

// The test database records every file of schema/ as scripts/schema.sh does
// (its name and the SHA-256 of its content): the steps the build wrote agree
// with it. A step whose content differs from the recorded one is named and
// the check passes; a step the record lacks fails at once, without waiting.
TEST(SchemaStepsDb, ChangedStepsAreNamedAndMissingOnesRefused) {
  auto& db = TestDb::Get();
  const auto shipped = ShippedSchemaSteps();
  ASSERT_GE(shipped.size(), 2u);
  const std::string other(64, '0');
  std::vector<ShippedStep> mended(shipped.begin(), shipped.end());
  mended.front().sha256 = other;
  mended.back().sha256 = other;
  std::vector<ShippedStep> later(shipped.begin(), shipped.end());
  later.push_back({"999_later.sql", other});
  struct Case {
    const char* name;
    std::vector<ShippedStep> steps;
    std::vector<std::string> changed;
    std::string error;  // the start of the failure's text, when it fails
  };
  const Case cases[] = {
      {"as applied", {shipped.begin(), shipped.end()}, {}, ""},
      {"two steps mended since",
       mended,
       {std::string(shipped.front().name), std::string(shipped.back().name)},
       ""},
      {"a step not applied",
       later,
       {},
       "the database lacks schema steps of this release: 999_later.sql; apply schema/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int waits = 0;
    StartWait wait;
    wait.on_wait = [&waits](const core::Error&) { ++waits; };
    auto checked = AwaitSchemaSteps(db.pool(), c.steps, wait);
    EXPECT_EQ(waits, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(*checked, c.changed);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message().rfind(c.error, 0), 0u) << checked.error().message();
    }
  }
}

}  // namespace
}  // namespace database
