// The balances of many accounts at once: six workers, each reading a group
// of accounts at a time with as few statements as the group allows.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "clog/clog.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/unitwallet.h"
#include "database/wallet.h"
#include "wallet/balance.h"
#include "wallet/meter_balance.h"

namespace wallet {
namespace {

constexpr int kWorkers = 6;
constexpr size_t kGroupSize = 512;

// The failure of an account inside the bulk call when the database failed
// one of its reads: the call fails as the database's, never with a balance
// that stands in for the one it could not read.
core::Error Unread(const std::string& name) {
  return core::Error(core::ErrorKind::kUnavailable,
                     "failed fetching balance information for account " + name);
}

// A meter's balance inside the bulk call: the step's, or {} for a failure
// of the meter's own; none when the database failed the read.
std::optional<WalletBalance> BulkBalance(const core::Result<WalletBalance>& step) {
  if (step) return *step;
  if (db::IsDatabaseCause(step.error())) return std::nullopt;
  return WalletBalance{};
}

// The names of a group the database failed to read, each failed so.
std::vector<Balance> Unreadable(std::span<const std::string> names) {
  std::vector<Balance> out(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].Account = names[i];
    out[i].Error = Unread(names[i]);
  }
  return out;
}

// The balances of a group of accounts: one statement reads their customers,
// one their meters and one each kind of their current wallets. An account the
// group's reads cannot settle alone (a key no single customer has, two meters
// sharing a serial number, a wallet not created yet) and every balance as of
// a date are read one by one (getBalaceInfoForAccount), with the same answers.
std::vector<Balance> GroupBalances(const core::Context& ctx, db::Database& h,
                                   std::string_view portal, const std::vector<std::string>& names,
                                   core::TimePoint end) {
  std::vector<std::optional<Balance>> found(names.size());
  const auto as_of = EndOf(end);
  auto customers = database::GetCustomersByKeys(h, portal, names);
  std::vector<std::string> accounts;
  std::vector<size_t> owner;  // accounts[j] is the customer of names[owner[j]]
  if (customers) {
    for (size_t i = 0; i < names.size(); ++i) {
      if ((*customers)[i]) {
        accounts.push_back((*customers)[i]->Account);
        owner.push_back(i);
      }
    }
  }
  auto meters = database::GetMetersOfAccounts(h, portal, accounts);
  const auto& log = clog::From(ctx);
  if (!customers || !meters) {
    const core::Error& failed = !customers ? customers.error() : meters.error();
    log.Warn("failed reading a group of accounts, reading them one by one",
             {clog::StrCut("portal", portal), clog::Err(failed)});
    if (db::IsDatabaseCause(failed)) return Unreadable(names);
  }
  if (customers && meters) {
    // The current wallets the meters ask for, each once.
    std::vector<std::string> currency;
    std::vector<std::pair<std::string, std::string>> units;
    for (size_t j = 0; j < accounts.size() && !as_of; ++j) {
      if (!(*meters)[j]) continue;
      for (const auto& m : *(*meters)[j]) {
        if (m.AMIWallet == "currency") currency.push_back(accounts[j]);
        if (m.AMIWallet == "units") units.emplace_back(accounts[j], m.Units);
      }
    }
    std::sort(currency.begin(), currency.end());
    currency.erase(std::unique(currency.begin(), currency.end()), currency.end());
    std::sort(units.begin(), units.end());
    units.erase(std::unique(units.begin(), units.end()), units.end());
    auto wallets = database::GetCurrencyWalletsOf(h, portal, currency);
    auto unit_wallets = database::GetUnitWalletsOf(h, portal, units);
    for (const auto* failed :
         {wallets ? nullptr : &wallets.error(), unit_wallets ? nullptr : &unit_wallets.error()}) {
      if (failed != nullptr) {
        log.Warn("failed reading the wallets of a group of accounts, reading them one by one",
                 {clog::StrCut("portal", portal), clog::Err(*failed)});
        if (db::IsDatabaseCause(*failed)) return Unreadable(names);
      }
    }
    auto currency_of = [&](const std::string& account) -> const database::Wallet* {
      if (!wallets) return nullptr;
      auto it = std::lower_bound(currency.begin(), currency.end(), account);
      if (it == currency.end() || *it != account) return nullptr;
      const auto& w = (*wallets)[static_cast<size_t>(it - currency.begin())];
      return w ? &*w : nullptr;
    };
    auto units_of =
        [&](const std::pair<std::string, std::string>& key) -> const database::UnitWallet* {
      if (!unit_wallets) return nullptr;
      auto it = std::lower_bound(units.begin(), units.end(), key);
      if (it == units.end() || *it != key) return nullptr;
      const auto& w = (*unit_wallets)[static_cast<size_t>(it - units.begin())];
      return w ? &*w : nullptr;
    };
    for (size_t j = 0; j < accounts.size(); ++j) {
      if (!(*meters)[j] || (*meters)[j]->empty()) continue;  // answered one by one
      const database::Customer& c = *(*customers)[owner[j]];
      Balance b;
      b.Account = names[owner[j]];
      for (const auto& m : *(*meters)[j]) {
        const database::Wallet* w = nullptr;
        const database::UnitWallet* uw = nullptr;
        if (!as_of && m.AMIWallet == "currency") w = currency_of(c.Account);
        if (!as_of && m.AMIWallet == "units") uw = units_of({c.Account, m.Units});
        std::optional<WalletBalance> one =
            w != nullptr    ? std::optional<WalletBalance>(FromWallet(ctx, *w))
            : uw != nullptr ? BulkBalance(FromUnitWallet(ctx, h, c, *uw, false))
                            : BulkBalance(BalanceOf(ctx, h, c, m, as_of));
        if (!one) {
          b.Error = Unread(b.Account);
          break;
        }
        b.Meter[m.SerialNumber] = std::move(*one);
      }
      found[owner[j]] = std::move(b);
      if (found[owner[j]]->Error) return Unreadable(names);
    }
  }
  std::vector<Balance> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(found[i] ? std::move(*found[i])
                           : getBalaceInfoForAccount(ctx, h, portal, names[i], end));
  }
  return out;
}

