// A connection's requests coming in: it waits for the next request (idle
// until its first bytes), reads its header under the header deadline, and,
// once its connection lets it, its body under the pace rule, then tells the
// connection what came (see RequestEvents). What the bytes make is the
// reader's (RequestReader); the reads and their deadlines are here.
#pragma once

#include <utility>  // before Asio under C++23

#include <atomic>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/connection/header_rules.h"
#include "http/connection/read_clock.h"
#include "http/connection/request_reader.h"
#include "http/connection/state.h"

namespace http {

// What becomes of the reading of a request, told to its connection (on the
// connection's thread).
class RequestEvents {
 public:
  virtual ~RequestEvents() = default;
  // A header that may be read on is in (the reader holds it).
  virtual void HeaderIn() = 0;
  // The whole request is in.
  virtual void BodyIn() = 0;
  // The request cannot be read: answered so, then the connection closes.
  virtual void Unreadable(int status, std::string_view reason, std::string_view body) = 0;
  // The client ended, a read deadline passed, or the stop came: the
  // connection closes.
  virtual void Ended() = 0;
  virtual bool Closed() const = 0;
};

template <class Stream>
class RequestIn {
 public:
  RequestIn(Stream& stream, ReadClock& clock, ConnectionState& state,
            const std::atomic<bool>& stopping, uint32_t header_limit, uint64_t body_limit)
      : stream_(stream),
        clock_(clock),
        state_(state),
        stopping_(stopping),
        body_limit_(body_limit),
        reader_(header_limit) {}

  RequestReader& reader() { return reader_; }
  // A request was taken on the connection: the next one comes on a
  // kept-alive connection (idle wait; header deadline from its first byte).
  void Taken() { ++requests_; }

  // Bytes received and not read yet.
  size_t Available() {
    boost::beast::error_code ec;
    size_t n = Lowest().socket().available(ec);
    return ec ? 0 : n;
  }

  // Waits for the first bytes of the next request (the connection is idle
  // until they arrive), then reads the header. Stopping: only a request
  // whose bytes are here is read.
  void Next(const std::shared_ptr<RequestEvents>& events) {
    reader_.Next(body_limit_);
    if (reader_.Held() > 0) {
      StartHeader(events);
      return;
    }
    reader_.ShrinkIdle();
    if (stopping_.load() && Available() == 0) {
      events->Ended();
      return;
    }
    auto on_bytes = [this, events](boost::beast::error_code ec, size_t n) {
      if (!ec) {
        reader_.Commit(n);
        StartHeader(events);
        return;
      }
      // Woken by the stop: a request whose bytes are here is still served.
      if (ec == boost::asio::error::operation_aborted && !events->Closed() && stopping_.load() &&
          Available() > 0) {
        StartHeader(events);
        return;
      }
      events->Ended();
    };
    if (requests_ > 0) {
      state_.SetPhase(Phase::kIdle);
      if (clock_.Idle()) {
        // Kept by the idle timer: the wait reads the socket itself.
        Lowest().socket().async_read_some(reader_.Room(16 * 1024), std::move(on_bytes));
        return;
      }
    }
    stream_.async_read_some(reader_.Room(16 * 1024), std::move(on_bytes));
  }

  // Reads the body of the request whose header is in (after "100 Continue"
  // when the client waits for it).
  void Body(const std::shared_ptr<RequestEvents>& events) {
    namespace bhttp = boost::beast::http;
    // What came with the header was read for this request too.
    state_.body_bytes.store(reader_.Held());
    state_.SetPhase(Phase::kBody);
    clock_.StartBody();
    clock_.Counted(reader_.Held());
    const auto& req = reader_.message();
    if (req.version() >= 11 && boost::beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      boost::asio::async_write(stream_, boost::asio::buffer(*msg),
                               [this, events, msg](boost::beast::error_code ec, size_t) {
                                 if (ec) {
                                   events->Ended();
                                   return;
                                 }
                                 ReadBody(events);
                               });
      return;
    }
    ReadBody(events);
  }

