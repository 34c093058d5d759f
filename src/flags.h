// Command-line flags in the usual one- or two-dash form.
#pragma once

#include <string>
#include <vector>

namespace app {

struct Options {
  std::string confFile = "config.toml";
  bool version = false;
};

struct FlagResult {
  enum class Outcome { kRun, kHelp, kError } outcome = Outcome::kRun;
  std::string message;  // complaint and usage text for kHelp and kError (to stderr)
};

// Parses the arguments after the program name; later arguments after the
// first non-flag are ignored.
FlagResult ParseFlags(const std::vector<std::string>& args, const std::string& program,
                      Options& opts);

}  // namespace app
