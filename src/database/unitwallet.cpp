#include "database/unitwallet.h"

#include <chrono>

#include "database/customers.h"

namespace database {
namespace {

constexpr std::string_view kTransOfCustomer =
    "SELECT uniq, portal, account, target, login, type, `transaction`, amount, units, description, "
    "created, "
    "lastmod FROM unitwalltrans WHERE portal = ? AND account = ? ORDER BY created DESC, uniq DESC "
    "LIMIT ?";
constexpr std::string_view kUnitWalletOfCustomer =
    "SELECT uniq, portal, account, units, balance, lastmod FROM unitwallet "
    "WHERE portal = ? AND account = ? AND units = ? LIMIT 1";
constexpr std::string_view kInsertUnitWallet =
    "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES (?, ?, ?, ?, ?)";

void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

}  // namespace

core::Result<std::vector<UnitWalletTrans>> GetUnitWalletTransOfCustomer(Database& h,
                                                                        const Customer& c,
                                                                        uint64_t limit) {
  auto rows = h.Query(kTransOfCustomer, {c.Portal, c.Account, limit});
  if (!rows) {
    return core::Fail(
        core::Wrap(rows.error(), "failet to get list of unit wallet transactions for customer"));
  }
  std::vector<UnitWalletTrans> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    UnitWalletTrans t;
    auto st =
        row.Scan(t.Uniq, t.Portal, t.Account, t.Target, t.Login, t.Type, t.Transaction, t.Amount,
                 t.Units, db::OrZero(t.Description), db::OrZero(t.Created), db::OrZero(t.LastMod));
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse unit wallet transaction"));
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<UnitWallet> GetUnitWalletOfCustomer(Database& h, const Customer& c,
                                                 std::string_view units) {
  auto row = h.QueryRow(kUnitWalletOfCustomer, {c.Portal, c.Account, units});
  if (!row) {
    if (!row.error().Is(core::ErrorKind::kNoRows)) return core::Fail(row.error());
    UnitWallet w;
    w.Portal = c.Portal;
    w.Account = c.Account;
    w.Units = units;
    w.LastMod = std::chrono::system_clock::now();
    if (auto st = CreateNewUnitWallet(h, w); !st) return core::Fail(st.error());
    return w;
  }
  UnitWallet w;
  if (auto st = row->Scan(w.Uniq, w.Portal, w.Account, w.Units, db::OrZero(w.Balance),
                          db::OrZero(w.LastMod));
      !st) {
    return core::Fail(st.error());
  }
  return w;
}

core::Status CreateNewUnitWallet(Database& h, UnitWallet& w) {
  auto res = h.Exec(kInsertUnitWallet, {w.Portal, w.Account, w.Units, w.Balance, w.LastMod});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to create new unit wallet record"));
  w.Uniq = static_cast<int64_t>(res->last_insert_id);
  return {};
}

std::string UnitWallet::LogObject() const {
  core::JsonWriter w;
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("balance", Balance)
      .Field("units", Units)
      .EndObject();
  return w.Take();
}

void UnitWalletTrans::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("uniq", Uniq);
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "account", Account);
  OmitEmpty(w, "target", Target);
  OmitEmpty(w, "login", Login);
  OmitEmpty(w, "type", Type);
  OmitEmpty(w, "transaction", Transaction);
  w.Field("amount", Amount);
  OmitEmpty(w, "units", Units);
  OmitEmpty(w, "description", Description);
  w.Field("created", Created).Field("lastmod", LastMod).EndObject();
}

std::string UnitWalletTrans::LogObject() const {
  core::JsonWriter w;
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("target", Target)
      .Field("login", Login)
      .Field("type", Type)
      .Field("transaction", Transaction)
      .Field("amount", Amount)
      .Field("units", Units)
      .Field("description", Description)
      .Field("created", Created)
      .Field("lastmod", LastMod)
      .EndObject();
  return w.Take();
}

void WriteUnitWalletTransList(core::JsonWriter& w, const std::vector<UnitWalletTrans>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& t : list) t.WriteJson(w);
  w.EndArray();
}

}  // namespace database