 private:
  boost::beast::tcp_stream& Lowest() { return boost::beast::get_lowest_layer(stream_); }

  void StartHeader(const std::shared_ptr<RequestEvents>& events) {
    // A kept-alive connection's header is due from its first byte.
    if (requests_ > 0) clock_.Header();
    state_.SetPhase(Phase::kHeader);
    // The bytes here are parsed at once: most requests arrive whole in one
    // read, and need no further wait.
    ParseHeader(events);
  }

  void ParseHeader(const std::shared_ptr<RequestEvents>& events) {
    boost::beast::error_code ec;
    switch (reader_.Header(ec)) {
      case RequestReader::Status::kDone:
        if (const std::string_view refused = HeaderRefusal(reader_); !refused.empty()) {
          events->Unreadable(400, "Bad Request", "400 Bad Request: " + std::string(refused));
          return;
        }
        events->HeaderIn();
        return;
      case RequestReader::Status::kFailed:
        Failed(events, ec);
        return;
      default:
        break;
    }
    ReadMore(events, [this, events](size_t) { ParseHeader(events); });
  }

  // What is held is parsed, then the socket is read for more, each read
  // counted for the pace.
  void ReadBody(const std::shared_ptr<RequestEvents>& events) {
    boost::beast::error_code ec;
    switch (reader_.Body(ec)) {
      case RequestReader::Status::kFailed:
        Failed(events, ec);
        return;
      case RequestReader::Status::kDone:
        events->BodyIn();
        return;
      case RequestReader::Status::kOverrun:
        // Answered as any other fault of the framing; the rest is not read.
        events->Unreadable(400, "Bad Request", "400 Bad Request");
        return;
      case RequestReader::Status::kMore:
        break;
    }
    clock_.NextBodyRead();
    ReadMore(events, [this, events](size_t n) {
      clock_.Counted(n);
      state_.body_bytes.fetch_add(n);
      ReadBody(events);
    });
  }

  // Reads what the socket has into the reader, then goes on with then(n); a
  // failed read is told as any failure is.
  template <class Then>
  void ReadMore(const std::shared_ptr<RequestEvents>& events, Then then) {
    stream_.async_read_some(
        reader_.Prepare(RequestReader::kReadSize),
        [this, events, then = std::move(then)](boost::beast::error_code ec, size_t n) mutable {
          if (ec) {
            Failed(events, ec);
            return;
          }
          reader_.Commit(n);
          then(n);
        });
  }

  // A read or the parser failed: a request past a bound or unreadable is
  // answered; a client that ended or a deadline that passed closes.
  void Failed(const std::shared_ptr<RequestEvents>& events, boost::beast::error_code ec) {
    namespace bhttp = boost::beast::http;
    namespace net = boost::asio;
    if (ec == bhttp::error::body_limit) {
      events->Unreadable(413, "Request Entity Too Large", "request body too large");
    } else if (ec == bhttp::error::header_limit) {
      events->Unreadable(431, "Request Header Fields Too Large",
                         "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
               ec == net::error::operation_aborted || ec == net::error::connection_reset ||
               ec == boost::beast::error::timeout || ec == net::ssl::error::stream_truncated ||
               ec == bhttp::error::partial_message) {
      events->Ended();
    } else if (ec == boost::beast::errc::io_error) {
      // The body's bytes could not be kept (a write to its spool file failed).
      events->Unreadable(503, "Service Unavailable", "request body could not be kept");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      events->Unreadable(400, "Bad Request", "400 Bad Request");
    } else {
      events->Ended();
    }
  }

  Stream& stream_;
  ReadClock& clock_;
  ConnectionState& state_;
  const std::atomic<bool>& stopping_;
  const uint64_t body_limit_;
  RequestReader reader_;
  uint64_t requests_ = 0;  // requests taken so far
};

}  // namespace http
