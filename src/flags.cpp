/*
 * Turns the argument list into Options, left to right, and reports whether to run, show help or
 * complain. Options are written as each flag is read, so flags accepted before a help request or
 * an error keep their effect, and a repeated flag takes its last value.
 */
#include "flags.h"

namespace app {
namespace {

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tRun with an alternative file (default \"config.toml\")\n"
         "  -version\n"
         "    \tDisplay version and build info and quit\n";
}

// Leaves out untouched when the spelling is not listed; mixed forms such as "tRUE" are refused.
bool ParseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagResult ParseFlags(const std::vector<std::string>& args, const std::string& program,
                      Options& opts) {
  FlagResult res;
  auto fail = [&](const std::string& complaint) {
    res.outcome = FlagResult::Outcome::kError;
    res.message = complaint + "\n" + Usage(program);
    return res;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and also ends the parsing.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag: the rest is ignored
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-config=a=b" gives the value "a=b", and "-config=" gives an
    // empty one that still counts as present.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      res.outcome = FlagResult::Outcome::kHelp;
      res.message = Usage(program);
      return res;
    }
    if (name == "version") {
      bool v = true;
      if (has_value && !ParseBool(value, v)) {
        return fail("invalid boolean value \"" + value + "\" for -version: parse error");
      }
      opts.version = v;
    } else if (name == "config") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        // Takes the next argument whatever it looks like: "-config -version" sets the file name to
        // "-version".
        value = args[++i];
      }
      opts.confFile = value;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return res;
}

}  // namespace app
