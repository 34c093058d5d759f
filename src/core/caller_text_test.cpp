/*
 * Feeds CallerText error texts with and without a database message and compares what is left. The
 * cut needs the complete head, number, five-character state and "): ", so near misses must come
 * back whole.
 */
#include "core/caller_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Everything before the database's own message, whatever joined them.
TEST(CallerText, CutsTheDatabaseMessage) {
  // In "a terror: Error 1048 ..." the word stays, since only a label after a comma is dropped. A
  // state of four characters, "(4200)", is no head. A message at the very start leaves an empty
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {"failed to add new tariff: Error 1406 (22001): Data too long for column 'tariff' at row 1",
       "failed to add new tariff"},
      {"failed, err: Error 2013 (HY000): Lost connection to server during query", "failed"},
      {"Failed importing into meters table, error: Error 1048 (23000): Column 'x' cannot be null",
       "Failed importing into meters table"},
      {"a terror: Error 1048 (23000): Column 'x' cannot be null", "a terror"},
      {"Failed to fetch list, Error 1205 (HY000): Lock wait timeout exceeded",
       "Failed to fetch list"},
      {"a: b: Error 1062 (23000): Duplicate entry 'x' for key 'k' on line 4", "a: b"},
      {"Error 1064 (42000): You have an error in your SQL syntax", ""},
      {"tariff Error 7 already exists", "tariff Error 7 already exists"},
      {"Error 12 (4200): short state", "Error 12 (4200): short state"},
      {"Error (42000): no number", "Error (42000): no number"},
      {"Error 12 (42000) no colon", "Error 12 (42000) no colon"},
      {"sql: no rows in result set", "sql: no rows in result set"},
      {"", ""},
  };
  // The result is a view into the input, which cases keeps alive.
  for (const auto& [in, want] : cases) EXPECT_EQ(core::CallerText(in), want) << in;
}

}  // namespace
