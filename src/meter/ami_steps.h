// The steps that the meter commands share (internal to the meter area): one
// command's records made in one transaction, then the send.
//
// A step inside the transaction returns an error only for a failure of the
// database's own (db::IsDatabaseCause): the command then ends and nothing
// of it stays. Any other failure concerns the one meter and is handled
// there (logged, and listed where the meter's caller must hear of it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/result.h"
#include "database/meters.h"
#include "meter/ami.h"

namespace clog {
class Logger;
}
namespace db {
class Tx;
}

namespace meter::steps {

// One command's records as its transaction builds them: the request line,
// the answer record, and the serial numbers put into the request, in order.
struct Queued {
  connector::Request req;
  Data data;
  std::vector<std::string> sent;
};

// Runs build on a fresh record with the command word, in one transaction (a
// unit run again after a conflict starts over under the same request id).
// The failure of the unit is logged and returned.
[[nodiscard]] core::Result<Queued> Queue(
    const core::Context& ctx, db::Pool& pool, const connector::Command& cmd,
    const std::function<core::Status(db::Tx&, Queued&)>& build);

// Writes the request of a committed record into the pipe of com (when it
// holds a meter); on success the meters sent that are still in marked_state
// (the state the record's transaction gave them) take after_state (none
// when empty). A failed send closes the request's mq rows, notes and lists
// an error for each of its meters and sets StatesUpdated to 0.
Data Send(const core::Context& ctx, db::Pool& pool, Queued q, std::string_view portal,
          std::string_view com, std::string_view marked_state, std::string_view after_state);

// The communication type of the first serial number, "none" when it has
// none or no meter has that serial number (logged as `warning`). A read
// that fails for the database is returned.
[[nodiscard]] core::Result<std::string> FirstComType(const clog::Logger& log, db::Database& h,
                                                     const std::vector<std::string>& serials,
                                                     std::string_view warning,
                                                     std::string_view list_key);

// Sets the state of the meters of that serial number (any portal). True
// when it did; false when the statement failed for the meter (logged,
// listed in data).
[[nodiscard]] core::Result<bool> UpdateMeterState(const clog::Logger& log, db::Database& h,
                                                  std::string_view serial, std::string_view state,
                                                  Data& data);

// The meter of a serial number as the commands take it: a row of exactly
// that serial number; none when there is no such meter or its row could not
// be read (`failure` holds why, empty for a row of another serial number).
[[nodiscard]] core::Result<std::optional<database::Meter>> LookUp(db::Database& h,
                                                                  std::string_view serial,
                                                                  core::Error& failure);

// The failed lookup of a meter (failure empty: a row of another serial number).
void FetchFailed(const clog::Logger& log, const core::Error& failure);

// Writes the meter's mq row for the request. False when the row refused a
// value of the meter's own (logged, listed in data): the meter is not sent.
[[nodiscard]] core::Result<bool> WriteMQRecord(db::Database& h, const clog::Logger& log,
                                               const connector::Request& req,
                                               const database::Meter& m, Data& data);

// Appends the meter to the request (account, location, connector meter).
void AddToRequest(Queued& q, const database::Meter& m, std::string_view serial);

// The meter of a serial number as LookUp finds it; a failure of its own is
// logged ("failed to fetch meter data") and gives none.
[[nodiscard]] core::Result<std::optional<database::Meter>> Find(const clog::Logger& log,
                                                                db::Database& h,
                                                                std::string_view serial);

// One meter's part of a command: its mq row (WriteMQRecord), its place in
// the request and its audit note `event` (RecordNote). False when the row
// refused a value of the meter's own: the meter is not sent, and has no note.
[[nodiscard]] core::Result<bool> Enqueue(const core::Context& ctx, db::Database& h, Queued& q,
                                         std::string_view portal, const database::Meter& m,
                                         std::string_view event, std::string login,
                                         std::string description, bool log_new_failure);

// Records an audit note on the meter; a note that cannot be made or stored
// for its own values is logged and the command goes on.
[[nodiscard]] core::Status RecordNote(const core::Context& ctx, db::Database& h,
                                      std::string_view portal, const database::Meter& m,
                                      std::string_view serial, std::string_view event,
                                      std::string login, std::string description,
                                      bool log_new_failure);

// group6 of the meter's customer (none for "unassigned"); a refusal of its
// own is logged and the command goes on.
[[nodiscard]] core::Status SetGroup6(const clog::Logger& log, db::Database& h,
                                     std::string_view portal, const database::Meter& m,
                                     std::string_view group6);

// The statement's failure as the step returns it: an error when it is the
// database's, else nothing (the caller has logged it).
[[nodiscard]] core::Status DatabaseFailure(const core::Error& err);

// The text of a note or log line followed by " Additional: " and the life
// note, when there is one.
std::string WithLifeNote(std::string text, std::string_view life_note);

// The login of the context's caller (empty without one) and its log form.
std::string CallerLogin(const core::Context& ctx);
std::string CallerLog(const core::Context& ctx);

// The portal of notes and updates: the given one, "%" when empty.
std::string NotePortal(std::string_view portal);

}  // namespace meter::steps
