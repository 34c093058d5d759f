// Table functions of meter control beside the request queue: meter
// connection states, the customer group that mirrors them, the on-demand read
// mark, and the AMI holiday calendar (table amical, read only).
#pragma once

#include <cstdint>
#include <string_view>

#include "database/database.h"

namespace database {

// Sets meterstate of every meter with exactly that serial number (letter case
// included), in any portal. No matching row is no error; the database error
// is returned unchanged.
[[nodiscard]] core::Status UpdateMeterState(Database& h, std::string_view serial,
                                            std::string_view state);

// Sets meterstate of the meters with exactly that serial number to `to`,
// only where it is still `from` (an answer that came first keeps what it
// set). Returns the number of rows changed; the database error unchanged.
[[nodiscard]] core::Result<int64_t> MoveMeterState(Database& h, std::string_view serial,
                                                   std::string_view from, std::string_view to);

// What the expiry of a request puts back: the state before the command, and
// the two states the command sets on its way (the same twice for one).
struct ExpiredStates {
  std::string_view before;
  std::string_view set[2];
};

// Puts the meters with exactly that serial number back to states.before
// after their request (the mq row mq_uniq) expired, only while they are
// still in a state the command set and no later request of the meter that
// moves its state ("CONNECT", "DISCONNECT", "PENDINGDISCO") is open or
// answered. Returns the number of rows changed (0: the meter has moved on);
// the database error unchanged.
[[nodiscard]] core::Result<int64_t> RestoreMeterStateAfterExpiry(Database& h,
                                                                 std::string_view serial,
                                                                 int64_t mq_uniq,
                                                                 const ExpiredStates& states);

// Sets group6 of the customer of the portal and account; the database error is
// returned unchanged.
[[nodiscard]] core::Status UpdateCustomerGroup6(Database& h, std::string_view portal,
                                                std::string_view account, std::string_view group6);

// Marks an on-demand read request (lastreadreq = now) on the meters of the
// portal with that serial number. Error: "failed to run query: %w".
[[nodiscard]] core::Status UpdateMeterLastReadReq(Database& h, std::string_view serial,
                                                  std::string_view portal);

// True when a meter with that serial number belongs to a portal other than
// `portal`.
[[nodiscard]] core::Result<bool> SerialInOtherPortal(Database& h, std::string_view serial,
                                                     std::string_view portal);

// Closes ("DONE", now, result) the rows of the request whose serial number
// matches the LIKE pattern and that are still "INPROGRESS"; returns the
// number closed. The database error is returned unchanged.
[[nodiscard]] core::Result<int64_t> CloseOpenMQ(Database& h, std::string_view req_id,
                                                std::string_view serial_pattern,
                                                std::string_view result);

// Expires one row ("FAIL", now, "TIMEOUT") by its key while it is still
// "INPROGRESS"; returns 1 when it did, 0 when the row was closed already.
[[nodiscard]] core::Result<int64_t> ExpireMQRow(Database& h, int64_t uniq);

// Sets the communication type (and lastmod) of the meter row `uniq`, and
// nothing else of it; the database error is returned unchanged.
[[nodiscard]] core::Status UpdateMeterCom(Database& h, int64_t uniq, std::string_view com);

// True when amical holds a "NO DISCONNECTS" row of the portal for the date
// (year-month-day: four digits, then one or two digits each, nothing more)
// with a non-zero key; false when there is none and for any other text. A
// read that fails is no answer: its error is returned as it is.
[[nodiscard]] core::Result<bool> IsAMIHoliday(Database& h, std::string_view portal,
                                              std::string_view date);

}  // namespace database
