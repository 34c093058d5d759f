/*
 * Passes a producer's pieces to the connection's thread through state guarded by one mutex; the
 * kick and replace callbacks run after the lock is released.
 */
#include "http/connection/streamed_answer.h"

namespace http {

void StreamedAnswer::Gone() {
  {
    std::lock_guard lock(mu);
    gone = true;
    queue.clear();
  }
  cv.notify_all();
}

bool StreamWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return true;
  {
    std::unique_lock lock(body_->mu);
    // Tests what is already pending, not the new piece: with a limit of 100 and 99 pending, 50
    // more bytes still go in, making 149.
    body_->cv.wait(lock, [&] { return body_->gone || body_->pending < limit_; });
    if (body_->gone) return false;
    body_->queue.emplace_back(bytes);
    body_->pending += bytes.size();
    body_->started = true;
  }
  kick_();
  return true;
}

bool StreamWriter::Started() const {
  std::lock_guard lock(body_->mu);
  return body_->started;
}

bool StreamWriter::Replace(Reply answer) {
  {
    std::lock_guard lock(body_->mu);
    if (body_->started || body_->gone) return false;
    // Also makes a second Replace return false.
    body_->started = true;
    replaced_ = true;
  }
  replace_(std::move(answer));
  return true;
}

void StreamWriter::Finish(bool ok) {
  if (replaced_) return;
  {
    std::lock_guard lock(body_->mu);
    body_->finished = true;
    body_->ok = ok;
  }
  kick_();
}

}  // namespace http