// The current balances of a group of accounts from one statement
// (ForEachAccountMeterWallet; code is the portal's currency), appended to
// out. A name is settled there when that statement settles it alone: the
// name is byte for byte the account or contract of exactly one customer, who
// has meters, each of them with the one wallet row its kind reads (no
// estimate asked). The other names are appended to rest, for GroupBalances;
// all of them when the read fails for a reason of its own. A read the
// database failed fails, with nothing appended.
core::Status SettledBalances(const core::Context& ctx, db::Database& h, std::string_view portal,
                             std::string_view code, std::span<const std::string> names,
                             std::vector<Balance>& out, std::vector<std::string>& rest) {
  const auto& log = clog::From(ctx);
  const bool debug = log.Enabled(clog::Level::kDebug);
  const bool estimates = EstimatesOn(ctx, portal);
  const size_t first = out.size();
  // What the rows of each name showed so far: those of the first half that
  // found its customer; its balance is out[first + slot].
  struct Key {
    int64_t uniq = 0;
    uint32_t slot = 0;
    bool any = false;
    bool unsettled = false;
    bool by_contract = false;
  };
  std::vector<Key> keys(names.size());
  struct Logged {
    size_t key;
    bool unit;
    std::string object;
  };
  std::vector<Logged> logs;  // debug: the wallets read, logged once their name is settled
  auto st = database::ForEachAccountMeterWallet(
      h, portal, code, names, [&](const database::AccountMeterWallet& r) -> core::Status {
        Key& k = keys[r.Key];
        if (k.unsettled) return {};
        if (r.Matched != names[r.Key]) {
          k.unsettled = true;  // matched by the collation alone
          return {};
        }
        if (!k.any) {
          k.any = true;
          k.uniq = r.CustomerUniq;
          k.by_contract = r.ByContract;
          k.slot = static_cast<uint32_t>(out.size() - first);
          out.emplace_back();
        } else if (k.uniq != r.CustomerUniq) {
          k.unsettled = true;  // two customers answer the name
          return {};
        } else if (k.by_contract != r.ByContract) {
          return {};  // the same customer by its account and its contract
        }
        auto& meters = out[first + k.slot].Meter;
        // No meter, a serial number twice, or a wallet of several rows.
        if (!r.HasMeter || meters.contains(r.Serial)) {
          k.unsettled = true;
          return {};
        }
        WalletBalance wb;
        if (r.AMIWallet == "currency") {
          if (!r.HasCurrency) {
            k.unsettled = true;  // no wallet yet: created by the one-by-one read
            return {};
          }
          wb.CurrWall = r.CurrencyBalance;
          if (debug) {
            database::Wallet w{std::string(r.CurrencyPortal), std::string(r.CurrencyWallet),
                               r.CurrencyBalance, r.CurrencyLastMod};
            logs.push_back({r.Key, false, w.LogObject()});
          }
        } else if (r.AMIWallet == "units") {
          if (!r.HasUnitWallet || estimates) {
            k.unsettled = true;
            return {};
          }
          wb.UnitWall = r.UnitBalance;
          wb.Units = r.UnitUnits;
          if (debug) {
            database::UnitWallet w;
            w.Uniq = r.UnitUniq;
            w.Portal = r.UnitPortal;
            w.Account = r.UnitAccount;
            w.Units = r.UnitUnits;
            w.Balance = r.UnitBalance;
            w.LastMod = r.UnitLastMod;
            logs.push_back({r.Key, true, w.LogObject()});
          }
        }
        meters.emplace(std::string(r.Serial), std::move(wb));
        return {};
      });
  if (!st) {
    log.Warn("failed reading a group of accounts, reading them one by one",
             {clog::StrCut("portal", portal), clog::Err(st.error())});
    out.resize(first);
    if (db::IsDatabaseCause(st.error())) return st;
    rest.insert(rest.end(), names.begin(), names.end());
    return {};
  }
  for (const Logged& l : logs) {
    if (keys[l.key].unsettled) continue;
    log.Debug(l.unit ? "GetUnitWalletOfCustomer returned" : "GetCurrencyWalletOfCustomer return",
              {clog::Raw("wallet", l.object)});
  }
  // The settled balances keep their places, in the order of their names'
  // first rows; the others are dropped and their names go to rest.
  std::vector<bool> drop(out.size() - first, false);
  for (size_t i = 0; i < names.size(); ++i) {
    const Key& k = keys[i];
    if (k.any && !k.unsettled) {
      out[first + k.slot].Account = names[i];
      continue;
    }
    if (k.any) drop[k.slot] = true;
    rest.push_back(names[i]);
  }
  size_t kept = first;
  for (size_t j = 0; j < drop.size(); ++j) {
    if (drop[j]) continue;
    if (kept != first + j) out[kept] = std::move(out[first + j]);
    ++kept;
  }
  out.resize(kept);
  return {};
}

