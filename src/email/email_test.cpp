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
      // A lone CR ends a line too.
      {"x\ry\r\n", "x\r\ny\r\n.\r\n"},
      {"x\r.y\r\r\n.", "x\r\n..y\r\n\r\n..\r\n.\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DotStuff(in), out) << in;
}

TEST(EmailMessage, HeaderFaults) {
  const std::pair<std::string, std::string> cases[] = {
      {"Your bill\tfor May", ""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC", ""},  // été, an em dash, the euro sign
      {"a\rb", "line breaks"},
      {"a\nb", "line breaks"},
      {"a\vb", "line breaks"},
      {"a\fb", "line breaks"},
      {"a\xC2\x85"
       "b",
       "line breaks"},  // NEL
      {"a\xE2\x80\xA8"
       "b",
       "line breaks"},  // U+2028
      {"a\xE2\x80\xA9"
       "b",
       "line breaks"},  // U+2029
      {std::string("a\0b", 3), "control characters"},
      {"a\x1B[31mb", "control characters"},
      {"a\x7F", "control characters"},
      {"a\xC2\x9B"
       "b",
       "control characters"},  // CSI
      {std::string("\0\n", 2), "line breaks"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HeaderFault(in), want) << in;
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
  // A stored subject that no header may carry.
  cfg.FromAddr = "a@b.cd";
  st = SendEmail(cfg, "x@y.zz",
                 "s\xE2\x80\xA8"
                 "Bcc: z@y.zz",
                 "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: a header must not contain line breaks");
  st = SendEmail(cfg, "x@y.zz", std::string("s\0", 2), "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: a header must not contain control characters");
}

}  // namespace
}  // namespace email
