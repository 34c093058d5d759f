// A connection's whole answers going out: a handler's reply built into its
// head and body, or a plain answer of the connection's own. On plain TCP an
// answer is first written without waiting: most fit in the socket's send
// buffer, and need no deadline and no wait; what the socket does not take
// goes out under the write deadline.
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/connection/answer_head.h"
#include "http/connection/paced_write.h"
#include "http/connection/read_clock.h"
#include "http/connection/write_clock.h"
#include "http/request.h"

namespace http {

template <class Stream>
class AnswerOut {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, boost::beast::tcp_stream>;

  AnswerOut(Stream& stream, ReadClock& read_clock, WriteClock& write_clock)
      : stream_(stream), read_clock_(read_clock), write_clock_(write_clock) {}

  // A write begins after nothing was waiting to go out: the read deadline
  // ends and the write window starts now.
  void StartClock() {
    read_clock_.End();
    write_clock_.Start();
  }

  // Writes the reply (its head only for HEAD), then done(ec). False: its
  // head cannot be written (nothing went out).
  template <class Done>
  bool Write(Reply& reply, bool keep_alive, unsigned version, bool head, Done done) {
    namespace bhttp = boost::beast::http;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    if (!FillAnswerHead(*res, reply, version, false)) return false;
    SetConnection(*res, keep_alive);
    const size_t length = reply.body.size();
    if (!head) res->body() = std::move(reply.body);
    res->content_length(length);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    auto finish = [res, done = std::move(done)](boost::beast::error_code ec) mutable { done(ec); };
    if constexpr (!kTls) {
      if (!head) {
        boost::beast::error_code ec;
        bhttp::write(stream_.socket(), *sr, ec);
        if (!ec || (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)) {
          finish(ec);
          return true;
        }
        write_clock_.BoundUnsent();
        StartClock();
        WriteSerialized(stream_, write_clock_, std::move(sr), std::move(finish));
        return true;
      }
    }
    StartClock();
    if (head) {
      bhttp::async_write_header(stream_, *sr,
                                [sr, finish = std::move(finish)](boost::beast::error_code ec,
                                                                 size_t) mutable { finish(ec); });
    } else {
      if (length > static_cast<size_t>(write_clock_.UnsentBound())) write_clock_.BoundUnsent();
      WriteSerialized(stream_, write_clock_, std::move(sr), std::move(finish));
    }
    return true;
  }

  // A plain answer that ends the connection, written within `within`; then
  // done().
  template <class Done>
  void Plain(int status, std::string_view reason, std::string_view body,
             std::chrono::milliseconds within, Done done) {
    read_clock_.End();
    boost::beast::get_lowest_layer(stream_).expires_after(within);
    auto text = std::make_shared<std::string>(PlainClosingAnswer(status, reason, body));
    boost::asio::async_write(
        stream_, boost::asio::buffer(*text),
        [text, done = std::move(done)](boost::beast::error_code, size_t) mutable { done(); });
  }

 private:
  Stream& stream_;
  ReadClock& read_clock_;
  WriteClock& write_clock_;
};

}  // namespace http