// The balances of a group: what one statement settles, the rest as
// GroupBalances reads it. code: the portal's currency, when it was read.
std::vector<Balance> BalancesOf(const core::Context& ctx, db::Database& h, std::string_view portal,
                                const std::optional<std::string>& code,
                                std::span<const std::string> names, core::TimePoint end) {
  if (!core::IsZeroTime(end) || !code) {
    return GroupBalances(ctx, h, portal, std::vector<std::string>(names.begin(), names.end()), end);
  }
  std::vector<Balance> out;
  out.reserve(names.size());
  std::vector<std::string> rest;
  if (!SettledBalances(ctx, h, portal, *code, names, out, rest)) return Unreadable(names);
  if (!rest.empty()) {
    for (auto& b : GroupBalances(ctx, h, portal, rest, end)) out.push_back(std::move(b));
  }
  return out;
}

// The shared state of one bulk call: the job list, the results in order of
// completion, and the stop flag; guarded by mu.
struct BulkState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  size_t next = 0;
  size_t group = 1;                 // accounts a worker takes at a time
  std::optional<std::string> code;  // the portal's currency, read once for the group reads
  size_t running = 0;
  bool stop = false;
  Balances results;
  std::optional<core::Error> failed;
  // What the database did to the workers' reads, for the caller to answer.
  db::TroubleSeen trouble;
};

