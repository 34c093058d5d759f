// Pieces shared by the move and the meter operations of this package.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/database.h"
#include "database/meters.h"
#include "life/life.h"
#include "location/location.h"

namespace core {
struct Context;
}

namespace location::internal {

inline constexpr std::string_view kMLPP = "MultiSpeak_MLPP";

// Tenant isolation: a caller touches only meters of the request's portal
// unless the access rules let it reach every portal (the meter lookups
// search every portal). The marker record of an empty link is no row and
// always passes.
bool MayTouch(const database::SystemUser& caller, std::string_view portal,
              const database::Meter& meter);
// The refusal of MayTouch (kind kPermission), logged at error level.
core::Error OtherPortal(const core::Context& ctx, const database::SystemUser& caller,
                        const database::Meter& meter);

// A note of the request's portal by the caller, created now.
life::Life MakeNote(std::string_view portal, std::string_view account, std::string_view locid,
                    std::string_view serial, std::string_view event, std::string_view login);

// The answer of a change whose transaction (database::InTx) did not commit:
// a failure to begin is logged ("failed to start database transaction") and
// answered with begin_failed; a failed work step gives its own error (logged
// where it happened); a failed commit is logged with commit_log and answered
// with commit_failed.
core::Error ChangeFailed(const core::Context& ctx, const database::TxFailure& f,
                         std::string_view commit_log, const core::Error& begin_failed,
                         const core::Error& commit_failed);

// The outcome of a committed change from the statuses of its immediate commands.
Outcome OutcomeOf(const std::vector<core::Status>& commands);

}  // namespace location::internal
