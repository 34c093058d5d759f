#include "http/handlers/trouble.h"

#include <memory>
#include <utility>

#include "clog/clog.h"
#include "http/envelope.h"
#include "http/handlers/helpers.h"

namespace handlers {
namespace {

// Seconds a caller is asked to wait after the database could not be used.
constexpr std::string_view kRetryAfterDatabase = "5";

// One text per cause, whatever the route: rows held by others past every run
// of the unit of work (a conflict, a lock wait, a silent end of the
// transaction each time), or a database that could not be reached or used.
constexpr std::string_view kDatabaseBusy = db::kBusyText;
constexpr std::string_view kDatabaseUnavailable = "database unavailable, try again later";
constexpr std::string_view kOutcomeUnknown =
    "the outcome of this request is unknown: the database did not confirm the commit of its "
    "change, which may have been stored; check whether it was stored before sending it again";

// Where a streamed body goes, with the answer to a failure found before it
// started (Replace) seen as TroubleAnswer sees a whole answer.
class TroubleWriter : public http::BodyWriter {
 public:
  TroubleWriter(http::BodyWriter& out, http::Request& req, const db::TroubleWatch& watch)
      : out_(out), req_(req), watch_(watch) {}
  bool Write(std::string_view bytes) override { return out_.Write(bytes); }
  bool Started() const override { return out_.Started(); }
  bool Replace(http::Reply answer) override {
    TroubleAnswer(req_, answer, watch_);
    return out_.Replace(std::move(answer));
  }

 private:
  http::BodyWriter& out_;
  http::Request& req_;
  const db::TroubleWatch& watch_;
};

}  // namespace

// The answer to a request that failed while the database could not take it:
// the caller is not at fault, whatever the handler made of the failure (an
// unknown portal, a failed query, a file refused, its own 503 with its own
// words), so every route answers a cause with the same status and text. A
// commit whose outcome is unknown is no refusal either. Success answers stand.
// A privilege the database refused the service's user is the operator's to
// grant: the log says which, in the server's words.
bool TroubleAnswer(http::Request& req, http::Reply& reply, const db::TroubleWatch& watch) {
  const db::Trouble seen = watch.seen();
  if (seen == db::Trouble::kNone || !reply.written || reply.status < 400) return false;
  const int before = reply.status;
  reply.headers.clear();
  if (seen == db::Trouble::kUnknownOutcome) {
    http::WriteError(req, reply, 500, http::kCodeFailed, kOutcomeUnknown);
  } else {
    http::WriteError(req, reply, 503, http::kCodeFailed,
                     seen == db::Trouble::kBusy ? kDatabaseBusy : kDatabaseUnavailable);
    reply.Set("Retry-After", kRetryAfterDatabase);
  }
  const clog::Logger& log = clog::From(req.ctx);
  const clog::Field status = clog::Int("status", reply.status);
  const clog::Field handler_status = clog::Int("handler_status", before);
  const clog::Field busy = clog::Bool("busy", seen == db::Trouble::kBusy);
  const clog::Field unknown = clog::Bool("outcome_unknown", seen == db::Trouble::kUnknownOutcome);
  if (const core::Error* refused = watch.refused()) {
    log.Error("answered for the database",
              {status, handler_status, busy, unknown, clog::Bool("privilege_refused", true),
               clog::Err(*refused)});
  } else {
    log.Error("answered for the database", {status, handler_status, busy, unknown});
  }
  return true;
}

// Runs a route's handler (with its authentication check) and answers a
// failure met while the database could not be used as such.
http::Handler Guard(http::Handler serve) {
  return [serve = std::move(serve)](http::Request& req, http::Reply& reply) {
    {
      db::TroubleWatch watch;
      serve(req, reply);
      TroubleAnswer(req, reply, watch);
    }
    if (!reply.stream) return;
    // The body is produced later, on another thread, when the request may be
    // gone: what an answer needs of it goes along.
    auto answering = std::make_shared<http::Request>(AnsweringRequest(req));
    reply.stream = [answering, produce = std::move(reply.stream)](http::BodyWriter& out) {
      db::TroubleWatch watch;
      TroubleWriter guarded(out, *answering, watch);
      return produce(guarded);
    };
  };
}

}  // namespace handlers