void Work(const std::shared_ptr<BulkState>& s, const core::Context& ctx, db::Database& h,
          const std::string& portal, core::TimePoint end, int worker) {
  std::unique_lock lock(s->mu);
  if (s->stop) return;  // a call that already ended: ctx and h may be gone
  ++s->running;
  const auto& log = clog::From(ctx);
  while (!s->stop && !s->failed && s->next < s->names.size()) {
    const size_t from = s->next;
    const size_t to = std::min(s->names.size(), from + s->group);
    s->next = to;
    // The names stay as they are until the call ends: read without the lock.
    const std::span<const std::string> names(s->names.data() + from, to - from);
    lock.unlock();
    log.Debug("fetching balance information for account meter pair(s)",
              {clog::Int("worker", worker), clog::StrCut("portal", portal),
               clog::StrCut("account", names.front()),
               clog::Int("accounts", static_cast<int64_t>(names.size()))});
    std::vector<Balance> group;
    // A worker may run on a thread of its own: what the database did to its
    // reads goes back to the caller with its results.
    db::TroubleWatch watch;
    try {
      group = BalancesOf(ctx, h, portal, s->code, names, end);
    } catch (const std::exception& e) {
      log.Warn("recovered from paniced worker",
               {clog::Int("worker", worker), clog::Str("error", e.what())});
      group.clear();
      for (const auto& name : names) {
        Balance b;
        b.Account = name;
        b.Error = core::Error(core::ErrorKind::kInternal,
                              "failed fetching balance information for account " + name);
        group.push_back(std::move(b));
      }
    }
    for (const auto& b : group) {
      if (!log.Enabled(clog::Level::kDebug)) break;
      log.Debug("fetched balance information for account meter pair(s)",
                {clog::Int("worker", worker), clog::StrCut("portal", portal),
                 clog::StrCut("account", b.Account), clog::Raw("wallet_balance", b.LogObject())});
    }
    lock.lock();
    s->trouble.Add(watch.Seen());
    // A read the database failed fails the call, whatever stood in for it.
    if (watch.seen() != db::Trouble::kNone && !s->failed) s->failed = Unread(names.front());
    for (auto& b : group) {
      if (b.Error && !s->failed) s->failed = *b.Error;
      if (!s->stop) s->results.push_back(std::move(b));
    }
    s->cv.notify_all();
  }
  if (s->stop) log.Debug("worker received stop signal", {clog::Int("worker", worker)});
  --s->running;
  s->cv.notify_all();
}

}  // namespace

