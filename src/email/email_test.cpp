#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "email/email.h"
#include "email/encode.h"
#include "support/mime_check.h"
#include "support/smtp_standin.h"

namespace email {
namespace {

// A sender set up for the loopback SMTP stand-in, logging in as "mailer".
config::EmailConfig StandinConfig(const testsupport::SmtpStandin& server,
                                  const std::string& password = "pw") {
  config::EmailConfig cfg;
  cfg.Server = "127.0.0.1";
  cfg.Port = server.port();
  cfg.FromAddr = "noreply@vantu.test";
  cfg.Username = "mailer";
  cfg.Password = password;
  return cfg;
}

// Plain 7-bit texts with short lines go as they are, with the date and id.
TEST(EmailMessage, PlainTextAsItIs) {
  config::EmailConfig cfg;
  cfg.FromAddr = "billing@utility.test";
  cfg.MailFrom = "Utility Billing";
  const Stamp stamp{core::TimePoint(std::chrono::seconds(1796761181)), "<id-1@utility.test>"};
  EXPECT_EQ(MessageText(cfg, "ab@cd.ef", "Your bill", "Dear customer,\n.\nBye", stamp),
            "To: ab@cd.ef\r\nFrom: Utility Billing <billing@utility.test>\r\n"
            "Subject: Your bill\r\nDate: Tue, 08 Dec 2026 20:19:41 +0000\r\n"
            "Message-ID: <id-1@utility.test>\r\n\r\nDear customer,\n.\nBye\r\n");
  const std::pair<std::string, std::string> ids[] = {
      {"billing@utility.test", "@utility.test>"},
      {"billing@Mail-1.utility.test", "@Mail-1.utility.test>"},
      {"billing", "@localhost>"},
      {"billing@[10.0.0.1]", "@localhost>"},
      {"billing@", "@localhost>"},
      {"billing@" + std::string(250, 'a') + ".com", "@localhost>"},  // no host name: 254
  };
  for (const auto& [from, tail] : ids) {
    cfg.FromAddr = from;
    const Stamp a = NewStamp(cfg);
    EXPECT_TRUE(a.id.starts_with("<") && a.id.ends_with(tail)) << a.id;
    EXPECT_EQ(a.date, std::chrono::floor<std::chrono::seconds>(a.date));
    EXPECT_NE(NewStamp(cfg).id, a.id);
  }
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
      // Letters whose last byte is 0x85, the byte of NEL.
      {"\xD1\x85", ""},      // Cyrillic х
      {"\xC4\x85", ""},      // Polish ą
      {"\xE2\x9C\x85", ""},  // ✅
      {"\xE5\x85\xB8", ""},  // 典
      {"\xC5\x85", ""},      // Ņ
      {"\xE2\x80\xA8\xD1\x85", "line breaks"},
      {"a\x85"
       "b",
       ""},  // a lone byte 0x85 is no character, so no NEL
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
  auto st = SendEmail(cfg, "x@y.zz\r\nRCPT TO:<z@y.zz>", "s", "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: A line must not contain CR or LF");
  cfg.FromAddr = "a@b.cd\n";
  st = SendEmail(cfg, "x@y.zz", "s", "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: A line must not contain CR or LF");
  // A stored subject that no header may carry.
  cfg.FromAddr = "a@b.cd";
  st = SendEmail(cfg, "x@y.zz",
                 "s\xE2\x80\xA8"
                 "Bcc: z@y.zz",
                 "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: a header must not contain line breaks");
  st = SendEmail(cfg, "x@y.zz", std::string("s\0", 2), "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: a header must not contain control characters");
  // A stored message id is a header value too.
  st = SendEmail(cfg, "x@y.zz", "s", "b", {NewStamp(cfg).date, "<a@b.cd>\r\nBcc: z@y.zz"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: a header must not contain line breaks");
}

// Every message as the server receives it, read back by a mail parser of its
// own: short lines, 7-bit whatever the server offers, the required
// header lines, and subject, display name and body as given.
TEST(EmailSend, MessagesReadBackAsSent) {
  const std::string long_ascii(3000, 'x');
  std::string long_umlauts;
  for (int i = 0; i < 1500; ++i) long_umlauts += "\xC3\xBC";  // ü, 3000 bytes
  std::string long_subject;
  for (int i = 0; i < 150; ++i) long_subject += "Invoice ";  // 1200 bytes
  std::string emoji_subject;
  for (int i = 0; i < 30; ++i) emoji_subject += "\xE2\x9C\x85\xF0\x9F\x94\x8C ";  // ✅🔌
  struct Case {
    std::string name, subject, body;
  };
  const Case cases[] = {
      {"Vantu Billing", "Your bill", "Dear customer,\n.dot line\r\nBye"},
      {"Vantu Billing",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "Gr\xC3\xBC\xC3\x9F"
       "e,\n\xD1\x85 \xC4\x85 \xE2\x9C\x85 \xE5\x85\xB8 \xC5\x85\n.last"},
      {"Smith, John", "Plain", "Plain"},
      {"Billing \"Dept\" \\ <Main>; (Town)", "Plain", "Plain"},
      {"\xD0\x92\xD0\xB0\xD0\xBD\xD1\x82\xD1\x83 "
       "\xD0\xAD\xD0\xBB\xD0\xB5\xD0\xBA\xD1\x82\xD1\x80\xD0"
       "\xBE, \xD0\x9E\xD0\x9E\xD0\x9E \xC2\xAB\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C\xC2\xBB \xD0\xB8 "
       "\xD0\x9A\xD0\xBE\xD0\xBC\xD0\xBF\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x8F",
       "Plain", "Plain"},  // a Cyrillic name of several encoded words, with a comma
      {"Vantu Billing", long_subject, "b"},
      {"Vantu Billing", emoji_subject, "b"},
      {"Vantu Billing", "=?UTF-8?Q?not_encoded?=", "b"},
      {"Vantu Billing", "s", "first\n" + long_ascii + "\nlast"},
      {"Vantu Billing", "s", long_umlauts},
      {"Vantu Billing", "s",
       "trailing blank \nand tab\t\n=3D stays =\n.dot \xC3\xA9\n\r\n\rlone CR" +
           std::string("\0nul", 4)},
  };
  std::vector<std::pair<std::string, testsupport::MessageWant>> sent;
  std::vector<std::string> labels;
  for (const bool eight_bit : {true, false}) {
    testsupport::SmtpStandin server({.offer_8bitmime = eight_bit});
    config::EmailConfig cfg = StandinConfig(server);
    for (const auto& c : cases) {
      cfg.MailFrom = c.name;
      labels.push_back(c.name + " / " + c.subject.substr(0, 40) + " / " + c.body.substr(0, 40) +
                       (eight_bit ? " (8BITMIME)" : ""));
      ASSERT_TRUE(SendEmail(cfg, "ab@cd.ef", c.subject, c.body, NewStamp(cfg))) << labels.back();
      const auto messages = server.Messages();
      ASSERT_FALSE(messages.empty());
      sent.push_back({messages.back(),
                      {.from_name = c.name,
                       .from_addr = cfg.FromAddr,
                       .to = "ab@cd.ef",
                       .subject = c.subject,
                       .body = c.body,
                       .seven_bit = true}});
    }
  }
  const auto faults = testsupport::MessageFaults(sent);
  ASSERT_EQ(faults.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(faults[i], "") << labels[i] << "\n" << sent[i].first.substr(0, 2000);
  }
}

TEST(EmailMessage, QuotedPrintableLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b", "a b\r\n"},
      {"a b\n", "a b\r\n"},
      {"a\r\n\r\n", "a\r\n\r\n"},
      {"a \nb\t", "a=20\r\nb=09\r\n"},
      {"x=y\r\n\xC3\xA9", "x=3Dy\r\n=C3=A9\r\n"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\naaaaa\r\n"},
      // An escape is never cut by a soft break.
      {std::string(74, 'a') + "\xC3\xA9", std::string(74, 'a') + "=\r\n=C3=A9\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(QuotedPrintable(in), out) << in;
}

// The server waits for a command after each refusal: the session ends with
// QUIT, and nothing after the refused step is sent.
TEST(EmailSend, QuitAfterARefusal) {
  // The stand-in's options as flags: GCC 12 at -O2 takes the std::string of
  // Options in a table like this one for uninitialised when it destroys it.
  struct Case {
    bool refuse_login;
    bool offer_auth;
    std::string to;
    std::string last;  // the session's end
  };
  const std::string credentials = Base64(std::string("\0mailer\0secret-pw", 17));
  const Case cases[] = {
      {true, true, "ab@cd.ef", "AUTH PLAIN " + credentials + "\r\nQUIT\r\n"},
      {false, true, "refused@cd.ef", "RCPT TO:<refused@cd.ef>\r\nQUIT\r\n"},
      {false, false, "ab@cd.ef", "EHLO mail.vantu.test\r\nQUIT\r\n"},
  };
  for (const auto& c : cases) {
    testsupport::SmtpStandin server({.offer_auth = c.offer_auth, .refuse_login = c.refuse_login});
    server.Refuse("refused@cd.ef");
    config::EmailConfig cfg = StandinConfig(server, "secret-pw");
    const auto st = SendEmail(cfg, c.to, "s", "b", NewStamp(cfg), {.ehlo_name = "mail.vantu.test"});
    ASSERT_FALSE(st) << c.to;
    EXPECT_EQ(st.error().message().find(credentials), std::string::npos);
    ASSERT_TRUE(server.WaitSessions(1, 5000));
    const std::string session = server.Sessions().front();
    EXPECT_TRUE(session.ends_with(c.last)) << session;
    EXPECT_EQ(session.find("DATA"), std::string::npos) << session;
    if (c.refuse_login) {
      EXPECT_EQ(session.find("MAIL"), std::string::npos) << session;
    }
  }
}

// The greeting names this host (the setting, else the machine's fully
// qualified name or its address literal, never "localhost"); MAIL FROM
// carries SMTPUTF8 only for a non-ASCII address and BODY=8BITMIME only for
// the 8-bit message that comes with it, whatever the server offers.
TEST(EmailSend, GreetingAndMailParameters) {
  const std::string machine = EhloName("127.0.0.1");
  EXPECT_NE(machine, "localhost");
  EXPECT_TRUE(machine == "[127.0.0.1]" ||
              (machine.find('.') != std::string::npos && !machine.starts_with('[')))
      << machine;
  const std::string umlaut_to = "j\xC3\xB6rg@cd.ef";  // jörg
  struct Case {
    const char* setting;
    std::string to;
    const char* body;
    bool offer_8bitmime;
    bool offer_smtputf8;
    std::string want_ehlo;
    const char* want_params;  // nullptr: refused before MAIL
  };
  const Case cases[] = {
      {"mail.vantu.test", "ab@cd.ef", "b", true, true, "mail.vantu.test", ""},
      {"", "ab@cd.ef", "b", true, true, machine, ""},
      {"[192.0.2.7]", "ab@cd.ef", "b", true, true, "[192.0.2.7]", ""},
      {"[IPv6:2001:db8::7]", "ab@cd.ef", "b", true, true, "[IPv6:2001:db8::7]", ""},
      // A non-ASCII body goes in quoted-printable: 7-bit, no parameter.
      {"mail.vantu.test", "ab@cd.ef",
       "Gr\xC3\xBC\xC3\x9F"
       "e\n",
       true, true, "mail.vantu.test", ""},
      {"mail.vantu.test", umlaut_to, "b", true, true, "mail.vantu.test", " BODY=8BITMIME SMTPUTF8"},
      {"mail.vantu.test", umlaut_to, "b", false, true, "mail.vantu.test", " SMTPUTF8"},
      {"mail.vantu.test", umlaut_to, "b", true, false, "mail.vantu.test", nullptr},
  };
  for (const auto& c : cases) {
    testsupport::SmtpStandin server(
        {.offer_8bitmime = c.offer_8bitmime, .offer_smtputf8 = c.offer_smtputf8});
    config::EmailConfig cfg = StandinConfig(server);
    const std::string label = std::string(c.setting) + " / " + c.to + " / " + c.body;
    const auto st = SendEmail(cfg, c.to, "s", c.body, NewStamp(cfg), {.ehlo_name = c.setting});
    ASSERT_TRUE(server.WaitSessions(1, 5000)) << label;
    const auto envelopes = server.Envelopes();
    ASSERT_EQ(envelopes.size(), 1u) << label;
    EXPECT_EQ(envelopes[0].ehlo, c.want_ehlo) << label;
    if (c.want_params == nullptr) {
      ASSERT_FALSE(st) << label;
      EXPECT_FALSE(Temporary(st.error())) << label;
      EXPECT_EQ(server.Sessions()[0].find("MAIL"), std::string::npos) << label;
      continue;
    }
    ASSERT_TRUE(st) << label << ": " << st.error().message();
    EXPECT_EQ(envelopes[0].mail_params, c.want_params) << label;
  }
}

// The delivered body, its transfer encoding undone and its line ends as LF,
// is the queued text: a final line end is not doubled, blank lines at the
// end stay, and a text without a final line end gets the one that ends every
// message's last line.
TEST(EmailSend, BodyReadsBackAsQueued) {
  const char* const bodies[] = {
      "one\ntwo\nthree\n",
      "one\r\ntwo\r\nthree\r\n",
      "one\ntwo\nthree",
      "one\n\n",
      "\n",
      "\n\n\n",
      ".\n",
      "ends in a blank \n",
      "x\r",
      "Gr\xC3\xBC\xC3\x9F"
      "e\n",
      "Gr\xC3\xBC\xC3\x9F"
      "e\r\n\r\n",
      "Gr\xC3\xBC\xC3\x9F"
      "e",
      "caf\xC3\xA9 \n=\n",
  };
  testsupport::SmtpStandin server;
  config::EmailConfig cfg = StandinConfig(server);
  cfg.MailFrom = "Vantu Billing";
  std::vector<std::pair<std::string, testsupport::MessageWant>> sent;
  for (const char* body : bodies) {
    ASSERT_TRUE(SendEmail(cfg, "ab@cd.ef", "s", body, NewStamp(cfg))) << body;
    const auto messages = server.Messages();
    ASSERT_EQ(messages.size(), sent.size() + 1);
    sent.push_back({messages.back(),
                    {.from_name = cfg.MailFrom,
                     .from_addr = cfg.FromAddr,
                     .to = "ab@cd.ef",
                     .subject = "s",
                     .body = body,
                     .seven_bit = true}});
  }
  const auto faults = testsupport::MessageFaults(sent);
  ASSERT_EQ(faults.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(faults[i], "") << bodies[i] << "\n" << sent[i].first;
  }
}

// A 4xx refusal and a server that cannot be reached are worth a later
// attempt; a 5xx refusal and an address that cannot go are not.
TEST(EmailSend, TemporaryOrNot) {
  testsupport::SmtpStandin server;
  server.Script("grey@cd.ef", {"451 4.7.1 greylisted, try again later"});
  server.Refuse("gone@cd.ef");
  config::EmailConfig cfg = StandinConfig(server);
  auto st = SendEmail(cfg, "grey@cd.ef", "s", "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Temporary(st.error())) << st.error().message();
  EXPECT_TRUE(
      SendEmail(cfg, "grey@cd.ef", "s", "b", NewStamp(cfg)));  // the script's next reply is 250
  st = SendEmail(cfg, "gone@cd.ef", "s", "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_FALSE(Temporary(st.error())) << st.error().message();
  st = SendEmail(cfg, "a@cd.ef\r\n", "s", "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_FALSE(Temporary(st.error()));
  cfg.Port = 1;  // nothing listens
  st = SendEmail(cfg, "ab@cd.ef", "s", "b", NewStamp(cfg));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Temporary(st.error())) << st.error().message();
}

TEST(EmailSend, RetrySpacing) {
  config::EmailConfig cfg;
  const std::pair<int64_t, int64_t> by_default[] = {
      {1, 60}, {2, 300}, {3, 900}, {4, 3600}, {9, 3600}};
  for (const auto& [failed, seconds] : by_default) {
    EXPECT_EQ(RetrySpacing(cfg, failed).count(), seconds) << failed;
  }
  cfg.RetrySpacing = {2, 0};
  EXPECT_EQ(RetrySpacing(cfg, 1).count(), 2);
  EXPECT_EQ(RetrySpacing(cfg, 2).count(), 0);
  EXPECT_EQ(RetrySpacing(cfg, 7).count(), 0);
}

}  // namespace
}  // namespace email
