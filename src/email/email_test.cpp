#include <gtest/gtest.h>

#include "email/email.h"

namespace email {
namespace {

TEST(EmailMessage, HeaderLinesAndBody) {
  config::EmailConfig cfg;
  cfg.FromAddr = "billing@utility.test";
  cfg.MailFrom = "Utility Billing";
  EXPECT_EQ(MessageText(cfg, "ab@cd.ef", "Your bill", "Dear customer,\n.\nBye"),
            "To: ab@cd.ef\r\nFrom: Utility Billing <billing@utility.test>\r\n"
            "Subject: Your bill\r\n\r\nDear customer,\n.\nBye\r\n");
}

TEST(EmailMessage, DotStuffing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ".\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\n", "a\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {".a\n.\r\n..\n", "..a\r\n..\r\n...\r\n.\r\n"},
      {"a.b\n\n.", "a.b\r\n\r\n..\r\n.\r\n"},
      {"x\r", "x\r\n.\r\n"},
      {"x\ry\r\n", "x\ry\r\n.\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DotStuff(in), out) << in;
}

TEST(EmailSend, LineBreaksInTheEnvelopeFailBeforeAnyConnection) {
  config::EmailConfig cfg;
  cfg.Server = "127.0.0.1";
  cfg.Port = 1;  // nothing listens: a connection attempt would fail otherwise
  cfg.FromAddr = "a@b.cd";
  auto st = SendEmail(cfg, "x@y.zz\r\nRCPT TO:<z@y.zz>", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: A line must not contain CR or LF");
  cfg.FromAddr = "a@b.cd\n";
  st = SendEmail(cfg, "x@y.zz", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: A line must not contain CR or LF");
}

}  // namespace
}  // namespace email
