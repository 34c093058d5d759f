/*
 * Runs ParseFlags over a table of argument lists and compares the outcome, both options and the
 * message with what each row expects.
 */
#include <gtest/gtest.h>

#include "flags.h"

namespace app {
namespace {

TEST(Flags, Table) {
  using O = FlagResult::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string conf;
    bool version;
    // Empty where no complaint is compared, as in the help rows.
    std::string complaint;
  };
  // Covers both dash forms, values after "=" and as a separate argument, the stop at the first
  // non-flag, and the errors.
  const Case cases[] = {
      {{}, O::kRun, "config.toml", false, ""},
      {{"-config", "a.toml"}, O::kRun, "a.toml", false, ""},
      {{"--config=b.toml"}, O::kRun, "b.toml", false, ""},
      {{"--config", "c.toml", "extra", "-bogus"}, O::kRun, "c.toml", false, ""},
      {{"-version"}, O::kRun, "config.toml", true, ""},
      {{"--version=false"}, O::kRun, "config.toml", false, ""},
      {{"-version", "false"}, O::kRun, "config.toml", true, ""},  // "false" is an argument
      {{"-h"}, O::kHelp, "config.toml", false, ""},
      {{"--help"}, O::kHelp, "config.toml", false, ""},
      {{"-bogus"}, O::kError, "config.toml", false, "flag provided but not defined: -bogus"},
      {{"-config"}, O::kError, "config.toml", false, "flag needs an argument: -config"},
      {{"-version=maybe"},
       O::kError,
       "config.toml",
       false,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config=x"}, O::kError, "config.toml", false, "bad flag syntax: ---config=x"},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each row, so no row sees options set by an earlier one.
    Options o;
    auto r = ParseFlags(c.args, "vantu-api", o);
    std::string where = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.outcome, c.outcome) << where;
    // Checked for failing rows too: their options must still be the defaults.
    EXPECT_EQ(o.confFile, c.conf) << where;
    EXPECT_EQ(o.version, c.version) << where;
    if (c.outcome != O::kRun) {
      EXPECT_NE(r.message.find("Usage of vantu-api:"), std::string::npos) << where;
      EXPECT_NE(r.message.find("Run with an alternative file"), std::string::npos) << where;
    }
    if (!c.complaint.empty()) {
      // Searching backwards from position 0 can match only at the start, and the newline makes
      // sure the complaint ends there.
      EXPECT_EQ(r.message.rfind(c.complaint + "\n", 0), 0u) << r.message;
    }
  }
}

}  // namespace
}  // namespace app
