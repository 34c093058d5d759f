#include "clog/clog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// A large text written piece by piece reads as the same line as the text
// given whole: pieces never split a UTF-8 sequence, invalid bytes are
// replaced alike, and the line stays one line.
TEST(Clog, LargeTextLineEqualsTheWholeLine) {
  Init(false);
  std::string text(65535, 'a');  // a two-byte letter across the first piece's end
  text += "\xc3\xa9\xff<\"\n";
  for (int i = 0; i < 40000; ++i) text += "\xe2\x82\xac";
  text += "\xe2\x82";  // cut short at the very end
  char path[] = "/tmp/clog_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto log = NewLogger("33333333-3333-4333-8333-333333333333");
  SetOutputFdForTest(fd);
  log->LogText(Level::kInfo, "raw text", "raw", text);
  log->Info("raw text", {Str("raw", text)});
  SetOutputFdForTest(2);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string streamed = out.substr(0, nl), whole = out.substr(nl + 1);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole.back(), '\n');
  // The time and the caller's line differ; the message and fields do not.
  const auto from_msg = [](const std::string& line) { return line.substr(line.find(",\"msg\":")); };
  EXPECT_EQ(from_msg(streamed) + "\n", from_msg(whole));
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