Balance getBalaceInfoForAccount(const core::Context& ctx, db::Database& h, std::string_view portal,
                                const std::string& name, core::TimePoint end) {
  const auto& log = clog::From(ctx);
  Balance out;
  out.Account = name;
  auto c = database::GetCustomer(h, portal, name);
  if (!c) {
    log.Error(
        "failed looking up customer details",
        {clog::StrCut("portal", portal), clog::StrCut("account", name), clog::Err(c.error())});
    out.Error = core::Error(c.error().kind(), "failed looking up account " + name + " on portal " +
                                                  std::string(portal));
    return out;
  }
  auto serials = database::GetAllMetersOnCustomer(h, *c);
  if (!serials || serials->empty()) {
    if (!serials) {
      log.Error("failed to get a list of all meters on account",
                {clog::Raw("customer", c->LogObject()), clog::Err(serials.error())});
    } else {
      log.Error("failed to get a list of all meters on account",
                {clog::Raw("customer", c->LogObject())});
    }
    out.Error =
        core::Error(core::ErrorKind::kNoRows, "failed fetching list of meters on account " + name);
    return out;
  }
  log.LogLazy(clog::Level::kDebug, "GetAllMetersOnCustomer returned", [&] {
    return std::vector<clog::Field>{clog::Raw("customer", c->LogObject()),
                                    clog::Int("meters", static_cast<int64_t>(serials->size()))};
  });
  for (const auto& serial : *serials) {
    auto m = database::GetCustomerMeter(h, *c, serial);
    if (!m) {
      log.Error("failed to get meter details",
                {clog::Raw("customer", c->LogObject()), clog::StrCut("meter", serial),
                 clog::Err(m.error())});
      out.Error = core::Error(m.error().kind(), "failed to get meter details for meter " + serial);
      return out;
    }
    auto b = BulkBalance(BalanceOf(ctx, h, *c, *m, EndOf(end)));
    if (!b) {
      out.Error = Unread(name);
      return out;
    }
    out.Meter[serial] = std::move(*b);
  }
  return out;
}
std::vector<std::string> filterAccountList(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

core::Result<Balances> GetBulkWalletBalances(const core::Context& ctx, db::Database& h,
                                             std::string_view portal,
                                             std::vector<std::string> accounts,
                                             core::TimePoint end) {
  const auto& log = clog::From(ctx);
  log.Debug(
      "getting wallet balances for accounts",
      {clog::StrCut("portal", portal), clog::Int("accounts", static_cast<int64_t>(accounts.size())),
       clog::Str("end_date", core::FormatRFC3339(end))});
  auto names = filterAccountList(std::move(accounts));
  // An empty name is no account: it is dropped rather than left without a result.
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  log.Debug("filtered account list to remove duplicate accounts",
            {clog::Int("accounts", static_cast<int64_t>(names.size()))});
  auto s = std::make_shared<BulkState>();
  s->names = std::move(names);
  const size_t want = s->names.size();
  s->results.reserve(want);
  // Each worker reads a group of accounts at a time: as many groups as make
  // every worker take the same number of them, each of at most kGroupSize.
  const size_t rounds =
      std::max<size_t>(1, (want + kWorkers * kGroupSize - 1) / (kWorkers * kGroupSize));
  s->group = std::max<size_t>(1, (want + kWorkers * rounds - 1) / (kWorkers * rounds));
  // The current balances are read in the portal's currency: it is read once
  // for every group. Without it every group is read the slower way.
  if (core::IsZeroTime(end) && want > 0) {
    if (auto p = database::GetPortal(h, portal)) {
      s->code = p->Currency.MnyTxt;
    } else {
      log.Warn("failed reading a group of accounts, reading them one by one",
               {clog::StrCut("portal", portal), clog::Err(p.error())});
      if (db::IsDatabaseCause(p.error())) return core::Fail(Unread(s->names.front()));
    }
  }
  const std::string portal_text(portal);

  // Six workers: five on the process's executor (threads it already owns)
  // and the caller itself, so the call always makes progress even when the
  // executor runs none of them.
  if (core::Executor* ex = ctx.Rt().executor; ex != nullptr && want > 1) {
    for (int w = 1; w < kWorkers; ++w) {
      (void)ex->RunShort("walletBalanceWorker",
                         [s, &ctx, &h, portal_text, end, w](std::stop_token) {
                           Work(s, ctx, h, portal_text, end, w);
                           return core::Status{};
                         });
    }
  }
  Work(s, ctx, h, portal_text, end, 0);

  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->failed || s->results.size() == want; });
  // Stop: no worker takes another job; wait for those computing, since they
  // use this call's context and handle.
  s->stop = true;
  s->cv.wait(lock, [&] { return s->running == 0; });
  // A worker on another thread may have met the database's trouble (it has
  // failed the call then): it counts for this caller.
  db::NoteSeen(s->trouble);
  if (s->failed) return core::Fail(*s->failed);
  return std::move(s->results);
}

}  // namespace wallet
