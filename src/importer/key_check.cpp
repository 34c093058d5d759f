// The check that a new row's key is new holds until the row is stored: the
// counter of the table's new keys is locked before the file reads anything.
#include <functional>
#include <utility>

#include "clog/clog.h"
#include "database/numbers.h"
#include "db/db.h"
#include "importer/internal.h"

namespace importer {
namespace {

std::function<void(std::string_view)>& Hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

core::Status HoldNewKeys(const core::Context& ctx, db::Tx& tx, std::string_view counter) {
  if (auto st = database::LockNumbers(tx, counter); !st) {
    clog::From(ctx).Error("failed to hold the numbering of new records",
                          {clog::StrCut("counter", counter), clog::Err(st.error())});
    return st;
  }
  return {};
}

void SetKeyCheckHookForTest(std::function<void(std::string_view table)> hook) {
  Hook() = std::move(hook);
}

void BeforeKeyCheck(std::string_view table) {
  if (const auto& hook = Hook()) hook(table);
}

}  // namespace importer
