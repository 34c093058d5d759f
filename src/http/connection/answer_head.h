// The head of an answer as it goes out: the status line and fields made from
// a handler's reply, and the plain answers the connection itself gives to a
// request it cannot serve.
#pragma once

#include <boost/beast/http/message.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "http/request.h"

namespace http {

// "Date" header text, made at most once a second.
std::string HttpDate();

// The status line and fields of the reply (without its Content-Length when
// streamed), with a Date when the reply has none. False: a header value the
// HTTP layer cannot carry (over 64 KiB); logged.
bool FillAnswerHead(boost::beast::http::response_header<>& head, const Reply& reply,
                    unsigned version, bool streamed);

// Keeps the connection (unless the reply closes it) or closes it after the answer.
template <class Body>
void SetConnection(boost::beast::http::response<Body>& res, bool keep_alive) {
  if (keep_alive) {
    if (res.find(boost::beast::http::field::connection) == res.end()) res.keep_alive(true);
  } else {
    res.set(boost::beast::http::field::connection, "close");
  }
}

// A handler or check that threw: a plain 500, the failure logged.
void InternalError(Request& request, Reply& reply, std::string_view what, const std::exception& e);

// A whole plain-text answer with "Connection: close" (a request that could
// not be read or served); a 429 or 503 carries "Retry-After: 1".
std::string PlainClosingAnswer(int status, std::string_view reason, std::string_view body);

}  // namespace http
