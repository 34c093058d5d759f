// A streamed answer between its producer (a work thread running the
// handler's BodyProducer) and the connection's thread: the pieces written and
// not yet sent, bounded, so that the producer waits for a slow reader rather
// than the answer being held whole.
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/request.h"

namespace http {

struct StreamedAnswer {
  std::mutex mu;
  std::condition_variable cv;  // room in the buffer, or the connection gone
  std::deque<std::string> queue;
  size_t pending = 0;     // bytes queued or being written
  bool gone = false;      // the connection closed: the producer stops
  bool started = false;   // a piece was queued, or the answer replaced
  bool finished = false;  // the producer is done (ok tells how)
  bool ok = false;

  // Used on the connection's thread only.
  bool writing = false;
  bool head_sent = false;
  bool chunked = true;  // HTTP/1.1; an HTTP/1.0 body ends with the close
  bool keep_alive = false;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::empty_body>> head;
  std::string piece;  // being written
  std::string frame;  // its chunk-size line

  // The connection closed: the producer stops at its next write.
  void Gone();
};

// The producer's side: runs on a work thread.
class StreamWriter : public BodyWriter {
 public:
  // kick: the connection's thread looks for pieces to send (posted there);
  // replace: the connection answers this instead (posted there).
  StreamWriter(std::shared_ptr<StreamedAnswer> body, size_t limit, std::function<void()> kick,
               std::function<void(Reply)> replace)
      : body_(std::move(body)),
        limit_(limit),
        kick_(std::move(kick)),
        replace_(std::move(replace)) {}

  bool Write(std::string_view bytes) override;
  bool Started() const override;
  bool Replace(Reply answer) override;
  // The producer is done; ok false: the body is incomplete.
  void Finish(bool ok);

 private:
  std::shared_ptr<StreamedAnswer> body_;
  size_t limit_;
  std::function<void()> kick_;
  std::function<void(Reply)> replace_;
  bool replaced_ = false;
};

}  // namespace http
