/*
 * Exercises outbound::Do, CheckURL and SplitURL against scripted HTTP servers on the local
 * machine. A test starts a FakeHttpServer, scripts an answer per path, sends a request through Do,
 * then checks the Result and often what the server recorded. Failure tests compare error texts,
 * since those texts must name the address but leave out its query. The redirect test also replaces
 * the trusted certificates through TrustForTests, a setting outside the test's own objects, and
 * puts the system's store back once its https cases are done.
 */
#include "outbound/http_client.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace outbound {
namespace {

using testsupport::FakeHttpServer;

TEST(OutboundHttp, StatusLineHeadersAndBody) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  // Scripts are keyed by path alone: the request below goes to "/a?k=v" and still gets this
  // answer, while the recorded target keeps the query.
  srv.Script("/a", {"404 Not Found", "gone", "text/plain"});
  srv.Script("/b", {"299 Odd Reason Here", "{}"});
  struct Case {
    std::string path;
    int status;
    std::string text, body;
  };
  // The second case has a status with no standard meaning and a reason of several words, so it
  // shows that status_text is taken from the status line, spaces included, and not looked up from
  // the number.
  const Case cases[] = {
      {"/a?k=v", 404, "404 Not Found", "gone"},
      {"/b", 299, "299 Odd Reason Here", "{}"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = srv.URL() + c.path;
    req.headers = {{"X-One", "1"}};
    auto res = Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->status_text, c.text);
    EXPECT_EQ(res->body, c.body);
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/a?k=v");
  EXPECT_EQ(reqs[0].Header("X-One"), "1");
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));  // libcurl's default is dropped
  EXPECT_FALSE(reqs[0].HasHeader("User-Agent"));
}

TEST(OutboundHttp, FailuresNameTheAddressWithoutItsQuery) {
  FakeHttpServer silent;
  ASSERT_TRUE(silent.Start());
  testsupport::ScriptedAnswer never;
  // A silent answer leaves the time limit as the way for the request to end, so Do has to fail by
  // total_timeout, here after 300 ms.
  never.silent = true;
  silent.Script("/slow", never);
  Request req;
  req.url = silent.URL() + "/slow?apiKey=secret";
  req.total_timeout = std::chrono::milliseconds(300);  // the service uses 60 s
  auto res = Do(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::ErrorKind::kUnavailable));
  const std::string text = res.error().message();
  // rfind with position 0 is a test for a prefix: the method and the address without its query are
  // fixed, while the cause after the colon is left open because its wording belongs to the
  // transport.
  EXPECT_EQ(text.rfind("Get \"" + silent.URL() + "/slow\": ", 0), 0u) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // The request object is reused with a new address. The scheme is refused by name, so no server
  // is needed, and the text still drops "?user=secret".
  req.url = "ftp://127.0.0.1/x?user=secret";
  res = Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // The space in the host makes the address unparsable. Even then the error must not repeat the
  // query, so the query has to be cut without relying on a successful parse.
  auto bad = CheckURL("http://exa mple.com/x?key=secret");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(core::ErrorKind::kInvalid));
  EXPECT_EQ(bad.error().message().find("secret"), std::string::npos);
}

TEST(OutboundHttp, SplitURL) {
  // The port stays in the origin and the trailing slash stays in the path, while "#frag" appears
  // in none of the three parts.
  auto p = SplitURL("https://h.example:8443/v1/PhoneNumbers/?a=1#frag");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->origin, "https://h.example:8443");
  EXPECT_EQ(p->path, "/v1/PhoneNumbers/");
  EXPECT_EQ(p->query, "a=1");
  // An address without a path gives an empty path, not "/", so callers that join or compare paths
  // must expect "".
  auto bare = SplitURL("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(SplitURL("no-scheme/path"));
}

}  // namespace
}  // namespace outbound

