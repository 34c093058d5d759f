// Location operations: moving a customer into or out of a service location,
// adding, removing and swapping the meter of a location, and the prepayment
// enrolment commands that follow a change of a "MultiSpeak_MLPP" meter.
//
// Every change runs in one transaction of its own on the pool: the location
// and meter rows are read inside it with FOR UPDATE, so the checks hold until
// the writes and two concurrent changes of one location or meter cannot both
// pass them. Commands to meters go out only after the commit; a change that
// rolls back sends nothing. A failure to begin or commit is logged and
// returned like any other failure of the change.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "connector/commands.h"
#include "core/result.h"
#include "database/locations.h"
#include "database/meters.h"

namespace core {
struct Context;
}
namespace config {
struct Config;
}
namespace database {
struct SystemUser;
}

namespace location {

// What happens to the location and meter given to the pair check and the hooks.
enum moveAction : int {
  kMoveOut = 0,       // the customer leaves; also the old meter of a swap
  kMoveIn = 1,        // a customer arrives; also the new meter of a swap
  kMeterRemoved = 2,  // the meter leaves its location
  kMeterAdded = 3,    // a meter is added to a location
};

// The body of the add-meter, remove-meter and swap-meter routes.
struct Meter {
  std::string Portal;
  std::string LocID;
  std::string SerialNumber;  // the meter to add or remove, or the new meter of a swap
  std::string Seal;          // optional
  std::string InstalledBy;   // optional
  std::string LifeNote;

  // {"portal","loc_id","serial_number","seal","installed_by","life_note"}
  std::string LogObject() const;
};

// The result of a change that has committed. CommandError holds the failure
// of a command to a meter that belonged to the change (its mq row not
// written, or its pipe line not taken by the connector in time): the change
// itself stands, the meter did not get the command.
struct Outcome {
  std::optional<core::Error> CommandError;
};

// The location of the portal ("unassigned" gives the marker record).
// Error: "failed looking up location: %w".
[[nodiscard]] core::Result<database::Location> GetLocation(const core::Context& ctx,
                                                           db::Database& h, std::string_view portal,
                                                           std::string_view locid);

// Moves the customer found by account or contract number into the vacant
// location: the location's account and its meter's account become the
// customer's account. Records the "in" note, then enrols an MLPP meter.
// Errors: "location ID \"unassigned\" names no location",
// "failed looking up location %s: %w", "failed looking up meter on location %s: %w",
// "failed looking up customer account %s: %w", the pair check's text,
// "failed to move customer into location/meter" (a write, the begin or the
// commit failed; the cause is logged). A meter of another portal than the
// request's is refused (kind kPermission) unless the caller is the built-in
// "system" one.
[[nodiscard]] core::Result<Outcome> MoveIn(const core::Context& ctx, db::Pool& pool,
                                           std::string_view portal, std::string_view account,
                                           std::string_view locid,
                                           const database::SystemUser& user);

// Moves the occupant out: the location's account and its meter's account
// become "unassigned". Records two "out" notes (the first under the account
// that was at the location), then unenrols an MLPP meter.
// Errors as MoveIn without the customer lookup;
// "failed to move customer out of location/meter".
[[nodiscard]] core::Result<Outcome> MoveOut(const core::Context& ctx, db::Pool& pool,
                                            std::string_view portal, std::string_view locid,
                                            const database::SystemUser& user);

// Attaches a free meter to a location without a meter; the meter takes the
// location's account. Notes "install" and, with seal and fitter, "seal".
// Errors: "failed looking up location %s: %w", "failed looking up meter %s: %w",
// the pair check's text, "failed to add meter to location %s and account %s".
[[nodiscard]] core::Result<Outcome> AddMeter(const core::Context& ctx, db::Pool& pool,
                                             const Meter& m, const database::SystemUser& u);

// Detaches the location's meter; the location's security seal becomes the
// request's seal. Notes "remove" and, with seal and fitter, "seal".
// Errors: the lookups as AddMeter, the pair check's text,
// "failed to remove meter %s from location %s",
// "failed to remove meter from location %s and account %s".
[[nodiscard]] core::Result<Outcome> RemoveMeter(const core::Context& ctx, db::Pool& pool,
                                                const Meter& m, const database::SystemUser& u);

// Replaces the location's meter by a free meter, carrying the old meter's
// tariff to the location and the new meter. Notes "remove", "install" and,
// with seal and fitter, "seal".
// Errors: "failed looking up location %s, error: %w",
// "location %s has no meter to swap",
// "failed to find meter currently attached to location %s, error: %w",
// "failed to find new meter to swap for current meter on location %s: %w",
// "meter %s is same meter already on location",
// "meter %s still attached to a location or an account",
// "failed to preform meter swap from meter %s to meter %s".
[[nodiscard]] core::Result<Outcome> SwapMeter(const core::Context& ctx, db::Pool& pool,
                                              const Meter& m, const database::SystemUser& u);

// Whether the location and the meter may take part in the action. Messages:
// "location and meter records do not match or are out of sync",
// "location and meter already unassigned",
// "location and meter currently assigned to another account",
// "location either has no meter or has a different meter attached",
// "location/meter already attached to another entity" (the location has a
// meter, or the meter has a location).
[[nodiscard]] core::Status verifyLocMeter(const database::Location& loc,
                                          const database::Meter& meter, moveAction action);

// The enrolment commands after a committed change: for a "MultiSpeak_MLPP"
// meter, "UNENROLLPPM" when it lost its occupant or location (kMoveOut,
// kMeterRemoved); "ENROLLPPM" at once and "SETCREDIT" after the portal's
// mlpp_setcredit_delay minutes when it gained one (kMoveIn, kMeterAdded).
// Returns the immediate command's failure; the delayed credit is a timer on
// the runtime's executor (dropped when the service stops first) and logs its
// own failures.
[[nodiscard]] core::Status postMoveHooks(const core::Context& ctx, db::Pool& pool,
                                         database::Meter meter, std::string_view portal,
                                         moveAction action);

// One command for one meter: its mq row, then its pipe line. "SETCREDIT"
// carries the balance of the unit wallet of the meter's account (0 when the
// customer or wallet cannot be read). Errors: "<command> for meter <serial>: "
// followed by "failed to write to the MQ table: %w" or Send's error.
[[nodiscard]] core::Status sendCmd(const core::Context& ctx, db::Pool& pool,
                                   std::string_view portal, const database::Meter& meter,
                                   const connector::Command& command);

// How long the credit of an enrolment waits: the portal's mlpp_setcredit_delay
// (0 without an ami_config table) times `unit`, one minute of the delay (the
// runtime record's setcredit_delay_unit; tests shorten it).
std::chrono::milliseconds SetcreditDelay(const config::Config& cfg, std::string_view portal,
                                         std::chrono::milliseconds unit);

}  // namespace location
