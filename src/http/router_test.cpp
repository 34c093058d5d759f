/*
 * Checks the router's three outcomes: which pattern or redirect Find picks, where Placement says a
 * request runs, and what Serve writes for a redirect. The handlers are empty, as the tests look
 * only at whether one was found and never at its effect. Each test builds its own router, and the
 * placement test adds routes between its checks, so the order of its steps matters.
 */
#include <gtest/gtest.h>

#include "http/router.h"

namespace http {
namespace {

// The patterns overlap on purpose: a subtree within a subtree, an exact route within both, and "/"
// to catch the rest.
Router TableRouter() {
  Router r;
  for (const char* p :
       {"/meters/", "/meters/ami-control/", "/meters/ami-control/callback", "/vendormgmt/",
        "/vendormgmt/batch-close", "/units/list", "/health-check", "/"}) {
    r.Handle(p, [](Request&, Reply&) {});
  }
  return r;
}

TEST(Router, PatternsAndRedirects) {
  Router r = TableRouter();
  struct Case {
    std::string path, query, pattern, redirect;
  };
  // Pattern and redirect exclude each other: a row with a redirect has an empty pattern.
  // "/units/list/" falls to "/" because an exact pattern does not cover its slash form, and no
  // redirect removes a slash.
  const Case cases[] = {
      {"/meters/get-meter", "", "/meters/", ""},
      {"/meters/ami-control/connect", "", "/meters/ami-control/", ""},
      {"/meters/ami-control/callback", "", "/meters/ami-control/callback", ""},
      {"/meters/ami-control/callback/x", "", "/meters/ami-control/", ""},
      {"/vendormgmt/batch-close", "", "/vendormgmt/batch-close", ""},
      {"/vendormgmt/batch/get", "", "/vendormgmt/", ""},
      {"/units/list", "", "/units/list", ""},
      {"/units/list/", "", "/", ""},
      {"/health-check", "", "/health-check", ""},
      {"/nothing/here", "", "/", ""},
      {"/", "", "/", ""},
      // The slash form of a subtree.
      {"/meters", "", "", "/meters/"},
      {"/meters", "a=1&b=2", "", "/meters/?a=1&b=2"},
      {"/meters/ami-control", "", "", "/meters/ami-control/"},
      // Unclean paths.
      {"//health-check", "", "", "/health-check"},
      {"/meters/./get-meter", "x=1", "", "/meters/get-meter?x=1"},
      {"/meters/../units/list", "", "", "/units/list"},
      {"/meters//reads/", "", "", "/meters/reads/"},
      {"/a/b/..", "", "", "/a"},
      {"//meters", "", "", "/meters/"},  // one redirect, to the slash form
      // The path is escaped in the Location: no header can be smuggled in.
      {"//x\r\nSet-Cookie: a=1", "", "", "/x%0D%0ASet-Cookie:%20a=1"},
      {"//a?b", "q=1", "", "/a%3Fb?q=1"},
  };
  for (const auto& c : cases) {
    auto m = r.Find(c.path, c.query);
    EXPECT_EQ(m.pattern, c.pattern) << c.path;
    EXPECT_EQ(m.redirect, c.redirect) << c.path;
    // A redirect must come without a handler, or Serve would have two answers to choose from.
    EXPECT_EQ(m.handler != nullptr, !c.pattern.empty()) << c.path;
  }
}

TEST(Router, InlineRequestsAreRedirectsUnmatchedPathsAndInlineRoutes) {
  Router r;
  r.Handle(
      "/health-check", [](Request&, Reply&) {}, Runs::kInline);
  r.Handle("/meters/", [](Request&, Reply&) {});
  r.Handle(
      "/meters/ping", [](Request&, Reply&) {}, Runs::kInline);
  // There is no "/" route yet, so "/nothing/here" and "/health-check/x" end in the 404, which
  // counts as inline. "/meters/ping" shows that the longer pattern's mark wins over that of
  // "/meters/", which runs on the pool.
  const std::pair<std::string, bool> cases[] = {
      {"/health-check", true}, {"/meters/get-meter", false}, {"/meters/ping", true},
      {"/meters", true},       {"//health-check", true},     {"/meters/./get-meter", true},
      {"/nothing/here", true}, {"/health-check/x", true},
  };
  for (const auto& [path, want] : cases) {
    // A fresh request each time, since Placement stores the handler it found on it.
    Request req;
    req.path = path;
    EXPECT_EQ(r.Inline(req), want) << path;
  }
  // With a catch-all in place the same path has a handler, and it runs on the pool by default.
  r.Handle("/", [](Request&, Reply&) {});  // a catch-all that may block
  Request other;
  other.path = "/nothing/here";
  EXPECT_FALSE(r.Inline(other));

  // A short read is its exact path only; what lies below it or beside it
  // goes to the pool, an unclean form of it is redirected from memory.
  r.Handle(
      "/meters/get-meter", [](Request&, Reply&) {}, Runs::kShortRead);
  // "/meters/get-meters" shares only its first letters with the short read, so it falls to
  // "/meters/" and the pool.
  const std::pair<std::string, Runs> placed[] = {
      {"/meters/get-meter", Runs::kShortRead}, {"/meters/get-meter/x", Runs::kPool},
      {"/meters/get-meters", Runs::kPool},     {"/meters//get-meter", Runs::kInline},
      {"/meters/ping", Runs::kInline},
  };
  for (const auto& [path, want] : placed) {
    Request req;
    req.path = path;
    EXPECT_EQ(r.Placement(req), want) << path;
    // Inline is true for kInline alone: a short read does not count, although it may run on the
    // I/O thread.
    EXPECT_EQ(r.Inline(req), want == Runs::kInline) << path;
  }
}

// Serve is called without Placement before it, so it has to do the search itself and build the
// redirect with the query.
TEST(Router, RedirectAnswer) {
  Router r = TableRouter();
  Request get;
  get.method = "GET";
  get.path = "/meters";
  get.raw_query = "q=<x>";
  Reply reply;
  r.Serve(get, reply);
  EXPECT_EQ(reply.status, 301);
  // Checked with ASSERT because the next lines index into headers, in the order Serve sets them:
  // Location, then Content-Type.
  ASSERT_EQ(reply.headers.size(), 2u);
  EXPECT_EQ(reply.headers[0].second, "/meters/?q=<x>");
  EXPECT_EQ(reply.headers[1].second, "text/html; charset=utf-8");
  // The same target appears twice in different forms: the query is raw in the header and
  // HTML-escaped in the body.
  EXPECT_EQ(reply.body, "<a href=\"/meters/?q=&lt;x&gt;\">Moved Permanently</a>.\n\n");

  // The copy carries no handler, since Serve does not store one on the request, so this call takes
  // the redirect path as well.
  Request post = get;
  post.method = "POST";
  Reply reply2;
  r.Serve(post, reply2);
  EXPECT_EQ(reply2.status, 301);
  EXPECT_EQ(reply2.headers.size(), 1u);  // Location only
  EXPECT_EQ(reply2.body, "");
}

}  // namespace
}  // namespace http
