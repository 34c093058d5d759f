// Pieces shared by the move and the meter operations of this package.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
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

// Begins the change's transaction; logs a failure ("failed to start database
// transaction") and returns null.
std::unique_ptr<db::Tx> BeginTx(const core::Context& ctx, db::Pool& pool);
// Commits; logs a failure at error level with log_text and returns false
// (the failed commit has rolled the transaction back).
bool CommitTx(const core::Context& ctx, db::Tx& tx, std::string_view log_text);
// Rolls back, ignoring a failure of the rollback itself.
void RollbackTx(db::Tx& tx);

// The outcome of a committed change from the statuses of its immediate commands.
Outcome OutcomeOf(const std::vector<core::Status>& commands);

}  // namespace location::internal
