// A connection's streamed answer going out: the handler's producer runs on
// the work pool and hands pieces over (see StreamedAnswer); the connection's
// thread sends the head with the first piece, then the pieces in order as
// they come, each under the write deadline, chunked for HTTP/1.1 (an
// HTTP/1.0 body ends with the connection).
#pragma once

#include <utility>  // before Asio under C++23

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <exception>
#include <memory>

#include "clog/clog.h"
#include "core/work_pool.h"
#include "http/connection/answer_head.h"
#include "http/connection/answer_out.h"
#include "http/connection/paced_write.h"
#include "http/connection/streamed_answer.h"

namespace http {

// What becomes of a streamed answer, told to its connection.
class StreamEvents {
 public:
  virtual ~StreamEvents() = default;
  // The whole answer went out: the next request, or the close.
  virtual void StreamEnded(bool keep_alive) = 0;
  // A write failed, or the answer was cut short: the connection closes
  // (notify false: without TLS close_notify, so that a body that ends with
  // the connection does not look whole).
  virtual void StreamBroken(bool notify) = 0;
  // Nothing went out and nothing will: a plain 500 instead.
  virtual void StreamFailedEarly() = 0;
  // Before any byte went out, the producer gave this answer instead.
  virtual void StreamReplaced(Reply& answer, bool keep_alive, unsigned version) = 0;
};

template <class Stream>
class StreamOut {
 public:
  StreamOut(Stream& stream, AnswerOut<Stream>& out, WriteClock& clock)
      : stream_(stream), out_(out), clock_(clock) {}

  enum class Started : uint8_t { kYes, kHeadFailed, kPoolStopped };
  // Opens the answer and runs its producer on the pool.
  Started Start(const std::shared_ptr<StreamEvents>& events, Reply& reply, bool keep_alive,
                unsigned version, core::WorkPool& pool, size_t limit) {
    namespace bhttp = boost::beast::http;
    auto body = std::make_shared<StreamedAnswer>();
    body->head = std::make_shared<bhttp::response<bhttp::empty_body>>();
    auto& res = *body->head;
    if (!FillAnswerHead(res, reply, version, true)) return Started::kHeadFailed;
    body->chunked = version >= 11;
    if (!body->chunked) keep_alive = false;  // the body ends where the connection does
    SetConnection(res, keep_alive);
    if (body->chunked) res.chunked(true);
    body->keep_alive = keep_alive;
    body_ = body;

    auto executor = stream_.get_executor();
    auto kick = [this, events, body, executor] {
      boost::asio::post(executor, [this, events, body] { Pump(events, body); });
    };
    auto replace = [this, events, body, executor](Reply answer) {
      boost::asio::post(executor,
                        [this, events, body, answer = std::make_shared<Reply>(std::move(answer))] {
                          if (body_ != body) return;  // the connection closed meanwhile
                          body_.reset();
                          answer->stream = nullptr;
                          events->StreamReplaced(*answer, body->keep_alive, body->head->version());
                        });
    };
    BodyProducer producer = std::move(reply.stream);
    const bool queued =
        pool.Submit([body, limit, kick, replace, producer = std::move(producer)]() mutable {
          StreamWriter out(body, limit, kick, replace);
          bool ok = false;
          try {
            ok = producer(out);
          } catch (const std::exception& e) {
            clog::Process().Error("answer body failed", {clog::Err(e.what())});
          }
          producer = nullptr;  // what it holds is freed before the last piece goes
          out.Finish(ok);
        });
    if (!queued) {
      body_.reset();
      return Started::kPoolStopped;
    }
    return Started::kYes;
  }

  // An answer that ends with the connection is under way.
  bool EndsWithClose() const { return body_ && !body_->chunked; }

  // The connection closes: the producer stops at its next write.
  void Gone() {
    if (!body_) return;
    body_->Gone();
    body_.reset();
  }

  // On the connection's thread: writes the next piece of the body, or its
  // end. flowing: called as a write ended, so the write clock runs on;
  // otherwise nothing was waiting to go out, and a window starts with the
  // next write.
  void Pump(const std::shared_ptr<StreamEvents>& events,
            const std::shared_ptr<StreamedAnswer>& body, bool flowing = false) {
    namespace net = boost::asio;
    namespace bhttp = boost::beast::http;
    if (body_ != body || body->writing) return;
    auto clock = [this, flowing] {
      if (!flowing) out_.StartClock();
    };
    if (!body->head_sent) {
      {
        std::lock_guard lock(body->mu);
        // An incomplete body before any byte went: a plain 500 instead.
        if (body->finished && !body->ok && body->queue.empty()) {
          body_.reset();
          events->StreamFailedEarly();
          return;
        }
      }
      body->writing = true;
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*body->head);
      clock_.BoundUnsent();
      clock();
      bhttp::async_write_header(stream_, *sr,
                                [this, events, body, sr](boost::beast::error_code ec, size_t n) {
                                  body->writing = false;
                                  if (ec) {
                                    events->StreamBroken(true);
                                    return;
                                  }
                                  clock_.Took(n);
                                  body->head_sent = true;
                                  Pump(events, body, true);
                                });
      return;
    }
    bool finished = false, ok = false;
    {
      std::lock_guard lock(body->mu);
      if (!body->queue.empty()) {
        body->piece = std::move(body->queue.front());
        body->queue.pop_front();
      }
      finished = body->finished;
      ok = body->ok;
    }
    if (!body->piece.empty()) {
      const size_t n = body->piece.size();
      body->writing = true;
      std::array<net::const_buffer, 3> out;
      if (body->chunked) {
        char size_line[24];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        body->frame.assign(size_line, static_cast<size_t>(len));
        out = {net::buffer(body->frame), net::buffer(body->piece), net::buffer("\r\n", 2)};
      } else {
        out = {net::buffer(body->piece), net::const_buffer(), net::const_buffer()};
      }
      clock();
      auto rest =
          std::make_shared<boost::beast::buffers_suffix<std::array<net::const_buffer, 3>>>(out);
      WriteAll(stream_, clock_, std::move(rest),
               [this, events, body, n](boost::beast::error_code ec) {
                 body->writing = false;
                 std::string().swap(body->piece);
                 {
                   std::lock_guard lock(body->mu);
                   body->pending -= n;
                 }
                 body->cv.notify_all();
                 if (ec) {
                   events->StreamBroken(true);
                   return;
                 }
                 Pump(events, body, true);
               });
      return;
    }
    if (!finished) return;  // the producer is still at work: it kicks again
    body_.reset();
    if (!ok) {
      // Cut short: the client must not take it for a whole answer (a body
      // that ends with the connection ends without close_notify).
      events->StreamBroken(body->chunked);
      return;
    }
    if (!body->chunked) {
      events->StreamEnded(false);
      return;
    }
    body->writing = true;
    clock();
    const bool keep_alive = body->keep_alive;
    net::async_write(stream_, net::buffer("0\r\n\r\n", 5),
                     [events, body, keep_alive](boost::beast::error_code ec, size_t) {
                       if (ec) {
                         events->StreamBroken(true);
                         return;
                       }
                       events->StreamEnded(keep_alive);
                     });
  }

 private:
  Stream& stream_;
  AnswerOut<Stream>& out_;
  WriteClock& clock_;
  std::shared_ptr<StreamedAnswer> body_;  // the streamed answer being written
};

}  // namespace http
