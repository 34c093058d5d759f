/*
 * Checks the exact bytes and headers of answers by calling the writers on a Request and Reply held
 * in memory and reading the Reply back. The cases fix which envelope keys appear, how database
 * text is cut, what a HEAD request gets, when the plain-text 500 replaces the envelope, and which
 * methods are refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "http/envelope.h"

namespace http {
namespace {

// Names are matched with case. The "<absent>" result keeps a header that was never set apart from
// one set to empty text.
std::string H(const Reply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(Envelope, Bytes) {
  struct Case {
    Response env;
    std::string body;
  };
  Response data_lt;
  data_lt.Data = [](core::JsonWriter& w) { w.String("a<b"); };
  Response with_msg;
  with_msg.Error = 201;
  with_msg.ErrorMsg = "invalid portal given";
  // Here the text from ": Error 1406" on must be cut; db_only starts with such text, so nothing is
  // left and "database error" is sent.
  Response db_text;
  db_text.Error = 300;
  db_text.ErrorMsg = "failed to add new tariff: Error 1406 (22001): Data too long for column 't'";
  Response db_only;
  db_only.Error = 300;
  db_only.ErrorMsg = "Error 2013 (HY000): Lost connection to server during query";
  Response empty_list;
  // Data is set and writes null itself, so the key stays, unlike in the default Response.
  empty_list.Data = [](core::JsonWriter& w) { w.Null(); };
  const Case cases[] = {
      {Response{}, R"({"error":0})"},
      {with_msg, R"({"error":201,"error_message":"invalid portal given"})"},
      {data_lt, R"({"error":0,"data":"a\u003cb"})"},
      {db_text, R"({"error":300,"error_message":"failed to add new tariff"})"},
      {db_only, R"({"error":300,"error_message":"database error"})"},
      {empty_list, R"({"error":0,"data":null})"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    Reply reply;
    writeResponse(req, reply, 200, c.env);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(Envelope, HeadersAndHead) {
  Request req;
  req.method = "HEAD";
  Reply reply;
  WriteError(req, reply, 401, kCodeAuthFailed, "Invalid credentials");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(H(reply, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(H(reply, "Connection"), "keep-alive");
  // Follows kApiVersion: a new version there needs a new text here.
  EXPECT_EQ(H(reply, "X-Vantu-Media-Type"), "vantu.v11.10.0");
  EXPECT_EQ(H(reply, "Cache-Control"), "max-age=0, private, must-revalidate");
  EXPECT_EQ(H(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(H(reply, "Status"), "401 Unauthorized");

  Reply odd;
  req.method = "GET";
  writeResponse(req, odd, 299, Response{});
  // No reason phrase for 299, yet the space stays.
  EXPECT_EQ(H(odd, "Status"), "299 ");
}

TEST(Envelope, UnencodableValueIsPlain500) {
  Request req;
  req.method = "GET";
  Reply reply;
  WriteData(req, reply, 200,
            [](core::JsonWriter& w) { w.BeginObject().Field("x", std::nan("")).EndObject(); });
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "json: unsupported value: NaN\n");
  EXPECT_EQ(H(reply, "Content-Type"), "text/plain; charset=utf-8");
  // Status is set by writeEncoded, which a failed encoding never reaches.
  EXPECT_EQ(H(reply, "Status"), "<absent>");
}

TEST(Envelope, MethodCheck) {
  struct Case {
    std::string got, want;
    bool ok;
  };
  const Case cases[] = {{"GET", "GET", true},
                        {"get", "GET", false},
                        {"POST", "GET", false},
                        {"PURGE", "POST", false}};
  for (const auto& c : cases) {
    Request req;
    req.method = c.got;
    Reply reply;
    EXPECT_EQ(checkRequestMethod(req, reply, c.want), c.ok) << c.got;
    // An accepted method gets no answer from the check, so only refusals have a reply to compare.
    if (!c.ok) {
      EXPECT_EQ(reply.status, 405);
      EXPECT_EQ(reply.body, "Method " + c.got + " is not allowed for this endpoint\n");
    }
  }
}

}  // namespace
}  // namespace http
