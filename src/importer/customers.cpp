// Customer rows: import (new customers with new account numbers) and update
// (contact and address data of existing customers).
//
// Import applies runs of plain rows (rows that pass their checks, are no
// duplicate and link nothing) with one duplicate count, one numbering step
// and one insert per run; every other row goes through the single-row steps.
// Both give the same rows, numbers, answers and texts.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "clog/clog.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "database/trinity.h"
#include "db/db.h"
#include "importer/internal.h"
#include "life/life.h"
#include "systemusers/user.h"

namespace importer {
namespace {

using database::kCustomerRowLocName;
using database::kCustomerRowSerial;
using database::kUnassigned;

constexpr size_t kRunRows = 1000;  // rows of a run at most

// ---- One row at a time.

// The single-row steps of an import row (every check, numbering, insert,
// link and note); line is the row's line in the file.
core::Status InsertOne(const core::Context& ctx, db::Tx& tx, Row& row, int64_t line,
                       std::string_view account, std::string_view portal, Data& data, Owed& owed) {
  const auto& log = clog::From(ctx);
  LogRow(log, "importing row into customers", line, row);
  if (auto st = verifyCustomerRow(row); !st) {
    log.Error("row failed data validation", {clog::Int("row", line - 1), clog::Err(st.error())});
    return core::Fail(LineError("row failed data validation on line ", line));
  }
  auto dups = database::CountCustomersWithKey(tx, row[0]);
  if (!dups && db::IsDatabaseCause(dups.error())) {
    // A count the database could not give is no duplicate: the transaction
    // is gone (a lock wait, a conflict, the connection, a table or the
    // writes refused), which the unit's run again or its failure says.
    LogFailure(log, tx, dups.error(), "failed to look for duplicate customers",
               {clog::Int("row", line), clog::Err(dups.error())});
    return core::Fail(dups.error());
  }
  if (!dups || *dups > 0) {
    const int64_t count = dups.value_or(0);
    // The contract under its own name; "locname" carries it too, as log
    // readers of earlier releases know it.
    if (dups) {
      log.Error("possible duplicate customer found in import file",
                {clog::Int("row", line), clog::StrCut("contract", row[0]),
                 clog::StrCut("locname", row[0]), clog::Int("dup_count", count)});
    } else {
      log.Error("possible duplicate customer found in import file",
                {clog::Int("row", line), clog::StrCut("contract", row[0]),
                 clog::StrCut("locname", row[0]), clog::Int("dup_count", count),
                 clog::Err(dups.error())});
    }
    return core::Fail(
        LineError("possible duplicate customer found on line ", line, ", contract: " + row[0]));
  }
  auto inserted = database::InsertCustomer(tx, portal, account, row);
  if (!inserted) {
    LogFailure(log, tx, inserted.error(), "failed creating new customer entity",
               {clog::Err(inserted.error())});
    return core::Fail(LineError("failed creating new customer on line ", line));
  }
  const std::string& locname = row[kCustomerRowLocName];
  const std::string& serial = row[kCustomerRowSerial];
  if (locname != kUnassigned || serial != kUnassigned) {
    auto customer = database::GetCustomer(tx, portal, inserted->Account);
    if (!customer) {
      LogFailure(log, tx, customer.error(), "failed creating trinity",
                 {clog::StrCut("vantu_account", inserted->Account), clog::StrCut("loc_id", locname),
                  clog::StrCut("meter_sn", serial), clog::Err(customer.error())});
      return core::Fail(LineError("failed creating trinity on line ", line,
                                  ", possible invalid location or meter information"));
    }
    auto current = getMeterLoc(ctx, tx, *customer);
    if (!current) {
      return core::Fail(LineError("failed creating trinity on line ", line,
                                  ", possible invalid location or meter information"));
    }
    TrinityDetails details{&*customer, &current->Location, &current->Meter, {}, &owed};
    details.Keys["account"] = customer->Account;
    if (locname != kUnassigned) details.Keys["sn"] = serial;
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("trinity keys from file", {clog::Raw("keys", PairJson(locname, serial))});
    }
    if (auto st = trinityFromCustomer(ctx, tx, details, {locname, serial}); !st) {
      LogFailure(log, tx, st.error(), "failed updating meter entity", {clog::Err(st.error())});
      return core::Fail(LineError("failed updating meter information on line ", line));
    }
    auto note = life::NewNote(portal, inserted->Account, current->Location.LocID,
                              current->Meter.SerialNumber, "create");
    if (!note) return core::Fail(core::Wrap(note.error(), "failed to recorde life note"));
    note->Login = CallerLogin(ctx);
    note->Description = "Customer " + inserted->Account + " created via trinity importer";
    if (auto st = life::RecordLifeNote(ctx, tx, *note); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to recorde life note"));
    }
  }
  data.Imported += inserted->Inserted;
  data.Key.push_back(KeyMap{inserted->Account, row[0]});
  return {};
}

// ---- Runs of plain rows.

// Lookups of the locname column, one per distinct value in a file: the
// locations of the portal do not change their locid or locname while a
// customers file is applied.
class LocnameCache {
 public:
  LocnameCache(db::Database& tx, std::string_view portal) : tx_(tx), portal_(portal) {}
  // The location ID the key names ("unassigned" for none); null when the
  // lookup failed (the row goes through the single-row steps, which fail
  // it, or link nothing for a failure of the lookup's own).
  const std::string* Resolve(const std::string& key) {
    auto it = cache_.find(key);
    if (it != cache_.end()) return &it->second;
    auto found = database::lookupByLocname(tx_, portal_, key);
    if (!found) return nullptr;
    return &cache_.emplace(key, std::move(*found)).first->second;
  }

