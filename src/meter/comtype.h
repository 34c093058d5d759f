// Communication types of meters: the listing by type, the switch of one
// meter's type with the prepayment enrolment that a switch between
// "MultiSpeak" and "MultiSpeak_MLPP" brings, and the check of reported
// prepayment states.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/meters.h"
#include "meter/ami.h"

namespace db {
class Pool;
class Tx;
}  // namespace db
namespace database {
struct SystemUser;
}

namespace meter {

inline constexpr std::string_view kComMultiSpeak = "MultiSpeak";
inline constexpr std::string_view kComMLPP = "MultiSpeak_MLPP";

// The portal's meters whose type equals com exactly ("all": every one), in
// Meters. A failed read shows as one error entry without a serial number.
Data GetMetersWithComs(const core::Context& ctx, db::Database& h, std::string_view portal,
                       std::string_view com);

// The same list handed to each one entry at a time while the meters are
// read, none kept. A failed read is logged and returned (also after entries
// went to each); a failure of each ends the read and comes back unchanged.
[[nodiscard]] core::Status GetMetersWithComsEach(
    const core::Context& ctx, db::Database& h, std::string_view portal, std::string_view com,
    const std::function<core::Status(const MeterCom&)>& each);

// Switches the meter to a type of the catalogue in a transaction of its own
// (only the meter's com and lastmod are written), then sends the enrolment
// commands and records the note "comchange" with the caller's login. The
// meter's own type gives an empty Data and changes nothing. Errors:
// "failed fetching list of supported com-types", "invalid or unsupported
// com-type: <type>", "failed fetching information for meter <serial>",
// "failed to update com-type for meter %s to %s", the transaction's failure.
[[nodiscard]] core::Result<Data> UpdateMeterComType(const core::Context& ctx, db::Pool& pool,
                                                    std::string_view portal,
                                                    std::string_view serial,
                                                    std::string_view new_com,
                                                    const database::SystemUser& caller);

// The enrolment commands that a switch inside another operation's
// transaction owes; they go out with SendOwedCommands after that
// transaction has committed, and are dropped when it rolls back.
struct OwedCommands {
  struct Owed {
    std::string portal;
    database::Meter meter;  // with its new type
    std::string old_com;
  };
  std::vector<Owed> switches;
};

// The switch inside the caller's transaction: checks the type against the
// catalogue, writes the meter's com, and adds the enrolment it brings to
// owed. Errors: "<type> is not a valid com-type", "failed to update com-type
// for meter %s to %s".
[[nodiscard]] core::Status TrinityUpdateCom(const core::Context& ctx, db::Tx& tx,
                                            const database::Meter& meter, std::string_view new_com,
                                            OwedCommands& owed);

// The wait between an enrolment and its credit: the portal's
// mlpp_setcredit_delay (0 when not set or not positive) in the runtime's
// delay unit (minutes in service).
[[nodiscard]] std::chrono::milliseconds CreditDelay(const core::Context& ctx,
                                                    std::string_view portal);

// Sends what the committed switches owe (enrolment now, the credit after the
// portal's mlpp_setcredit_delay on the executor).
void SendOwedCommands(const core::Context& ctx, db::Pool& pool, const OwedCommands& owed);

// One reported prepayment state of a meter.
struct PPMState {
  std::string SerialNumber;
  std::string ComTypeSource;
  bool PPMActive = false;
};

// Notes "com-type-mismatch" for meters whose type contradicts the state
// that "multispeak" reports; nothing else is changed, failures are logged.
void VerifyPPMState(const core::Context& ctx, db::Database& h, const std::vector<PPMState>& list);

}  // namespace meter
