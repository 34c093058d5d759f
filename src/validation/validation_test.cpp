/*
 * Exercises the e-mail and phone checks through tables of inputs and expected results. The phone
 * tests build their configuration in memory and put it in a context, as a request would carry it.
 * The last test captures the log as well, because the region check takes its wording, level and
 * key from the caller.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "support/log_capture.h"
#include "validation/email.h"
#include "validation/phone.h"

namespace validation {
namespace {

TEST(Email, HtmlStandardRule) {
  struct Case {
    std::string address;
    bool ok;
  };
  // The labels of 63 and 64 letters sit on either side of the length limit. The last entry, an
  // address followed by a newline, shows that the whole text must match and not just a part of it.
  const Case cases[] = {
      {"first.last@example.com", true},
      {"a.@localhost", true},  // dot before the at sign, one-label domain
      {".a..b.@x", true},
      {"user+tag@my-domain.example", true},
      {"!#$%&'*+/=?^_`{|}~-@x.y", true},
      {"x@" + std::string(63, 'a') + ".com", true},
      {"x@" + std::string(64, 'a') + ".com", false},
      {"a b@example.com", false},
      {"a@b@example.com", false},
      {"a@-example.com", false},
      {"a@example-.com", false},
      {"a@example.com.", false},
      {"a@example..com", false},
      {"@example.com", false},
      {"a@", false},
      {"", false},
      {"é@example.com", false},
      {"a@exämple.com", false},
      {"a@example.com\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateEmail(c.address), c.ok) << c.address;
  }
}

TEST(Phone, RegionsOfThePortal) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Coms.SMS["us"].RegionCode = {"US"};
  // A region that fails to parse or does not accept the number must not end the loop, so "US"
  // still gets its turn.
  cfg->Coms.SMS["two"].RegionCode = {"XX", "GB", "US"};  // unknown and non-matching regions first
  cfg->Coms.SMS["none"].RegionCode = {};
  core::Context ctx;
  ctx.config = cfg;

  struct Case {
    std::string portal, number, want, err;
  };
  // The want column holds digits without punctuation, and an empty err marks a case that should
  // succeed. The error texts quote the reduced digits and not the input: "no digits" is reported
  // as an empty pair of quotes.
  const Case cases[] = {
      {"us", "6502530000", "6502530000", ""},
      {"us", "(650) 253-0000", "6502530000", ""},
      {"us", "+1 650 253 0000", "16502530000", ""},
      {"two", "650.253.0000", "6502530000", ""},
      {"us", "123", "", "\"123\" does not appear to be a valid phone number"},
      {"us", "+1 (000) 000-0000", "", "\"10000000000\" does not appear to be a valid phone number"},
      {"us", "no digits", "", "\"\" does not appear to be a valid phone number"},
      {"none", "6502530000", "", "\"6502530000\" does not appear to be a valid phone number"},
      {"missing", "(650) 253-0000", "",
       "\"6502530000\" does not appear to be a valid phone number"},
  };
  for (const auto& c : cases) {
    auto got = ValidatePhoneNum(ctx, c.portal, c.number);
    if (c.err.empty()) {
      // ASSERT ends the test here on failure, so the result is not dereferenced when it holds an
      // error.
      ASSERT_TRUE(got) << c.number << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.number;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // Without a configuration in the context every number fails.
  EXPECT_FALSE(ValidatePhoneNum(core::Context{}, "us", "6502530000"));
}

TEST(Phone, DigitsOnly) {
  struct Case {
    std::string in, want;
  };
  // The "1\xff" and "2\xc3" literals are split because a hex escape takes in every hex digit that
  // follows it, so "\xff2" would be read as one escape. The trailing \xc3 announces a two-byte
  // sequence that never gets its second byte.
  const Case cases[] = {
      {"+1 (650) 253-0000", "16502530000"},
      {"\u0665\u0665\u0660\u0661", "5501"},   // Arabic-Indic
      {"\u06F5\u06F5 \u06F0\u06F1", "5501"},  // extended Arabic-Indic
      {"\uFF10\uFF19-\uFF11", "091"},         // full-width
      {"1\u0967\u0968x3", "1\u0967\u09683"},  // Devanagari kept as written
      {"\U0001D7CE7", "\U0001D7CE7"},         // mathematical digit zero kept
      {"no digits at all", ""},
      {"", ""},
      {"1\xff"
       "2\xc3",
       "12"},                   // bytes that are not UTF-8 dropped
      {"\u00B2\u2155 4", "4"},  // superscript and fraction are no decimal digits
  };
  for (const auto& c : cases) EXPECT_EQ(DigitsOnly(c.in), c.want) << c.in;
}

TEST(Phone, RegionCheckRewritesAndLogsAtTheGivenLevel) {
  clog::Init(true);
  testsupport::LogCapture capture;
  const clog::Logger& log = clog::Process();
  // Each member differs from the defaults of RegionCheckLog, and the wording is matched letter for
  // letter below, so the test would notice a check that ignored the caller's settings.
  const RegionCheckLog gateway{"trying to validate phone numebr for region", clog::Level::kError,
                               "to_num"};
  struct Case {
    std::vector<std::string> regions;
    std::string digits;
    bool want;
  };
  // The capture runs across all of these cases, and the first one must start with "XX", since the
  // first failure line in the log is expected to name that region.
  const Case cases[] = {
      {{"XX", "US"}, "6502530000", true},  // an unknown region first, the next still tried
      {{"GB", "US"}, "6502530000", true},  // not valid for the first, valid for the second
      {{}, "6502530000", false},           // no regions
      {{"US"}, "", false},                 // no digits
      {{"US"}, "\u0966\u0967", false},     // digits of another script only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidForRegions(log, c.digits, c.regions, gateway), c.want) << c.digits;
  }
  const std::string out = capture.Take();
  // The check writes this line only while the debug level is enabled.
  EXPECT_NE(out.find("trying to validate phone numebr for region"), std::string::npos) << out;
  const size_t fail = out.find("failed to parse the provided phone number");
  ASSERT_NE(fail, std::string::npos) << out;
  // Cuts out the log line around the match. With newlines at 20 and 80 it takes 60 characters from
  // 21, which includes the closing newline. With no newline before the match, rfind gives npos,
  // and npos + 1 wraps to 0, the start of the text.
  const std::string line =
      out.substr(out.rfind('\n', fail) + 1, out.find('\n', fail) - out.rfind('\n', fail));
  EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("to_num"), std::string::npos) << line;
  EXPECT_NE(line.find("XX"), std::string::npos) << line;
}

}  // namespace
}  // namespace validation