 private:
  db::Database& tx_;
  std::string portal_;
  std::unordered_map<std::string, std::string> cache_;
};

// The plain rows from rows[from] on (at most kRunRows): rows that pass the
// row check, whose contract has a key form met in no earlier row of the run,
// and that link nothing. Duplicates against the table are not looked at here.
size_t PlainPrefix(Rows rows, size_t from, LocnameCache& locnames) {
  std::unordered_set<std::string> seen;
  const size_t end = std::min(rows.size(), from + kRunRows);
  size_t i = from;
  for (; i < end; ++i) {
    const Row& row = rows[i];
    if (!verifyCustomerRow(row)) break;
    auto form = KeyForm(row[0]);
    if (!form || !seen.insert(*form).second) break;
    if (row[kCustomerRowSerial] != kUnassigned) break;
    const std::string* locid = locnames.Resolve(row[kCustomerRowLocName]);
    if (locid == nullptr || *locid != kUnassigned) break;
  }
  return i - from;
}

// Applies rows[from, from + n) as plain rows; returns how many were applied
// (a prefix; the row after it, if any, goes through the single-row steps).
core::Result<size_t> ApplyRun(const core::Context& ctx, db::Tx& tx, Rows rows, size_t from,
                              size_t n, std::string_view portal, Data& data, Owed& owed,
                              const FileHold& hold) {
  std::vector<std::string_view> contracts;
  contracts.reserve(n);
  for (size_t i = 0; i < n; ++i) contracts.push_back(rows[from + i][0]);
  // One look for any of the contracts first; only when one is found are the
  // contracts counted one by one, to end the run before the first of them.
  auto any = database::AnyCustomerWithKeys(tx, contracts);
  if (!any) return size_t{0};  // the single-row steps report it
  if (*any) {
    auto counts = database::CountCustomersWithKeys(tx, contracts);
    if (!counts) return size_t{0};
    for (size_t i = 0; i < n; ++i) {
      if ((*counts)[i] != 0) {
        n = i;
        break;
      }
    }
  }
  // Each row takes the number of its place in the file.
  std::vector<std::string> accounts;
  accounts.reserve(n);
  for (size_t i = 0; i < n; ++i) accounts.push_back(NewNumber(hold, rows.base + from + i));
  // A contract that equals the account number of an earlier row of the run
  // ends the run there: its check must see that row.
  std::unordered_set<std::string> issued;
  for (size_t i = 0; i < n; ++i) {
    auto contract = KeyForm(contracts[i]);
    if (!contract || issued.count(*contract) > 0) {
      n = i;
      accounts.resize(n);
      break;
    }
    auto account = KeyForm(accounts[i]);
    issued.insert(account ? *account : std::string());
    if (!account) {
      // An account number the run cannot compare: the rows after it go alone.
      n = i + 1;
      accounts.resize(n);
      break;
    }
  }
  if (n == 0) return size_t{0};
  std::vector<const database::CustomerRow*> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) batch.push_back(&rows[from + i]);
  auto inserted = database::insertCustomers(tx, portal, batch, accounts);
  if (!inserted) {
    // The rows go through the single-row steps, which name the failing one.
    for (size_t i = 0; i < n; ++i) {
      if (auto st = InsertOne(ctx, tx, rows[from + i], rows.Line(from + i), accounts[i], portal,
                              data, owed);
          !st) {
        return core::Fail(st.error());
      }
    }
    return n;
  }
  const auto& log = clog::From(ctx);
  for (size_t i = 0; i < n; ++i) {
    Row& row = rows[from + i];
    LogRow(log, "importing row into customers", rows.Line(from + i), row);
    row[kCustomerRowLocName] = std::string(kUnassigned);  // as its lookup resolved it
    data.Imported += 1;
    data.Key.push_back(KeyMap{accounts[i], row[0]});
  }
  return n;
}

}  // namespace

