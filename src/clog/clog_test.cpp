#include "clog/clog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace clog {
namespace {

// Captures the structured lines written while fn runs.
template <class Fn>
std::string Capture(Fn fn) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  SetOutputFdForTest(fds[1]);
  fn();
  SetOutputFdForTest(2);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// A text cut for a log line ends at a character boundary and says what it left out.
TEST(Clog, AtMostCutsBetweenCharacters) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcdef", 3, "abc ... (3 bytes more)"},
      {"a\xc3\xa9z", 2, "a ... (3 bytes more)"},  // not inside the two bytes of é
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac ... (3 bytes more)"},  // €€
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AtMost(c.text, c.max), c.want) << c.text;
}

// A cut field is escaped from the text's first bytes only: bytes that are
// not UTF-8 take six bytes each, so a field stays about 1.5 KiB at most.
TEST(Clog, CutFieldsAreEscapedAfterTheCut) {
  std::string ffs;
  for (int i = 0; i < 256; ++i) ffs += "\\ufffd";
  struct Case {
    Field field;
    std::string want;
  };
  const Case cases[] = {
      {StrCut("k", "short"), R"("short")"},
      {StrCut("k", std::string(256, 'a')), '"' + std::string(256, 'a') + '"'},
      {StrCut("k", std::string(50000, '\xff')), '"' + ffs + " ... (49744 bytes more)\""},
      {StrCut("k", "\"" + std::string(300, 'b')),
       R"("\")" + std::string(255, 'b') + " ... (45 bytes more)\""},
      {Err(std::string(2000, 'e')), '"' + std::string(1024, 'e') + " ... (976 bytes more)\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field.json, c.want);
}

TEST(Clog, ProductionLinesCarryIdsAndSkipDebug) {
  Init(false);
  auto a = NewLogger("11111111-1111-4111-8111-111111111111");
  auto b = NewLogger("22222222-2222-4222-8222-222222222222", "sess-1");
  std::string out = Capture([&] {
    a->Info("first <line>", {Str("user", "bob"), Int("n", 3)});
    a->Debug("not written");
    b->Error("second", {Err(core::Error("boom"))});
  });
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  std::string first = out.substr(0, nl), second = out.substr(nl + 1);
  EXPECT_EQ(first.rfind(R"({"level":"info","ts":)", 0), 0u) << first;
  EXPECT_NE(first.find(R"("msg":"first \u003cline\u003e","pid":)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("rqID":"11111111-1111-4111-8111-111111111111","user":"bob","n":3})"),
            std::string::npos);
  EXPECT_NE(first.find(R"("caller":"clog/clog_test.cpp:)"), std::string::npos) << first;
  EXPECT_EQ(out.find("not written"), std::string::npos);
  EXPECT_NE(
      second.find(
          R"("rqID":"22222222-2222-4222-8222-222222222222","sessionID":"sess-1","error":"boom"})"),
      std::string::npos)
      << second;
}

// The lines of a capture (each without its line feed).
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(out.substr(pos));  // no line feed: fails the checks below
      break;
    }
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Whatever its fields hold, a line stays within the bound at both presets:
// small fields are kept whole, the large ones are cut to what is left and say
// how much they left out, and a production line is still one JSON object.
TEST(Clog, EveryLineStaysWithinTheBound) {
  Init(false);
  const std::string big_text(200000, 'a');
  const std::string escaped_sixfold(50000, '\xff');  // \ufffd each
  std::string big_list = "[";
  for (int i = 0; i < 20000; ++i)
    big_list += R"({"serial":"S)" + std::to_string(i) + R"(","kwh":1.5},)";
  big_list.back() = ']';
  std::vector<Field> many;
  for (int i = 0; i < 3000; ++i) many.push_back(Str("k" + std::to_string(i), std::string(40, 'x')));
  many.push_back(Str("last", "kept?"));
  struct Case {
    std::string name;
    std::vector<Field> fields;
    std::string kept_whole;  // a field that fits and must be whole
    std::string left_out;    // a note the line must hold
  };
  const Case cases[] = {
      {"one long text",
       {Str("user", "bob"), Str("raw", big_text)},
       R"("user":"bob")",
       " bytes more)"},
      {"bytes escaped six times",
       {Str("raw", escaped_sixfold), Int("n", 7)},
       R"("n":7)",
       " bytes more)"},
      {"a list of records",
       {Raw("reads", big_list), Int("count", 20000)},
       R"("count":20000)",
       " bytes more)"},
      {"two long fields",
       {Str("a", big_text), Raw("b", big_list), Bool("ok", true)},
       R"("ok":true)",
       " bytes more)"},
      {"too many fields", many, R"("k0":")", R"("fields_left_out":)"},
  };
  auto log = NewLogger("44444444-4444-4444-8444-444444444444");
  for (const bool debug : {false, true}) {
    SetDebugForTest(debug);
    for (const Case& c : cases) {
      const std::string out =
          Capture([&] { log->LogLazy(Level::kInfo, "long line", [&] { return c.fields; }); });
      const auto lines = Lines(out);
      ASSERT_EQ(lines.size(), 1u) << c.name;
      const std::string& line = lines[0];
      EXPECT_LT(line.size(), kMaxLine) << c.name << " debug=" << debug;  // with its line feed
      EXPECT_GT(line.size(), kMaxLine / 2) << c.name;  // the room is used, not thrown away
      EXPECT_NE(line.find(c.kept_whole), std::string::npos) << c.name;
      EXPECT_NE(line.find(c.left_out), std::string::npos) << c.name;
      EXPECT_NE(line.find(R"("rqID":"44444444-4444-4444-8444-444444444444")"), std::string::npos);
      const std::string json = debug ? line.substr(line.find("\t{") + 1) : line;
      EXPECT_TRUE(nlohmann::json::accept(json)) << c.name << " debug=" << debug;
    }
  }
  // The one long text keeps its first bytes and says how many it left out.
  SetDebugForTest(false);
  const std::string out = Capture([&] { log->Info("long", {Str("raw", big_text)}); });
  const auto parsed = nlohmann::json::parse(Lines(out).at(0));
  const std::string raw = parsed.at("raw").get<std::string>();
  const size_t kept = raw.find(" ... (");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_EQ(raw, big_text.substr(0, kept) + " ... (" + std::to_string(big_text.size() - kept) +
                     " bytes more)");
}

// DEL reaches the log as \u007f, as the other control bytes do, at both
// presets and in the plain process log, which is bounded too.
TEST(Clog, DelIsEscapedAndPlainLinesAreBounded) {
  Init(false);
  auto log = NewLogger("55555555-5555-4555-8555-555555555555");
  for (const bool debug : {false, true}) {
    SetDebugForTest(debug);
    const std::string out = Capture([&] {
      log->Info("login", {Str("login",
                              "a\x7f"
                              "b"),
                          Raw("body", "{\"x\":\"\x7f\"}")});
      Printf(
          "plain a\x7f"
          "b");
      Printf(std::string(100000, '\x7f'));
    });
    EXPECT_EQ(out.find('\x7f'), std::string::npos) << debug;
    EXPECT_NE(out.find(R"("login":"a\u007fb")"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find(R"("body":{"x":"\u007f"})"), std::string::npos);
    EXPECT_NE(out.find(R"(plain a\u007fb)"), std::string::npos);
    const auto lines = Lines(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_LT(lines[2].size(), kMaxLine);
    EXPECT_NE(lines[2].find(" bytes more)"), std::string::npos);
  }
  SetDebugForTest(false);
}

TEST(Clog, SamplingKeepsFirstHundredThenEveryHundredth) {
  Init(false);
  std::string out = Capture([] {
    for (int i = 0; i < 350; ++i) Process().Info("same message");
  });
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // 100 at once, then the 200th and 300th (unless the second turned over, which only adds lines).
  EXPECT_GE(lines, 102u);

  // Fatal lines, the last ones before the process ends, are never sampled away.
  out = Capture([] {
    for (int i = 0; i < 150; ++i) Process().Fatal("same fatal message");
  });
  lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 150u);
  EXPECT_EQ(out.rfind(R"({"level":"fatal","ts":)", 0), 0u) << out.substr(0, 200);
}

TEST(Clog, TaskContextsGetTheirOwnIds) {
  core::Context base;
  auto t1 = NewTaskContext(base), t2 = NewTaskContext(base);
  EXPECT_EQ(t1.rq_id.size(), 36u);
  EXPECT_NE(t1.rq_id, t2.rq_id);
  EXPECT_NE(t1.logger, nullptr);
}

}  // namespace
}  // namespace clog
