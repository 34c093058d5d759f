// The check that a new row's key is new holds until the row is stored: the
// file claims the keys of its rows before it checks them, and a file that
// needs a key another running file holds is told so after a moment's wait.
#include <algorithm>
#include <functional>
#include <utility>

#include "clog/clog.h"
#include "database/import_keys.h"
#include "db/db.h"
#include "importer/internal.h"

namespace importer {
namespace {

using StepHook = std::function<void(ImportStep, std::string_view, std::string_view)>;

StepHook& StepHookSlot() {
  static StepHook hook;
  return hook;
}

// The part of HeldByAnother's message that tells it apart.
constexpr std::string_view kSendAgain = "; send the file again once it has ended";
constexpr std::string_view kHeldInOwnPortal = "another import of portal ";
constexpr std::string_view kHeldInOtherPortal = "an import of another portal";

// The name of a table's key in the message.
std::string_view KeyName(std::string_view table) {
  if (table == "customers") return "contract";
  if (table == "locations") return "locname";
  return "serialnum";
}

// The keys (column 0) of the rows that pass the row check, up to the first
// that fails (the file ends there), sorted, each once.
std::vector<std::string_view> KeysOf(Rows rows, core::Status (*check)(const Row&)) {
  std::vector<std::string_view> keys;
  keys.reserve(rows.size());
  for (const Row& row : rows) {
    if (!check(row)) break;
    keys.push_back(row[0]);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

std::string NewNumber(const FileHold& hold, size_t index) { return hold.numbers->Number(index); }

core::Error HeldByAnother(std::string_view holder_portal, std::string_view own_portal,
                          std::string_view table, std::string_view key) {
  // Another tenant's import is not named: the file's sender learns only
  // that one holds the key (which the duplicate check would tell it anyway
  // once that import has ended).
  std::string msg =
      holder_portal == own_portal ? std::string(kHeldInOwnPortal) : std::string(kHeldInOtherPortal);
  if (holder_portal == own_portal) msg.append(holder_portal);
  msg += " into ";
  msg.append(table);
  msg += " holds ";
  msg.append(KeyName(table));
  msg += ' ';
  msg.append(key);
  msg += kSendAgain;
  return core::Error(core::ErrorKind::kConflict, std::move(msg));
}

bool IsHeldByAnotherImport(const core::Error& err) {
  const std::string& m = err.message();
  return err.Is(core::ErrorKind::kConflict) && m.find(kSendAgain) != std::string::npos &&
         (m.starts_with(kHeldInOwnPortal) || m.starts_with(kHeldInOtherPortal));
}

RowCheck RowCheckOf(std::string_view table) {
  if (table == "customers") return verifyCustomerRow;
  if (table == "locations") return verifyLocationRow;
  if (table == "meters") return verifyMeterRow;
  return nullptr;
}

core::Status ClaimKeys(const core::Context& ctx, db::Tx& tx, const FileHold& hold,
                       std::string_view portal, Rows rows, core::Status (*check)(const Row&)) {
  const std::vector<std::string_view> keys = KeysOf(rows, check);
  const std::string_view kind = hold.table;
  if (hold.met_another) {
    // A run after a claim that waited for another file's key: who holds one
    // of them is read without waiting, and told.
    auto held = database::FindHeldKey(tx.pool(), kind, keys, hold.holder);
    if (!held) return core::Fail(held.error());
    if (*held) {
      const auto& log = clog::From(ctx);
      log.Warn("a key of the file is held by another running import",
               {clog::StrCut("table", kind), clog::StrCut("key", (*held)->key),
                clog::StrCut("holding_portal", (*held)->portal)});
      return core::Fail(HeldByAnother((*held)->portal, portal, kind, (*held)->key));
    }
  }
  AtImportStep(ImportStep::kBeforeClaim, kind, portal);
  if (auto st = database::ClaimImportKeys(tx, kind, keys, hold.holder, portal); !st) {
    // Another file holds one of the keys (the claim waited for it a moment),
    // or claimed one at the same moment: the unit runs again and looks.
    if (db::WorthRetrying(st.error())) {
      hold.met_another = true;
      clog::From(ctx).Info("a key of the file is held by another import, running the file again",
                           {clog::StrCut("table", kind), clog::Err(st.error())});
    }
    return st;
  }
  AtImportStep(ImportStep::kKeysClaimed, kind, portal);
  return {};
}

core::Status ReleaseKeys(db::Tx& tx, const FileHold& hold, Rows rows,
                         core::Status (*check)(const Row&)) {
  return database::ReleaseImportKeys(tx, hold.table, KeysOf(rows, check), hold.holder);
}

void SetImportStepHookForTest(StepHook hook) { StepHookSlot() = std::move(hook); }

void AtImportStep(ImportStep step, std::string_view table, std::string_view portal) {
  if (const auto& hook = StepHookSlot()) hook(step, table, portal);
}

}  // namespace importer