core::Status parseCustomersInsert(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold& hold) {
  // A contract found new stays new until its customer is inserted.
  if (auto st = ClaimKeys(ctx, tx, hold, portal, rows, verifyCustomerRow); !st) return st;
  LocnameCache locnames(tx, portal);
  size_t i = 0;
  while (i < rows.size()) {
    const size_t plain = PlainPrefix(rows, i, locnames);
    if (plain > 1) {
      auto applied = ApplyRun(ctx, tx, rows, i, plain, portal, data, owed, hold);
      if (!applied) return core::Fail(applied.error());
      i += *applied;
      if (*applied == plain) continue;
    }
    if (i >= rows.size()) break;
    if (auto st = InsertOne(ctx, tx, rows[i], rows.Line(i), NewNumber(hold, rows.base + i), portal,
                            data, owed);
        !st) {
      return st;
    }
    ++i;
  }
  return {};
}

core::Status parseCustomersUpdate(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold&) {
  const auto& log = clog::From(ctx);
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    const int64_t line = rows.Line(i);
    LogRow(log, "updating row in customers", line, row);
    if (auto st = verifyCustomerRow(row); !st) {
      log.Error("row failed data validation",
                {clog::Int("row", line - 1), clog::Raw("row contents", RowJson(row)),
                 clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "error on line " + std::to_string(line)));
    }
    core::Result<database::Customer> customer = core::Fail(core::NoRows());
    if (auto keys = database::FindCustomerKeys(tx, portal, row[0]); keys) {
      customer = database::GetCustomer(tx, portal, keys->Account);
    } else {
      customer = core::Fail(keys.error());
    }
    if (!customer) {
      LogFailure(log, tx, customer.error(), "failed to lookup account information",
                 {clog::StrCut("contract", row[0]), clog::Err(customer.error())});
      return core::Fail(LineError("failed to lookup account information on line ", line));
    }
    database::Customer& c = *customer;
    c.Name = row[1];
    c.Phone1 = row[2];
    c.Phone2 = row[3];
    c.Sms1 = row[4];
    c.Sms2 = row[5];
    c.Email1 = row[6];
    c.Address1 = row[7];
    c.Address2 = row[8];
    c.City = row[9];
    c.State = row[10];
    c.PostalCode = row[11];
    const std::string& locname = row[kCustomerRowLocName];
    const std::string& serial = row[kCustomerRowSerial];
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("updating customer information via trinity importer",
                {clog::Raw("customer", c.LogObject()), clog::StrCut("locid", locname),
                 clog::StrCut("serial number", serial)});
    }
    auto changed = database::UpdateCustomerTx(tx, c);
    if (!changed) {
      LogFailure(log, tx, changed.error(), "failed updating customer entity",
                 {clog::Err(changed.error())});
      return core::Fail(LineError("failed updating customer information on line ", line));
    }
    int64_t count = *changed;
    log.Debug("rows updated", {clog::Int("count", count)});
    auto current = getMeterLoc(ctx, tx, c);
    if (!current) {
      return core::Fail(
          LineError("failed to lookup meter and/or location information on line ", line));
    }
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("information returned from getMeterLoc",
                {clog::Raw("meter", current->Meter.LogObject()),
                 clog::Raw("loc", current->Location.LogObject())});
    }
    if (current->Location.LocID != locname || current->Meter.SerialNumber != serial) {
      TrinityDetails details{&c, &current->Location, &current->Meter, {}, &owed};
      details.Keys["account"] = c.Account;
      if (locname != kUnassigned) details.Keys["sn"] = serial;
      if (locname == kUnassigned && serial == kUnassigned) {
        details.Keys["account"] = std::string(kUnassigned);
      }
      if (log.Enabled(clog::Level::kDebug)) {
        log.Debug("trinity keys from file", {clog::Raw("keys", PairJson(locname, serial))});
      }
      if (auto st = trinityFromCustomer(ctx, tx, details, {locname, serial}); !st) {
        LogFailure(log, tx, st.error(), "failed updating trinity information",
                   {clog::Err(st.error())});
        return core::Fail(
            LineError("failed updating customer, location, meter trinity on line ", line));
      }
      if (count == 0) count = 1;
    }
    std::string note_serial = current->Meter.SerialNumber;
    if (note_serial != serial && serial != kUnassigned) note_serial = serial;
    auto note = life::NewNote(c.Portal, c.Account, current->Location.LocID, note_serial, "update");
    if (!note) return core::Fail(core::Wrap(note.error(), "failed to record life note"));
    note->Login = CallerLogin(ctx);
    note->Description = "Customer " + c.Account + " updated via trinity importer";
    if (auto st = life::RecordLifeNote(ctx, tx, *note); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to record life note"));
    }
    data.Updated += count;
    data.Key.push_back(KeyMap{c.Account, row[0]});
  }
  return {};
}

}  // namespace importer