namespace outbound {
namespace {

// An https exchange never continues in the clear: a redirect to http is
// refused before anything reaches the plain side. A redirect that would turn
// a POST into a GET without its body (301, 302, 303) is refused too; 307 and
// 308 within the scheme send the same request again.
TEST(OutboundHttp, RedirectsKeepTheSchemeAndTheRequest) {
  FakeHttpServer tls, plain, gone;
  ASSERT_TRUE(tls.Start(true));
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(gone.Start(true));
  // Starting and then stopping a server yields an address on which nothing listens any more. The
  // address is read before Stop, and the server uses TLS so that the redirect to it passes the
  // scheme rule and fails only on connecting.
  const std::string gone_url = gone.URL() + "/x?key=secret";
  gone.Stop();
  TrustForTests(tls.CertificatePEM());
  plain.Script("/x", {"200 OK", "plain"});
  tls.Script("/ok", {"200 OK", "secure"});
  struct Case {
    std::string status_line, location, method;
    std::string error;  // empty: followed to tls's /ok with the same method and body
  };
  // Expected texts are put together from pieces: from ends before the bracket and as_get begins
  // with the closing one, so from + "(302" + as_get reads "... a redirect (302) that would send
  // the request again as GET without its body".
  const std::string from = "\"" + tls.URL() + "/r\": refused to follow a redirect ";
  const std::string as_get = ") that would send the request again as GET without its body";
  // The 302 case from a POST to plain http breaks both rules and expects the text about the lost
  // body, so that rule is reported ahead of the change of scheme. The last case is an allowed
  // redirect whose target is down: its error names the first address, not the target with its
  // query.
  const Case cases[] = {
      {"307 Temporary Redirect", plain.URL() + "/x", "POST",
       "Post " + from + "(307) from https to http"},
      {"302 Found", plain.URL() + "/x", "POST", "Post " + from + "(302" + as_get},
      {"301 Moved Permanently", plain.URL() + "/x?key=secret", "GET",
       "Get " + from + "(301) from https to http"},
      {"308 Permanent Redirect", "ftp://127.0.0.1/x", "POST",
       "Post " + from + "(308) from https to ftp"},
      {"301 Moved Permanently", tls.URL() + "/ok", "POST", "Post " + from + "(301" + as_get},
      {"302 Found", tls.URL() + "/ok?key=secret", "POST", "Post " + from + "(302" + as_get},
      {"303 See Other", "/ok", "POST", "Post " + from + "(303" + as_get},
      {"303 See Other", tls.URL() + "/ok", "GET", ""},
      {"307 Temporary Redirect", tls.URL() + "/ok", "POST", ""},
      {"308 Permanent Redirect", "/ok", "POST", ""},
      {"307 Temporary Redirect", gone_url, "POST",
       "Post \"" + tls.URL() + "/r\": after a redirect: Couldn't connect to server"},
  };
  const std::string body = R"({"to":"device-token"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.status_line + " " + c.location);
    // Requests are cleared for each case so that the counts below cover one exchange: two when the
    // redirect is followed within tls, one when it is not.
    tls.ClearRequests();
    testsupport::ScriptedAnswer moved{c.status_line, "moved"};
    moved.location = c.location;
    tls.Script("/r", moved);
    Request req;
    req.method = c.method;
    req.url = tls.URL() + "/r";
    if (c.method == "POST") req.body = body;
    auto res = Do(req);
    // The record is taken before the branch because both outcomes check it: a refusal must also
    // prove that no second request was sent.
    auto reqs = tls.Requests();
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "secure");
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].path, "/ok");
      EXPECT_EQ(reqs[1].method, c.method);
      // For 307 and 308 this proves that the POST body was sent again unchanged; for the GET case
      // both bodies are empty.
      EXPECT_EQ(reqs[1].body, reqs[0].body);
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().Is(core::ErrorKind::kUnavailable));
      EXPECT_EQ(res.error().message(), c.error);
      ASSERT_EQ(reqs.size(), 1u);  // nothing reached the redirect's target
    }
  }
  TrustForTests("");
  // This covers all the cases above at once and has to stand before the http exchange below, which
  // does reach plain.
  EXPECT_TRUE(plain.Requests().empty());
  // Within http, redirects are followed as before.
  testsupport::ScriptedAnswer moved{"302 Found", ""};
  moved.location = "/x";
  plain.Script("/r", moved);
  Request req;
  // The request keeps its default method GET, so a 302 loses no body and is followed to "/x".
  req.url = plain.URL() + "/r";
  auto res = Do(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "plain");
}

// An answer is kept up to the cap and no further: a longer one fails the
// request as soon as it passes the cap, whether its length was announced or
// it just keeps coming (the stand-in streams four times the cap, unannounced).
TEST(OutboundHttp, AnswerBodyIsCapped) {
  FakeHttpServer srv;
  ASSERT_TRUE(srv.Start());
  // The two sizes pin the boundary: exactly 4194304 bytes are accepted, and one byte more fails.
  srv.Script("/at-cap", {"200 OK", std::string(kMaxAnswerBody, 'a')});
  srv.Script("/over", {"200 OK", std::string(kMaxAnswerBody + 1, 'b')});
  testsupport::ScriptedAnswer stream{"200 OK", std::string(64 << 10, 'c')};
  // The chunk is 65536 bytes, so repeat is 4 * 4194304 / 65536 = 256 chunks, far enough past the
  // cap to show that the limit also works without an announced length.
  stream.repeat = 4 * kMaxAnswerBody / stream.body.size();
  srv.Script("/stream", stream);
  for (const std::string path : {"/at-cap", "/over", "/stream"}) {
    SCOPED_TRACE(path);
    Request req;
    req.url = srv.URL() + path;
    auto res = Do(req);
    if (path == "/at-cap") {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body.size(), kMaxAnswerBody);
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().Is(core::ErrorKind::kUnavailable));
      EXPECT_EQ(res.error().message(), "Get \"" + srv.URL() + path +
                                           "\": answer body larger than " +
                                           std::to_string(kMaxAnswerBody) + " bytes");
    }
  }
}

}  // namespace
}  // namespace outbound
