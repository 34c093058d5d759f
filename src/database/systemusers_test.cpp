/*
 * Tests the parts of SystemUser that need no database: password digests and secret comparison, the
 * log and JSON forms, and the checks of phone numbers and email. The phone checks take their
 * region from a configuration built in the test.
 */
#include "database/systemusers.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "core/json_writer.h"

namespace database {
namespace {

// The first two expected values are the well-known SHA-1 results for the empty string and "abc",
// in lower-case hex. The SecretEqual cases cover letter case, a trailing space and an empty side.
TEST(SystemUser, EncryptPass) {
  EXPECT_EQ(SystemUser::EncryptPass(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SystemUser::EncryptPass("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(IsPasswordDigest(SystemUser::EncryptPass("anything")));
  EXPECT_FALSE(IsPasswordDigest("plain password"));
  EXPECT_TRUE(SecretEqual("Tok", "Tok"));
  EXPECT_FALSE(SecretEqual("Tok", "tok"));
  EXPECT_FALSE(SecretEqual("Tok", "Tok "));
  EXPECT_FALSE(SecretEqual("", "x"));
}

TEST(SystemUser, LogFormHoldsNoSecrets) {
  SystemUser u;
  u.Portal = "p";
  u.Login = "l";
  // Password and token both contain "secret", so the single search of the JSON form below covers
  // the two of them.
  u.Passwd = "secret-digest";
  u.Token = "secret-token";
  u.Phone1 = "5551234";
  u.Email = "who@example.com";
  u.VendorLimit = currency::Money(150, "USD");
  EXPECT_EQ(
      u.LogObject(),
      R"({"portal":"p","login":"l","name":"","system role":"","sec level":0,"active":false,)"
      R"("edit data":false,"group 1":"","group 2":"","group 3":"","vendor":false,"vendor number":"",)"
      R"("last login":"0001-01-01T00:00:00Z","from IP":"","vendor limit":{"amount":150,"currency":"USD"},)"
      R"("special limit":null})");
  core::JsonWriter w;
  u.WriteJson(w);
  EXPECT_EQ(w.str().find("secret"), std::string::npos) << w.str();
}

TEST(SystemUser, ValidatePhoneAndEmail) {
  auto cfg = std::make_shared<config::Config>();
  // The region is looked up under the user's portal, so the key must equal u.Portal.
  cfg->Coms.SMS["p"].RegionCode = {"US"};
  core::Context ctx;
  ctx.config = cfg;

  SystemUser u;
  u.Portal = "p";
  u.Phone1 = "+1 (650) 253-0000";
  u.Sms1 = "650-253-0000";
  ASSERT_TRUE(u.ValidatePhone(ctx));
  EXPECT_EQ(u.Phone1, "16502530000");
  EXPECT_EQ(u.Phone2, "");
  EXPECT_EQ(u.Sms1, "6502530000");

  u.Phone1 = "(650) 253 0000";
  // Too short to be a number. Phone1 is handled before it and keeps its normalised form when the
  // call fails.
  u.Sms2 = "12";
  auto st = u.ValidatePhone(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to validate sms number: \"12\" does not appear to be a valid phone number");
  EXPECT_EQ(u.Phone1, "6502530000");  // normalised before the failure

  SystemUser bad_phone;
  bad_phone.Portal = "p";
  // The message below quotes "1", not "x1": characters that are not digits are dropped before the
  // number is judged.
  bad_phone.Phone2 = "x1";
  EXPECT_EQ(bad_phone.ValidatePhone(ctx).error().message(),
            "failed to validate phone number: \"1\" does not appear to be a valid phone number");

  SystemUser e;
  EXPECT_TRUE(e.ValidateEmail());
  e.Email = "ok@example.com";
  EXPECT_TRUE(e.ValidateEmail());
  e.Email = "not an address";
  EXPECT_EQ(e.ValidateEmail().error().message(), "\"not an address\" is not a valid email address");
}

}  // namespace
}  // namespace database
