/*
 * Builds the head of a handler's answer from its Reply, and whole plain-text answers as finished
 * strings for when there is no Reply to send. FillAnswerHead leaves the Connection field to its
 * caller, which settles it afterwards with SetConnection.
 */
#include "http/connection/answer_head.h"

#include <boost/beast/core/string.hpp>
#include <ctime>

#include "clog/clog.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // Text and second are kept per thread, so no lock is needed; a clock set back also rebuilds the
  // text.
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool FillAnswerHead(bhttp::response_header<>& head, const Reply& reply, unsigned version,
                    bool streamed) {
  head.version(version);
  head.result(static_cast<unsigned>(reply.status));
  std::string_view reason = ReasonPhrase(reply.status);
  if (!reason.empty()) head.reason(beast::string_view(reason.data(), reason.size()));
  bool has_date = false;
  try {
    for (const auto& [k, v] : reply.headers) {
      if (beast::iequals(k, "Date")) has_date = true;
      if (streamed && beast::iequals(k, "Content-Length")) continue;
      // insert keeps repeated fields, such as two Set-Cookie lines, where set would leave only the
      // last. It may throw midway, so after false the head is partly filled and must be dropped.
      head.insert(k, v);
    }
  } catch (const std::exception& e) {
    clog::Process().Error("cannot write answer header", {clog::Err(e.what())});
    return false;
  }
  if (!has_date) head.set(bhttp::field::date, HttpDate());
  return true;
}

void InternalError(Request& request, Reply& reply, std::string_view what, const std::exception& e) {
  clog::From(request.ctx).Error(what, {clog::Err(e.what())});
  // A fresh Reply drops any headers or body the handler had set before it threw.
  reply = Reply{};
  reply.status = 500;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body = "Internal Server Error\n";
}

std::string PlainClosingAnswer(int status, std::string_view reason, std::string_view body) {
  std::string text;
  text += "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  // A refusal that passes: the client may send again in a second.
  if (status == 429 || status == 503) text += "Retry-After: 1\r\n";
  // Counts bytes: the body "busy\n" gives 5.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

}  // namespace http
