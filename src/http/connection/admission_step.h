// What is decided on a request's header before any byte of its body is read
// (see Admission): the route's body limit (413 at once for a larger announced
// body), the caller's credentials (off the I/O thread when they are looked up
// in the database), a heavy place (waiting for one on a timer, no thread
// held), and the body's share of the budgets of request bodies, so that a
// body admitted can always finish (a share is never ended half-way): a body
// that fits the memory buffer takes all it announced (or, chunked, all that
// its route takes) from the memory budget; a larger one goes to a spool file
// whose space is reserved now (its length, or chunked its route's limit, from
// the spool budget), a chunked one keeping its first bytes in memory only as
// far as the memory budget has them spare. A refused request is answered on
// its header with its body unread, saying whose share fell short (the
// party's own: 429; the instance's: 503).
#pragma once

#include <utility>  // before Asio under C++23

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/work_pool.h"
#include "http/admission.h"
#include "http/body_budget.h"
#include "http/connection/state.h"
#include "http/connection/table.h"
#include "http/spool.h"

namespace http {

// What the admission tells its connection (on the connection's thread).
class AdmissionEvents {
 public:
  virtual ~AdmissionEvents() = default;
  // The request may read its body (or, without one, be served).
  virtual void Admitted() = 0;
  // The request is served from its header alone, its body unread.
  virtual void ServeOnHeader() = 0;
  // The request is refused with this answer.
  virtual void Refused(Reply& reply) = 0;
  // Its announced body is beyond the route's limit (413).
  virtual void TooLarge() = 0;
  // No check can run any more (the server stops).
  virtual void Unavailable() = 0;
  // The connection has closed meanwhile: nothing more is done for it.
  virtual bool Closed() const = 0;
};

class HeaderAdmission {
 public:
  // budget: none for no bound. spool: none to keep every body in memory;
  // else bodies past body_buffer bytes wait there.
  HeaderAdmission(Admission& admission, core::WorkPool& pool, BodyBudget* budget, Spool* spool,
                  uint64_t body_buffer, ConnectionTable& table, ConnectionState& state,
                  boost::asio::any_io_executor executor);
  HeaderAdmission(const HeaderAdmission&) = delete;
  HeaderAdmission& operator=(const HeaderAdmission&) = delete;

  // Decides on the request whose header is in; tells events the outcome.
  void Decide(const std::shared_ptr<AdmissionEvents>& events, std::shared_ptr<Request> request,
              Admission::Announced announced);

  const Admission::Plan& plan() const { return plan_; }
  const Admission::Announced& announced() const { return announced_; }
  // The request being decided on or admitted (null: none).
  const std::shared_ptr<Request>& request() const { return pending_; }
  // Where the admitted body goes: its file (null: in memory) and the bytes
  // it keeps in memory before the file takes over (a chunked body's spare
  // buffer; none for one whose length passes the buffer).
  std::unique_ptr<SpoolFile> TakeSpoolFile() { return std::move(spool_file_); }
  uint64_t body_buffer() const { return buffer_; }
  // The admitted body's share of the memory budget (null: none).
  const std::shared_ptr<BodyBudget::Hold>& memory_share() const { return share_; }

  // The request goes on (to its handler, or to its refusal): what the
  // connection held for it is now held by the request alone.
  std::shared_ptr<Request> Release();
  // The connection closes: a wait for a heavy place ends and what was held
  // goes back.
  void Cancel();

 private:
  bool Check(Request& request, Reply& reply);
  void TakePlace(const std::shared_ptr<AdmissionEvents>& events);
  void Placed(const std::shared_ptr<AdmissionEvents>& events, HeavyGate::Place place);
  void TakeBodyShare(const std::shared_ptr<AdmissionEvents>& events);
  void Reserve(const std::shared_ptr<AdmissionEvents>& events, uint64_t bytes);
  void Refuse(const std::shared_ptr<AdmissionEvents>& events, const Admission::Shortage& why);

  Admission& admission_;
  core::WorkPool& pool_;
  BodyBudget* budget_;
  Spool* spool_;
  const uint64_t body_buffer_;
  ConnectionTable& table_;
  ConnectionState& state_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Request> pending_;
  Admission::Announced announced_;
  Admission::Plan plan_;
  std::optional<boost::asio::steady_timer> wait_timer_;
  uint64_t ticket_ = 0;  // a wait for a heavy place under way
  BodyBudget::Party party_;
  std::shared_ptr<BodyBudget::Hold> share_;
  uint64_t buffer_ = 0;  // the admitted body's bytes in memory before its file
  std::unique_ptr<SpoolFile> spool_file_;
};

}  // namespace http
