/*
 * Checks how TOML text becomes a Config and what the helpers derive from one: a data source
 * string, logic flags, meter thresholds, log texts and the idle-transaction bound. Texts that must
 * parse mostly go through MustParse and are compared field by field, while failures are checked by
 * their error text, which fixes the wording of those messages. The ReadConfig tests use real files
 * in a directory that SetUp makes and TearDown removes. The example test needs VANTU_SOURCE_DIR in
 * the environment. No Config is shared between tests, so their order does not matter.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "core/context.h"

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A failed parse is recorded as a test failure with the parser's message, and the caller goes on
// with a default Config. A broken text therefore shows first as this failure and then as wrong
// fields, or as an exception where the test calls at() on a map that stayed empty.
Config MustParse(std::string_view text) {
  auto cfg = ParseConfig(text);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
  return cfg ? *cfg : Config{};
}

// One text sets keys at the top level, in a plain table, in a table of named entries and in such a
// table one level deeper. Some keys are left out on purpose, to show that their fields stay at the
// zero value.
TEST(ParseConfig, FillsEveryLevel) {
  const Config cfg = MustParse(R"(
port = ":9000"
Debug = true
logic = ["a", "b"]
max_meter_per_customer = -3
[SSL]
cert = "c.pem"
[database.master]
driver = "MySQL"
port = 3306
time_zone = "Africa/Johannesburg"
[data_retention]
mq_expire_freq = 90
[coms]
send_sms = true
[coms.email.p1]
port = 32767
retry_count = 4
[coms.sms.p1]
region_code = ["ZA", "NA"]
sms_retry_window = -128
APIID = "id"
[ami_config.p1]
read_max_perc = 150
[sts_config.p2]
gen_fake_tokens = true
[portals.P1]
trans_adj_arrears_coa = 42
)");
  EXPECT_EQ(cfg.Port, ":9000");
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.Logic, (std::vector<std::string>{"a", "b"}));
  // A negative number is accepted here: this key has no lower bound, unlike the zero-or-more
  // settings tested further down.
  EXPECT_EQ(cfg.MaxMeterPerCustomer, -3);
  EXPECT_EQ(cfg.SSL.Cert, "c.pem");
  // The table is present but the key is not, so the field is empty and no error is raised.
  EXPECT_EQ(cfg.SSL.Key, "");
  // Fatal on failure, because the at() calls below would throw on a missing entry.
  ASSERT_EQ(cfg.Database.count("master"), 1u);
  EXPECT_EQ(cfg.Database.at("master").Driver, "MySQL");
  EXPECT_EQ(cfg.Database.at("master").Port, 3306);
  EXPECT_EQ(cfg.Database.at("master").TimeZone, "Africa/Johannesburg");
  EXPECT_EQ(cfg.DataRetention.MQExpireFreq, 90);
  EXPECT_EQ(cfg.DataRetention.MQPurgeFreq, 0);
  EXPECT_TRUE(cfg.Coms.SendSMS);
  EXPECT_FALSE(cfg.Coms.SendEmail);
  EXPECT_EQ(cfg.Coms.Email.at("p1").Port, 32767);
  EXPECT_EQ(cfg.Coms.Email.at("p1").RetryCount, 4);
  EXPECT_EQ(cfg.Coms.SMS.at("p1").RegionCode, (std::vector<std::string>{"ZA", "NA"}));
  // -128 is the lowest value an 8-bit integer holds; -129 is among the rejected texts below.
  EXPECT_EQ(cfg.Coms.SMS.at("p1").SMSRetryWindow, -128);
  EXPECT_EQ(cfg.Coms.SMS.at("p1").APIID, "id");
  // The percentage is kept as written, above 100 too; GetReadMaxPerc does the conversion later.
  EXPECT_EQ(cfg.AmiConfig.at("p1").ReadMaxPerc, 150);
  EXPECT_TRUE(cfg.StsConfig.at("p2").GenFakeTokens);
  // Table names are portal names, taken as written.
  EXPECT_EQ(cfg.Portals.count("p1"), 0u);
  EXPECT_EQ(cfg.Portals.at("P1").TransADJArrearsCOA, 42);
}

// Spellings are equal once case and underscores are dropped: FORCE__PORTAL and _forcePortal_ both
// come down to forceportal. This holds for the fixed keys only; the names of entries in a table
// such as portals keep their case.
TEST(ParseConfig, KeysMatchWithoutCaseOrUnderscores) {
  for (const char* text : {"Force_Portal = \"x\"", "forceportal = \"x\"", "force_portal = \"x\"",
                           "FORCE__PORTAL = \"x\"", "_forcePortal_ = \"x\""}) {
    EXPECT_EQ(MustParse(text).ForcePortal, "x") << text;
  }
  // The fixed parts of a section name, Coms and SMS, are matched as loosely as the keys inside it.
  EXPECT_EQ(MustParse("[Coms.SMS.p]\nSMS_Retry_Window = 5").Coms.SMS.at("p").SMSRetryWindow, 5);
  EXPECT_EQ(
      MustParse("[AMI_CONFIG.p]\nreadusagethreshold = 7").AmiConfig.at("p").ReadUsageThreshold, 7);
}

// An empty text is a valid configuration, not an error, so code that uses a Config has to cope
// with zero values in its fields.
TEST(ParseConfig, EmptyTextGivesZeroValues) {
  const Config cfg = MustParse("");
  EXPECT_EQ(cfg.Port, "");
  EXPECT_TRUE(cfg.Database.empty());
  EXPECT_TRUE(cfg.Logic.empty());
  EXPECT_EQ(cfg.DataRetention.MQPurgeFreq, 0);
}

// Each text must fail as kInvalid with a message that names the key, its section where it has one,
// and what was expected against what was found. Array elements are counted from 0, so the 1 in
// ["a", 1] is element 1.
TEST(ParseConfig, RejectsBadTexts) {
  struct Case {
    const char* text;
    // A part that the message must contain. For the syntax errors and the ehlo_name text it is
    // only the beginning of the complaint.
    const char* error;
  };
  // Several numbers sit at an edge. 4294967321 is 2^32 + 25, so a range check made after narrowing
  // to 32 bits would see port 25 and accept it. 65536 is one above the highest port, and 128 and
  // -129 lie one outside the 8-bit range.
  const Case cases[] = {
      {"foo = 1", R"(unknown key "foo")"},
      {"[database.master]\nhost = \"h\"\nfoo = 1",
       R"(unknown key "foo" in section "database.master")"},
      {"[coms.email.p1]\nsend_method = \"x\"",
       R"(unknown key "send_method" in section "coms.email.p1")"},
      {"[coms.sms]\nfoo = 1", R"(key "foo" in section "coms.sms": expected table, found integer)"},
      {"port = 8080", R"(key "port": expected string, found integer)"},
      {"debug = \"true\"", R"(key "debug": expected boolean, found string)"},
      {"slam = 1.0", R"(key "slam": expected integer, found float)"},
      {"slam = \"1\"", R"(key "slam": expected integer, found string)"},
      {"fifo_prefix = 1979-05-27", R"(key "fifo_prefix": expected string, found date)"},
      {"logic = \"a\"", R"(key "logic": expected array of strings, found string)"},
      {"logic = [\"a\", 1]", R"(key "logic": element 1: expected string, found integer)"},
      {"ssl = \"x\"", R"(key "ssl": expected table, found string)"},
      {"[database]\nmaster = 1",
       R"(key "master" in section "database": expected table, found integer)"},
      {"[coms.email.p1]\nport = \"25\"",
       R"(key "port" in section "coms.email.p1": expected integer, found string)"},
      {"[coms.email.p1]\nport = 0",
       R"(key "port" in section "coms.email.p1": 0 is no port (1 to 65535))"},
      {"[coms.email.p1]\nport = -25",
       R"(key "port" in section "coms.email.p1": -25 is no port (1 to 65535))"},
      {"[coms.email.p1]\nport = 65536",
       R"(key "port" in section "coms.email.p1": 65536 is no port (1 to 65535))"},
      {"[coms.email.p1]\nport = 4294967321",
       R"(key "port" in section "coms.email.p1": 4294967321 is no port (1 to 65535))"},
      {"[coms.email.p1]\nretry_spacing = [60, -1]",
       R"(key "retry_spacing" in section "coms.email.p1": element 1: expected seconds (0 or more), found -1)"},
      {"[coms.email.p1]\nretry_spacing = [\"1m\"]",
       R"(key "retry_spacing" in section "coms.email.p1": element 0: expected seconds (0 or more), found string)"},
      {"[coms.email.p1]\nretry_spacing = 60",
       R"(key "retry_spacing" in section "coms.email.p1": expected array of integers, found integer)"},
      {"small_body_limit = -1",
       R"(key "small_body_limit": expected bytes (0 or more, 0: the default), found -1)"},
      {"request_body_budget = -1048576",
       R"(key "request_body_budget": expected bytes (0 or more, 0: the default), found -1048576)"},
      {"max_heavy_requests = -2",
       R"(key "max_heavy_requests": expected requests (0 or more, 0: the default), found -2)"},
      {"lease_seconds = -300",
       R"(key "lease_seconds": expected seconds (0 or more, 0: the default), found -300)"},
      {"small_body_limit = \"64k\"", R"(key "small_body_limit": expected integer, found string)"},
      {"[coms]\nehlo_name = \"localhost\\r\\nMAIL FROM:<x@y.zz>\"",
       R"(key "ehlo_name" in section "coms": "localhost)"},
      {"[coms.sms.p1]\nsms_retry_window = 128",
       R"(key "sms_retry_window" in section "coms.sms.p1": 128 out of range for 8-bit integer)"},
      {"[coms.sms.p1]\nsms_retry_window = -129",
       R"(key "sms_retry_window" in section "coms.sms.p1": -129 out of range for 8-bit integer)"},
      {"[coms.sms.p1]\nregion_code = [\"ZA\", [\"NA\"]]",
       R"(key "region_code" in section "coms.sms.p1": element 1: expected string, found array)"},
      {"port = ", "toml: line 1"},
      {"a = 1\n[x\n", "toml: line 2"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.text);
    // Stops the whole test at the first text that is wrongly accepted, since there is no error to
    // look at then; the remaining cases are not run.
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.error)) << c.text;
    EXPECT_TRUE(cfg.error().Is(core::ErrorKind::kInvalid)) << c.text;
  }
  // The unknown-key text is the whole message.
  EXPECT_EQ(ParseConfig("[database.master]\nfoo = 1").error().message(),
            R"(unknown key "foo" in section "database.master")");
}

// The sizes and counts whose 0 is their default take 0 and more, each into
// its own field.
TEST(ParseConfig, ZeroOrMoreSettings) {
  // The four values differ, so a number stored in a neighbour's field would be noticed. The first
  // shows that an explicit 0 is allowed, and it reads the same as a key left out.
  const Config cfg = MustParse(
      "small_body_limit = 0\nrequest_body_budget = 1048576\nmax_heavy_requests = 3\n"
      "lease_seconds = 20");
  EXPECT_EQ(cfg.SmallBodyLimit, 0);
  EXPECT_EQ(cfg.RequestBodyBudget, 1048576);
  EXPECT_EQ(cfg.MaxHeavyRequests, 3);
  EXPECT_EQ(cfg.LeaseSeconds, 20);
}

// A portal's SMTP port is any TCP port (above 32767 too); the host's EHLO
// name is a domain name or an address literal.
TEST(ParseConfig, SmtpPortsAndEhloNames) {
  // 32767 and 32768 lie on both sides of the signed 16-bit limit, and 1 and 65535 are the ends of
  // the valid range.
  for (const int64_t port : {1, 25, 587, 32767, 32768, 36509, 65535}) {
    const Config cfg = MustParse("[coms.email.p1]\nport = " + std::to_string(port));
    EXPECT_EQ(cfg.Coms.Email.at("p1").Port, port);
  }
  // Each name is paired with whether it is accepted. An empty name passes. Labels may not be
  // empty, which rules out a double or a trailing dot, nor begin or end with a hyphen. An IPv6
  // literal needs its IPv6: tag inside the brackets, while an IPv4 one stands alone.
  const std::pair<const char*, bool> names[] = {
      {"", true},
      {"mail.vantu.test", true},
      {"vm", true},
      {"mx-1.Example.COM", true},
      {"[192.0.2.1]", true},
      {"[IPv6:2001:db8::1]", true},
      {"mail..vantu.test", false},
      {"-mail.vantu.test", false},
      {"mail-.vantu.test", false},
      {"mail.vantu.test.", false},
      {"mail vantu", false},
      {"[]", false},
      {"[2001:db8::1]", false},
      {"[192.0.2.1", false},
      {"m\u00e4il.vantu.test", false},
  };
  for (const auto& [name, ok] : names) {
    // The name goes into a quoted TOML string without escaping, so a new case holding a quote or a
    // backslash would have to be escaped first, or it would fail as TOML and not as a name.
    auto cfg = ParseConfig(std::string("[coms]\nehlo_name = \"") + name + "\"");
    EXPECT_EQ(cfg.has_value(), ok) << name;
    if (cfg) {
      EXPECT_EQ(cfg->Coms.EhloName, name);
    } else {
      // The whole message is compared, which proves that the name check refused the text and not
      // the TOML parser before it.
      EXPECT_EQ(cfg.error().message(), std::string(R"(key "ehlo_name" in section "coms": ")") +
                                           name + "\" is no domain name or address literal");
    }
  }
  // The list keeps its written order, and 0 is a valid spacing between larger ones.
  EXPECT_EQ(
      MustParse("[coms.email.p1]\nretry_spacing = [2, 0, 3600]").Coms.Email.at("p1").RetrySpacing,
      (std::vector<int64_t>{2, 0, 3600}));
}

// Gives each test a directory of its own to write config files into.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of this binary apart, and the test name keeps the tests
    // of one run apart.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory with all that a test put there, subdirectories included.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the path is handed to ReadConfig.
    std::ofstream(path) << text;
    return path;
  }

  // Set by SetUp, so it is usable in test bodies but not in a constructor of the fixture.
  std::filesystem::path dir_;
};

TEST_F(ReadConfigTest, ReadsAFile) {
  auto cfg = ReadConfig(Write("good.toml", "port = \":1\"\n[database.master]\nport = 1\n"));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Port, ":1");
  EXPECT_EQ(cfg->Database.at("master").Port, 1);
}

// Opening, reading and parsing each put their own prefix before the cause. The texts are compared
// letter for letter, so a change of wording in ReadConfig has to be made here too.
TEST_F(ReadConfigTest, FailureMessagesNameTheStep) {
  const std::string missing = (dir_ / "missing.toml").string();
  EXPECT_EQ(ReadConfig(missing).error().message(),
            "error reading config file: open " + missing + ": no such file or directory");

  // A directory can be opened for reading on Linux and fails only at the first read, which makes
  // it a simple way to reach the read step.
  const std::string subdir = (dir_ / "sub").string();
  std::filesystem::create_directories(subdir);
  EXPECT_EQ(ReadConfig(subdir).error().message(),
            "error reading conifg file: read " + subdir + ": is a directory");

  // The parser's own message follows the prefix unchanged, here an unknown key at the top level
  // with no section named.
  EXPECT_EQ(ReadConfig(Write("bad.toml", "nope = 1\n")).error().message(),
            "error parsing config file: unknown key \"nope\"");
  EXPECT_THAT(ReadConfig(Write("syntax.toml", "port = ")).error().message(),
              HasSubstr("error parsing config file: toml: line 1"));
}

// Keeps the example file in step with the parser: a key renamed or removed in the code but left in
// the file fails here as unknown.
TEST(ExampleConfig, ParsesAndIsUsable) {
  const char* src = std::getenv("VANTU_SOURCE_DIR");
  // Fatal, because building a std::string from a null pointer below would be undefined.
  ASSERT_NE(src, nullptr) << "VANTU_SOURCE_DIR not set";
  auto cfg = ReadConfig(std::string(src) + "/config.example.toml");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Port, "127.0.0.1:8080");
  // The password is empty, so nothing stands between the colon and the at sign.
  EXPECT_EQ(GenerateDSN(*cfg, "master"), "root:@tcp(127.0.0.1:33306)/vantu?parseTime=true&loc=UTC");
  EXPECT_FALSE(cfg->SystemUserToken.empty());
  // Its token is published with the source: a service given it does not start.
  auto secrets = CheckSecrets(*cfg);
  // Parsing alone does not judge the secrets: the same Config loads without error and is refused
  // only by this separate check.
  ASSERT_FALSE(secrets.has_value());
  EXPECT_THAT(secrets.error().message(), HasSubstr("system_user_token"));
  EXPECT_FALSE(cfg->UserInitialPassword.empty());
  // The demo portal needs an entry under the same name in each of the maps checked from here on.
  EXPECT_TRUE(cfg->Portals.contains("demo"));
  EXPECT_TRUE(cfg->AmiConfig.contains("demo"));
  EXPECT_TRUE(cfg->Coms.Email.contains("demo"));
  EXPECT_TRUE(cfg->Coms.SMS.contains("demo"));
  EXPECT_TRUE(cfg->StsConfig.contains("demo"));
}

// The driver name is matched without regard to case, and the user and password go in as they are,
// so p@ss:w stays unescaped.
TEST(GenerateDSN, BuildsTheDataSource) {
  struct Case {
    DatabaseConfig db;
    const char* dsn;
  };
  // A socket path with port 0 or below gives the unix form without a port. A driver other than
  // MySQL leaves out everything before the question mark. Only the time zone is escaped for a
  // query: a space becomes +, a plus %2B and a slash %2F, while ~ - _ and . stay.
  const Case cases[] = {
      {{.Name = "vantu",
        .Host = "db.local",
        .User = "u",
        .Passwd = "p@ss:w",
        .Port = 3306,
        .Driver = "mysql",
        .TimeZone = "UTC"},
       "u:p@ss:w@tcp(db.local:3306)/vantu?parseTime=true&loc=UTC"},
      {{.Name = "vantu",
        .Host = "/run/mysqld/mysqld.sock",
        .User = "u",
        .Passwd = "p",
        .Port = 0,
        .Driver = "MySQL",
        .TimeZone = "Africa/Johannesburg"},
       "u:p@unix(/run/mysqld/mysqld.sock)/vantu?parseTime=true&loc=Africa%2FJohannesburg"},
      {{.Name = "n", .Host = "/s", .User = "u", .Passwd = "p", .Port = -5, .Driver = "MYSQL"},
       "u:p@unix(/s)/n?parseTime=true&loc="},
      {{.Name = "n",
        .Host = "h",
        .User = "u",
        .Passwd = "p",
        .Port = 3306,
        .Driver = "postgres",
        .TimeZone = "Europe/Paris"},
       "?parseTime=true&loc=Europe%2FParis"},
      {{.Port = 3306, .Driver = "mysql", .TimeZone = "A b+c~d-e_f.g&h=i%"},
       ":@tcp(:3306)/?parseTime=true&loc=A+b%2Bc~d-e_f.g%26h%3Di%25"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Database["master"] = c.db;
    EXPECT_EQ(GenerateDSN(cfg, "master"), c.dsn);
  }
  // A database name that is not configured gives no error: the result has the parameters only, as
  // for an unknown driver, with an empty time zone.
  EXPECT_EQ(GenerateDSN(Config{}, "master"), "?parseTime=true&loc=");
}

TEST(InLogicArray, TopLevelFlagsHoldForEveryPortal) {
  const Config cfg = MustParse(R"(
logic = ["global"]
[portals.p1]
logic = ["estimate-kwh-value"]
[portals.p2]
lang = "en"
)");
  EXPECT_TRUE(InLogicArray(cfg, "p1", "global"));
  // A portal with no section of its own still has the top-level flags.
  EXPECT_TRUE(InLogicArray(cfg, "unknown", "global"));
  EXPECT_TRUE(InLogicArray(cfg, "p1", "estimate-kwh-value"));
  // A flag listed under p1 stays with p1, even though p2 is configured as well.
  EXPECT_FALSE(InLogicArray(cfg, "p2", "estimate-kwh-value"));
  EXPECT_FALSE(InLogicArray(cfg, "unknown", "estimate-kwh-value"));
  // Flags are compared exactly, unlike the keys of the file.
  EXPECT_FALSE(InLogicArray(cfg, "p1", "Estimate-kwh-value"));
  // An empty flag name matches nothing.
  EXPECT_FALSE(InLogicArray(cfg, "p1", ""));
}

TEST(ThresholdGetters, ConvertUnits) {
  struct Case {
    int64_t perc;
    double want;
  };
  // The percentage becomes a whole factor, the fraction cut off and not rounded: 150 / 100 gives
  // 1, 250 / 100 gives 2 and 99 / 100 gives 0.
  for (const Case& c :
       {Case{150, 1.0}, Case{250, 2.0}, Case{99, 0.0}, Case{100, 1.0}, Case{0, 0.0}}) {
    Config cfg;
    cfg.AmiConfig["p"].ReadMaxPerc = c.perc;
    EXPECT_EQ(GetReadMaxPerc(cfg, "p"), c.want) << c.perc;
  }
  Config cfg;
  cfg.AmiConfig["p"] = AMIConfig{.ReadUsageThreshold = 50, .ReadMaxPerc = 300, .ReadMaxUsage = 7};
  // The two usage settings are multiplied by 1000: 50 becomes 50000 and, below, 7 becomes 7000.
  EXPECT_EQ(GetReadUsageThresHold(cfg, "p"), 50000.0);
  EXPECT_EQ(GetReadMaxUsage(cfg, "p"), 7000.0);
  EXPECT_EQ(GetReadMaxPerc(cfg, "p"), 3.0);
  // A portal without an entry gives 0 from all three getters, the same as an entry whose fields
  // were never set.
  EXPECT_EQ(GetReadUsageThresHold(cfg, "other"), 0.0);
  EXPECT_EQ(GetReadMaxPerc(cfg, "other"), 0.0);
  EXPECT_EQ(GetReadMaxUsage(cfg, "other"), 0.0);
}

// Each withheld value contains the word SECRET, so a leak can be found by one search. The complete
// texts are compared too, so a field newly added to the log output has to be added here.
TEST(LogObject, LeavesSecretsOut) {
  const EmailConfig email{.FromAddr = "a@b.c",
                          .MailFrom = "Demo",
                          .Server = "smtp",
                          .Port = 587,
                          .Username = "me",
                          .Password = "EMAILSECRET",
                          .RetryCount = 3};
  const std::string e = LogObject(email);
  EXPECT_EQ(e, R"({"from email address":"a@b.c","mail from":"Demo","server":"smtp","port":587,)"
               R"("username":"me","email server retry count":3})");

  // The SMS port carries a marker as well: it is withheld together with the password and the API
  // id.
  const SMSConfig sms{.SendMethod = "twilio",
                      .User = "u",
                      .Passwd = "SMSSECRET",
                      .APIID = "APISECRET",
                      .From = "Demo",
                      .URL = "https://x",
                      .Port = "PORTSECRET",
                      .RegionCode = {"ZA", "NA"},
                      .TwilioDebug = true,
                      .SMSRetryWindow = 30};
  const std::string s = LogObject(sms);
  // The region codes are spread over numbered keys, counted from 0, in place of a JSON array.
  EXPECT_EQ(
      s,
      R"({"send method":"twilio","user":"u","from":"Demo","url":"https://x","twilio debug":true,)"
      R"("region code 0":"ZA","region code 1":"NA","sms retry window":30})");
  // The first word finds leaked values, the two in lower case find leaked key names.
  for (const char* secret : {"SECRET", "passw", "api"}) {
    EXPECT_THAT(e, Not(HasSubstr(secret)));
    EXPECT_THAT(s, Not(HasSubstr(secret)));
  }
}

// A context without a config still gives a usable reference, to an empty Config, so callers need
// no null check.
TEST(FromContext, GivesTheContextConfigOrAnEmptyOne) {
  core::Context ctx;
  EXPECT_EQ(FromContext(ctx).Port, "");
  EXPECT_TRUE(FromContext(ctx).Database.empty());
  auto cfg = std::make_shared<Config>();
  cfg->Port = ":1";
  ctx.config = cfg;
  // Comparing addresses shows that the context's own object is returned and not a copy. The
  // reference is therefore good only as long as something keeps that object alive.
  EXPECT_EQ(&FromContext(ctx), cfg.get());
}

// The idle-transaction bound against the lease and the lock-wait budget of a
// unit of work: a quarter of the lease, within 5 and 60 seconds and within
// half the budget, so that a unit waiting on a row of a frozen holder gets it
// before it gives up, whatever the lease.
TEST(IdleTransactionLength, StaysWellWithinTheLockWaitBudgetForEveryLease) {
  using std::chrono::seconds;
  const seconds kDefaultBudget(8 * 7);  // 8 runs of a unit, each waiting 7 s for a row
  struct Case {
    int64_t lease;  // lease_seconds (0: the default, 300)
    seconds budget;
    seconds want;
  };
  // For a lease of 300 s a quarter is 75 s, cut to 60 s and then to 28 s, half of the 56 s budget.
  // For 100 s the quarter, 25 s, is already below 28 s and stays. With a budget of 8 s the half
  // would be 4 s, but the 5 s floor has the last word.
  const Case cases[] = {
      {0, kDefaultBudget, seconds(28)},     // was 60 s, past the budget of 56 s
      {300, kDefaultBudget, seconds(28)},   //
      {3600, kDefaultBudget, seconds(28)},  //
      {224, kDefaultBudget, seconds(28)},   // a quarter of it would be the whole budget
      {112, kDefaultBudget, seconds(28)},   //
      {100, kDefaultBudget, seconds(25)},   // a quarter of the lease
      {20, kDefaultBudget, seconds(5)},     //
      {2, kDefaultBudget, seconds(5)},      // never under 5 s
      {300, seconds(8), seconds(5)},        // a lock wait of 1 s (tests): 5 s all the same
      {300, seconds(0), seconds(5)},        // no lock waits at all
      {300, seconds(3600), seconds(60)},    // a long lock wait: 60 s at most
      {100, seconds(3600), seconds(25)},    //
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.LeaseSeconds = c.lease;
    EXPECT_EQ(IdleTransactionLength(cfg, c.budget), c.want)
        << "lease " << c.lease << " s, budget " << c.budget.count() << " s";
  }
  // Every lease, at the default budget and down to the shortest that the
  // 5-s floor keeps.
  for (const seconds budget : {kDefaultBudget, seconds(10), seconds(60)}) {
    // Goes second by second up to 1000, where the limits take over from each other, and then in
    // strides of 997 to reach long leases without a hundred thousand steps.
    for (int64_t lease = 0; lease <= 100'000; lease += lease < 1000 ? 1 : 997) {
      Config cfg;
      cfg.LeaseSeconds = lease;
      const seconds idle = IdleTransactionLength(cfg, budget);
      // 10 s is the smallest budget for which this can hold, as the floor of 5 s is exactly half
      // of it.
      EXPECT_LE(idle * 2, budget) << "lease " << lease << " s";
      // The floor is needed for leases under 20 s, whose quarter is below 5 s. A lease of 0 is
      // measured by the default length that LeaseLength gives.
      EXPECT_LE(idle, std::max(seconds(5), LeaseLength(cfg) / 4)) << "lease " << lease << " s";
    }
  }
}

}  // namespace
}  // namespace config
