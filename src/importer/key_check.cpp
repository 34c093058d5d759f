// The check that a new row's key is new holds until the row is stored: the
// file claims the keys of its rows before it checks them, and a file that
// needs a key another running file holds is told so at once.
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

// The name of a table's key in the message.
std::string_view KeyName(std::string_view table) {
  if (table == "customers") return "contract";
  if (table == "locations") return "locname";
  return "serialnum";
}

}  // namespace

std::string NewNumber(const FileHold& hold, size_t index) { return hold.numbers->Number(index); }

core::Error HeldByAnother(std::string_view portal, std::string_view table, std::string_view key) {
  std::string msg = "another import of portal ";
  msg.append(portal);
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
  return err.Is(core::ErrorKind::kConflict) &&
         err.message().find(kSendAgain) != std::string::npos &&
         err.message().starts_with("another import of portal ");
}

core::Status ClaimKeys(const core::Context& ctx, db::Tx& tx, const FileHold& hold,
                       std::string_view portal, Rows rows, core::Status (*check)(const Row&)) {
  std::vector<std::string_view> keys;
  keys.reserve(rows.size());
  for (const Row& row : rows) {
    if (!check(row)) break;  // the file ends at this row
    keys.push_back(row[0]);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::string_view kind = hold.table;
  // Another file's key is met here without waiting for it.
  auto held = database::FindHeldKey(tx.pool(), kind, keys, hold.holder);
  if (!held) return core::Fail(held.error());
  if (*held) {
    const auto& log = clog::From(ctx);
    log.Warn("a key of the file is held by another running import",
             {clog::StrCut("table", kind), clog::StrCut("key", (*held)->key),
              clog::StrCut("holding_portal", (*held)->portal)});
    return core::Fail(HeldByAnother((*held)->portal, kind, (*held)->key));
  }
  AtImportStep(ImportStep::kKeysLooked, kind, portal);
  if (auto st = database::ClaimImportKeys(tx, kind, keys, hold.holder, portal); !st) {
    // A file that claimed one of the keys at the same moment: the unit runs
    // again and meets it above.
    if (db::WorthRetrying(st.error())) {
      clog::From(ctx).Info("a key of the file met another import's, running the file again",
                           {clog::StrCut("table", kind), clog::Err(st.error())});
    }
    return st;
  }
  AtImportStep(ImportStep::kKeysClaimed, kind, portal);
  return {};
}

void SetImportStepHookForTest(StepHook hook) { StepHookSlot() = std::move(hook); }

void AtImportStep(ImportStep step, std::string_view table, std::string_view portal) {
  if (const auto& hook = StepHookSlot()) hook(step, table, portal);
}

}  // namespace importer
