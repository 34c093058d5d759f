// The check that a new row's key is new holds until the row is stored: the
// file claims the keys of its rows before it checks them, and a file that
// needs a key another running file holds is told so after a moment's wait.
#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <utility>

#include "clog/clog.h"
#include "database/import_keys.h"
#include "database/number_holds.h"
#include "database/numbers.h"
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

// The name of a table's new numbers in the message.
std::string_view NumberName(std::string_view table) {
  return table == "customers" ? "new account number" : "new location ID";
}

core::Error Held(std::string_view holder_portal, std::string_view own_portal,
                 std::string_view table, std::string_view what, std::string_view key) {
  // Another tenant's import is not named: the file's sender learns only
  // that one holds the key (which the duplicate check would tell it anyway
  // once that import has ended).
  std::string msg =
      holder_portal == own_portal ? std::string(kHeldInOwnPortal) : std::string(kHeldInOtherPortal);
  if (holder_portal == own_portal) msg.append(holder_portal);
  msg += " into ";
  msg.append(table);
  msg += " holds ";
  msg.append(what);
  msg += ' ';
  msg.append(key);
  msg += kSendAgain;
  return core::Error(core::ErrorKind::kConflict, std::move(msg));
}

// ---- New keys equal to numbers that other running files hold.

constexpr int64_t kMaxNumber = std::numeric_limits<int64_t>::max();

// Digits of n (0 or more).
int Digits(int64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The largest number of at most d digits.
int64_t LargestOf(int64_t d) {
  if (d >= 19) return kMaxNumber;
  int64_t p = 1;
  for (int64_t i = 0; i < d; ++i) p *= 10;
  return p - 1;
}

std::string Formed(const database::NumberHold& h, int64_t n) {
  return database::FormatNumber(h.pre, std::to_string(n), h.len);
}

// The block's identifiers as ranges in the keys' order: identifiers of one
// length (the prefix and as many digits) compare as their numbers do, so
// every key equal to one of them lies in the range of its length.
std::vector<database::KeyRange> RangesOf(const database::NumberHold& h) {
  std::vector<database::KeyRange> ranges;
  if (h.count <= 0) return ranges;
  const int64_t last = h.first > kMaxNumber - (h.count - 1) ? kMaxNumber : h.first + h.count - 1;
  for (int64_t n = std::max<int64_t>(h.first, 0); n <= last;) {
    const int64_t top = LargestOf(std::max<int64_t>(Digits(n), h.len));
    const int64_t hi = std::min(last, top);
    ranges.push_back({Formed(h, n), Formed(h, hi)});
    if (hi == kMaxNumber) break;
    n = hi + 1;
  }
  return ranges;
}

// Whether the key, by its form, is one of the block's identifiers; pre_form
// is the form of the block's prefix (before a digit).
bool IsNumberOf(const database::NumberHold& h, std::string_view pre_form,
                std::string_view key_form) {
  if (!key_form.starts_with(pre_form)) return false;
  const std::string_view digits = key_form.substr(pre_form.size());
  if (digits.empty() || digits.size() > 19) return false;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (n < h.first || n - h.first >= h.count) return false;
  return KeyForm(Formed(h, n)) == key_form;
}

// One of the keys (claimed by the file in its transaction) that equals a
// number of the block: the keys of printable ASCII compared by their forms,
// the others (and all of them when the prefix has no form) by the database,
// with every key that lies within the block's ranges taken as equal to one
// of its numbers.
core::Result<std::optional<std::string>> KeyOfBlock(
    db::Tx& tx, std::string_view kind, const database::NumberHold& h,
    const std::vector<std::string_view>& keys,
    const std::vector<std::optional<std::string>>& forms) {
  std::optional<std::string> pre_form = KeyForm(h.pre + "0");
  if (pre_form) pre_form->pop_back();
  std::vector<std::string_view> others;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!pre_form || !forms[i]) {
      others.push_back(keys[i]);
    } else if (IsNumberOf(h, *pre_form, *forms[i])) {
      return std::optional<std::string>(std::string(keys[i]));
    }
  }
  return database::FindClaimedKeyInRanges(tx, kind, others, RangesOf(h));
}

// A key of the file equal to a number that another running file holds: a
// contract equal to a held account number, a location name equal to a held
// location ID (the duplicate check compares them with those columns). The
// holder's records are not stored yet, so the file is told that the other
// holds it. A block whose lease lapsed is freed first (its file can then no
// longer end it); one that cannot be freed counts as held.
core::Status CheckHeldNumbers(const core::Context& ctx, db::Tx& tx, const FileHold& hold,
                              std::string_view portal, const std::vector<std::string_view>& keys) {
  const std::string_view kind = hold.table;
  if (keys.empty() || (kind != "customers" && kind != "locations")) return {};
  auto holds = database::OtherHolds(tx, kind, hold.holder);
  if (!holds) return core::Fail(holds.error());
  if (holds->empty()) return {};
  std::vector<std::optional<std::string>> forms;
  forms.reserve(keys.size());
  for (std::string_view k : keys) forms.push_back(KeyForm(k));
  for (const auto& other : *holds) {
    auto key = KeyOfBlock(tx, kind, other.hold, keys, forms);
    if (!key) return core::Fail(key.error());
    if (!*key) continue;
    if (other.lapsed) {
      auto freed = database::FreeLapsedHold(tx.pool(), other.hold);
      if (!freed) return core::Fail(freed.error());
      if (*freed) continue;
    }
    clog::From(ctx).Warn("a key of the file equals a number another running import holds",
                         {clog::StrCut("table", kind), clog::StrCut("key", **key),
                          clog::StrCut("holding_portal", other.hold.portal)});
    return core::Fail(Held(other.hold.portal, portal, kind, NumberName(kind), **key));
  }
  return {};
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
  return Held(holder_portal, own_portal, table, KeyName(table), key);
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
  // Checked after the claim and before the rows' duplicate checks: a number
  // held when this reads it is either still held or, its file committed,
  // one of the records those checks count.
  if (auto st = CheckHeldNumbers(ctx, tx, hold, portal, keys); !st) return st;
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
