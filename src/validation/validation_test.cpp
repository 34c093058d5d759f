#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "validation/email.h"
#include "validation/phone.h"

namespace validation {
namespace {

TEST(Email, HtmlStandardRule) {
  struct Case {
    std::string address;
    bool ok;
  };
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
  cfg->Coms.SMS["two"].RegionCode = {"XX", "GB", "US"};  // unknown and non-matching regions first
  cfg->Coms.SMS["none"].RegionCode = {};
  core::Context ctx;
  ctx.config = cfg;

  struct Case {
    std::string portal, number, want, err;
  };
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

}  // namespace
}  // namespace validation
