#include "http/connection/admission_step.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <string>

#include "clog/clog.h"
#include "http/connection/answer_head.h"

namespace http {

namespace net = boost::asio;

HeaderAdmission::HeaderAdmission(Admission& admission, core::WorkPool& pool, BodyBudget* budget,
                                 Spool* spool, uint64_t body_buffer, ConnectionTable& table,
                                 ConnectionState& state, net::any_io_executor executor)
    : admission_(admission),
      pool_(pool),
      budget_(budget),
      spool_(spool),
      body_buffer_(body_buffer),
      table_(table),
      state_(state),
      executor_(std::move(executor)) {}

// The caller's credentials; an escaped exception becomes a plain 500, as for
// a handler.
bool HeaderAdmission::Check(Request& request, Reply& reply) {
  try {
    return admission_.Check(request, reply);
  } catch (const std::exception& e) {
    InternalError(request, reply, "credential check failed", e);
    return false;
  }
}

void HeaderAdmission::Decide(const std::shared_ptr<AdmissionEvents>& events,
                             std::shared_ptr<Request> request, Admission::Announced announced) {
  pending_ = std::move(request);
  announced_ = announced;
  plan_ = admission_.Look(*pending_, announced_);
  if (plan_.on_header) {
    events->ServeOnHeader();
    return;
  }
  if (announced_.length > plan_.body_limit) {
    events->TooLarge();
    return;
  }
  if (!plan_.check) {
    TakePlace(events);
    return;
  }
  if (plan_.check_here) {
    Reply reply;
    if (!Check(*pending_, reply)) {
      events->Refused(reply);
      return;
    }
    TakePlace(events);
    return;
  }
  auto checked = pending_;
  const bool queued = pool_.Submit([this, events, checked] {
    auto reply = std::make_shared<Reply>();
    const bool ok = Check(*checked, *reply);
    net::post(executor_, [this, events, ok, reply] {
      if (events->Closed()) return;
      if (!ok) {
        events->Refused(*reply);
        return;
      }
      TakePlace(events);
    });
  });
  if (!queued) events->Unavailable();
}

// A heavy request's place: at once, or once one comes free within the
// gate's wait (a timer here, no thread held), else 503.
void HeaderAdmission::TakePlace(const std::shared_ptr<AdmissionEvents>& events) {
  party_ = admission_.Party(*pending_);
  // The connection counts for the request's party from now on.
  table_.Rekey(state_, {std::hash<std::string>{}(party_.key), party_.anonymous, party_.system});
  if (!plan_.heavy) {
    TakeBodyShare(events);
    return;
  }
  auto& gate = admission_.Gate();
  std::weak_ptr<AdmissionEvents> weak = events;
  auto executor = executor_;
  auto entry = gate.Enter(party_, [this, weak, executor](HeavyGate::Place place) {
    net::post(executor, [this, weak, place = std::move(place)]() mutable {
      if (auto alive = weak.lock()) Placed(alive, std::move(place));
    });
  });
  switch (entry.outcome) {
    case HeavyGate::Outcome::kPlaced:
      pending_->heavy_place = std::move(entry.place);
      TakeBodyShare(events);
      return;
    case HeavyGate::Outcome::kRefused:
      Refuse(events, {.what = Admission::Refusal::kHeavy, .own_share = entry.own_share});
      return;
    case HeavyGate::Outcome::kQueued:
      break;
  }
  ticket_ = entry.ticket;
  if (!wait_timer_) wait_timer_.emplace(executor_);
  wait_timer_->expires_after(gate.wait());
  wait_timer_->async_wait([this, events](boost::system::error_code ec) {
    if (ec || ticket_ == 0) return;
    const uint64_t ticket = std::exchange(ticket_, 0);
    // Granted meanwhile: the place is on its way here.
    if (!admission_.Gate().Cancel(ticket)) {
      ticket_ = ticket;
      return;
    }
    // No place in time: its own share when its party holds it meanwhile
    // (with what its other requests wait for), else every place is taken,
    // or kept for parties that hold none.
    if (!events->Closed()) {
      Refuse(events, {.what = Admission::Refusal::kHeavy,
                      .own_share = admission_.Gate().OwnShareFull(party_)});
    }
  });
}

void HeaderAdmission::Placed(const std::shared_ptr<AdmissionEvents>& events,
                             HeavyGate::Place place) {
  if (events->Closed() || ticket_ == 0 || !pending_) return;  // the place goes back
  ticket_ = 0;
  if (wait_timer_) wait_timer_->cancel();
  pending_->heavy_place = std::move(place);
  TakeBodyShare(events);
}

// The body's bytes from its party's shares: all it announced, or all that its
// route takes when it comes chunked (taken step by step as it came, a body
// without a length could be refused half-way once other parties held the
// rest). A body past the memory buffer takes that from the spool budget, its
// file reserved on disk now, and nothing from the memory budget that it
// needs: one of a known length goes to its file from its first byte; a
// chunked one keeps its first bytes in memory only as far as the memory
// budget has them spare (it can do without: its file holds all it may
// bring), else it too goes to its file at once. A small body that came whole
// with its header takes nothing: its bytes are the connection's read buffer,
// bounded as a header is, and refusing it would free nothing (its caller,
// not checked yet, would count as its address, so the crowd without
// credentials could refuse an authenticated write).
void HeaderAdmission::TakeBodyShare(const std::shared_ptr<AdmissionEvents>& events) {
  buffer_ = 0;
  if (announced_.Any() && !announced_.arrived) {
    const uint64_t whole = announced_.chunked ? plan_.body_limit : announced_.length;
    const bool spooled = spool_ && whole > body_buffer_;
    if (budget_ && !spooled) {
      BodyBudget::Shortfall why = BodyBudget::Shortfall::kNone;
      share_ = budget_->Take(party_, whole, &why);
      if (!share_) {
        Refuse(events, {.what = Admission::Refusal::kMemory,
                        .own_share = why == BodyBudget::Shortfall::kOwnShare});
        return;
      }
    } else if (budget_ && announced_.chunked) {
      share_ = budget_->TakeSpare(party_, body_buffer_, body_buffer_);
    } else if (!budget_ && announced_.chunked) {
      buffer_ = body_buffer_;
    }
    if (share_) {
      pending_->body_share = share_;
      buffer_ = share_->bytes();
    }
    if (spooled) {
      Reserve(events, whole);
      return;
    }
  }
  events->Admitted();
}

// The body's file, made and its space reserved on a work thread: that may
// wait on the disk for milliseconds, which an I/O thread does not.
void HeaderAdmission::Reserve(const std::shared_ptr<AdmissionEvents>& events, uint64_t bytes) {
  const bool queued = pool_.Submit([this, events, bytes, party = party_] {
    auto reserved = std::make_shared<Spool::Reserved>(spool_->Reserve(party, bytes, &pool_));
    net::post(executor_, [this, events, reserved] {
      // A connection closed meanwhile: the file is closed on the pool.
      if (events->Closed()) return;
      if (!reserved->file) {
        if (reserved->refusal == Spool::Refusal::kDisk) {
          Refuse(events, {.what = Admission::Refusal::kDisk,
                          .cause = reserved->cause,
                          .detail = reserved->error});
        } else {
          Refuse(events, {.what = Admission::Refusal::kSpool,
                          .own_share = reserved->shortfall == BodyBudget::Shortfall::kOwnShare});
        }
        return;
      }
      spool_file_ = std::move(reserved->file);
      events->Admitted();
    });
  });
  if (!queued) events->Unavailable();
}

void HeaderAdmission::Refuse(const std::shared_ptr<AdmissionEvents>& events,
                             const Admission::Shortage& why) {
  Reply reply;
  admission_.Busy(*pending_, reply, why);
  events->Refused(reply);
}

std::shared_ptr<Request> HeaderAdmission::Release() {
  share_.reset();
  spool_file_.reset();
  return std::move(pending_);
}

void HeaderAdmission::Cancel() {
  if (wait_timer_) wait_timer_->cancel();
  if (ticket_ != 0) admission_.Gate().Cancel(std::exchange(ticket_, 0));
  pending_.reset();
  share_.reset();
  spool_file_.reset();
}

}  // namespace http
