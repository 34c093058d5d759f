/*
 * Reads one portal's transactions of a 24-hour window and turns the dumped types into Tran rows
 * for JSON and the log. Rows flow from the database read into a batch; a full batch gets its
 * customers' names and is handed on row by row, and the last, partly filled batch follows after
 * the read. TransactionExport collects these rows into a list, while TransactionExportEach passes
 * them to the caller's function as it goes.
 */
#include "transaction/dump.h"

#include <chrono>
#include <unordered_map>
#include <vector>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "core/strconv.h"
#include "database/customers.h"
#include "database/transactions.h"

namespace dump {
namespace {

constexpr std::string_view kDumpedTypes[] = {"cash",   "cash-CC", "cash-DC",
                                             "wallet", "arrears", database::kTransTypeReversal};

// Amounts are held in hundredths: 1250 gives 12.5. A missing amount gives 0.
double MajorUnits(const database::OptMoney& m) {
  return m ? static_cast<double>(m->Amount()) / 100 : 0;
}

// A missing amount counts as zero, so the choice of the amount moves on to the next part.
bool NonZero(const database::OptMoney& m) { return m && !m->IsZero(); }

struct CustomerNames {
  std::string contract;
  std::string name;
};

}  // namespace

void Tran::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("vendor_number", VendorNumber).Field("login", Login);
  w.Key("customer")
      .BeginObject()
      .Field("account", Customer.Account)
      .Field("contract", Customer.Contract)
      .Field("name", Customer.Name)
      .Field("serial_number", Customer.SerialNumber)
      .EndObject();
  w.Key("transaction").BeginObject().Field("id", Transaction.ID);
  // RevTrans is 0 for a row that is no reversal, and for a reversal whose PayInfo is not a number.
  if (Transaction.RevTrans != 0) w.Field("reversed_transaction", Transaction.RevTrans);
  w.Field("type", Transaction.Type)
      .Field("trans_date", Transaction.TransDate)
      .Field("arrears_payment", Transaction.Arrears)
      .Field("amount", Transaction.Amount)
      .Field("kwh", Transaction.PurchasedKWH);
  w.Key("check")
      .BeginObject()
      .Field("number", Transaction.Check.Number)
      .Field("name", Transaction.Check.Name)
      .EndObject();
  w.EndObject().EndObject();
}

// A flat object for the log, unlike the nested one of WriteJson; the type, the arrears and the
// reversed transaction are not in it.
std::string Tran::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("vendor_number", VendorNumber)
      .Field("login", Login)
      .Field("account", Customer.Account)
      .Field("contract", Customer.Contract)
      .Field("name", Customer.Name)
      .Field("serial_number", Customer.SerialNumber)
      .Field("transaction_id", Transaction.ID)
      .Field("transaction_date", Transaction.TransDate)
      .Field("transaction_amount", Transaction.Amount)
      .Field("transaction_kwh", Transaction.PurchasedKWH)
      .Field("check_number", Transaction.Check.Number)
      .Field("check_name", Transaction.Check.Name)
      .EndObject();
  return w.Take();
}

void WriteTranDump(core::JsonWriter& w, const TranDump& list) {
  // An empty dump is null here but "[]" in TranDumpLog.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& t : list) t.WriteJson(w);
  w.EndArray();
}

std::string TranDumpLog(const TranDump& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // Each LogObject is a finished JSON object, so the array is joined as plain text.
    if (i > 0) out += ',';
    out += list[i].LogObject();
  }
  out += ']';
  return out;
}

bool typeCheck(std::string_view type) {
  for (std::string_view t : kDumpedTypes) {
    if (t == type) return true;
  }
  return false;
}

core::TimePoint WindowStart(core::TimePoint end) {
  // Both ends belong to the window, hence the added second: an end of 23:59:59 gives a start of
  // 00:00:00 on the same day. Without it, the second at the border would be in the dumps of two
  // days in a row.
  return end - std::chrono::seconds(86400) + std::chrono::seconds(1);
}

core::Status TransactionExportEach(const core::Context& ctx, db::Database& h,
                                   std::string_view portal, core::TimePoint end,
                                   const std::function<core::Status(const Tran&)>& each) {
  const auto& log = clog::From(ctx);
  const core::TimePoint start = WindowStart(end);
  const bool debug = log.Enabled(clog::Level::kDebug);
  if (debug) {
    log.Debug("dumping all transactions for export",
              {clog::StrCut("portal", portal), clog::Str("start_date", core::FormatRFC3339(start)),
               clog::Str("end_date", core::FormatRFC3339(end))});
  }
  // The customers' names are looked up for many rows at once, in one
  // statement per batch; an account met again is not looked up again within
  // one dump (the names of the last kCustomersKept accounts are kept).
  constexpr size_t kBatch = 512;
  constexpr size_t kCustomersKept = 4096;
  std::unordered_map<std::string, CustomerNames> customers;
  std::vector<Tran> batch;
  batch.reserve(kBatch);
  int64_t fetched = 0, dumped = 0;
  bool passed = false;  // each failed: its failure goes back unchanged
  // One account's names the way a single row finds them.
  auto lookup_one = [&](const std::string& account, int64_t uniq) {
    CustomerNames names;
    // A failed lookup does not stop the export; the row goes out with empty names.
    auto c = database::GetCustomer(h, portal, account);
    if (c) {
      names = CustomerNames{std::move(c->Contract), std::move(c->Name)};
    } else if (debug) {
      log.Debug("no customer for dumped transaction",
                {clog::Int("transaction", uniq), clog::Err(c.error())});
    }
    return names;
  };
  auto flush = [&]() -> core::Status {
    // Cleared only here, before the keys of this batch are collected, so that no name is lost
    // between its lookup and its use. The map can pass the limit for a while: 4095 accounts and a
    // batch of 512 new ones make 4607.
    if (customers.size() >= kCustomersKept) customers.clear();
    std::vector<std::string> keys;
    std::vector<int64_t> first_row;  // a row of each key, for the log
    for (const auto& t : batch) {
      if (customers.contains(t.Customer.Account)) continue;
      // The empty entry goes in at once, so a second row of the same account in this batch adds no
      // second key. It also remains as the answer when no customer is found.
      customers.emplace(t.Customer.Account, CustomerNames{});
      keys.push_back(t.Customer.Account);
      first_row.push_back(t.Transaction.ID);
    }
    if (!keys.empty()) {
      auto found = database::GetCustomerNamesByKeys(h, portal, keys);
      for (size_t i = 0; i < keys.size(); ++i) {
        // A row whose account has no customer in the portal is still
        // dumped, with an empty contract and name. A key that several
        // customers match, or a failed batch, is looked up on its own.
        const database::CustomerNames* f = found ? &(*found)[i] : nullptr;
        // The results are matched to the keys by position. One match is taken as it is, several
        // matches or a failed batch lead to a lookup of this key alone, and no match keeps the
        // empty names.
        if (f && f->matches == 1) {
          customers[keys[i]] = CustomerNames{f->Contract, f->Name};
        } else if (!f || f->matches > 1) {
          customers[keys[i]] = lookup_one(keys[i], first_row[i]);
        } else if (debug) {
          log.Debug("no customer for dumped transaction",
                    {clog::Int("transaction", first_row[i]), clog::StrCut("account", keys[i])});
        }
      }
    }
    // Names are complete for the whole batch by now, and the rows go out in the order they were
    // read.
    for (auto& t : batch) {
      const CustomerNames& names = customers[t.Customer.Account];
      t.Customer.Contract = names.contract;
      t.Customer.Name = names.name;
      if (debug) log.Debug("transaction dump", {clog::Raw("dump", t.LogObject())});
      ++dumped;
      auto done = each(t);
      if (!done) {
        // Marks the failure as one of the receiver, so that it is not logged below as a failed
        // fetch.
        passed = true;
        batch.clear();
        return done;
      }
    }
    batch.clear();
    return {};
  };
  auto st = database::ForEachTransactionByDateRange(
      h, portal, start, end, [&](database::Transaction& row) -> core::Status {
        // Counts rows of every type, so the fetched total can be higher than the dumped one.
        ++fetched;
        if (!typeCheck(row.Type)) return {};
        Tran& t = batch.emplace_back();
        t.VendorNumber = std::move(row.VendorNumber);
        t.Login = std::move(row.Login);
        t.Customer.Account = std::move(row.Account);
        t.Customer.SerialNumber = std::move(row.SerialNumber);
        t.Transaction.ID = row.Uniq;
        if (row.Type == database::kTransTypeReversal) {
          // For a reversal, PayInfo holds the key of the reversed transaction as text. If it is
          // not a number, RevTrans stays 0 and the row is still dumped.
          auto key = core::Atoi(row.PayInfo);
          if (key) t.Transaction.RevTrans = *key;
        }
        // Moved only after the comparison with the reversal type, which still needs the text.
        t.Transaction.Type = std::move(row.Type);
        t.Transaction.TransDate = row.Created;
        t.Transaction.Arrears = MajorUnits(row.Arrears);
        // The first part that is not zero wins: services 0, wallet 500 and amount 700 give 5.0 in
        // major units.
        const database::OptMoney& chosen = NonZero(row.Services) ? row.Services
                                           : NonZero(row.Wallet) ? row.Wallet
                                                                 : row.Amount;
        t.Transaction.Amount = MajorUnits(chosen);
        // From Wh to kWh: 1500 gives 1.5.
        t.Transaction.PurchasedKWH = static_cast<double>(row.Wh) / 1000;
        t.Transaction.Check = checkDetails{row.Check.CheckNum, std::move(row.Check.CheckName)};
        // The 512th row triggers the flush from inside the read, so the receiver runs while the
        // read is still going on.
        if (batch.size() < kBatch) return {};
        return flush();
      });
  // The rows of the last batch (none are dumped when the read failed).
  if (st) st = flush();
  if (!st) {
    // A failure of the receiver goes back without a log entry here; a failure of the read is
    // logged first.
    if (passed) return st;
    log.Error("error while fetching transactions",
              {clog::Str("start_date", core::FormatRFC3339(start)),
               clog::Str("end_date", core::FormatRFC3339(end)), clog::Err(st.error())});
    return st;
  }
  if (debug) {
    log.Debug("transaction records fetched",
              {clog::Int("transactions", fetched), clog::Int("dumped", dumped)});
  }
  return {};
}

TranDump TransactionExport(const core::Context& ctx, db::Database& h, std::string_view portal,
                           core::TimePoint end) {
  TranDump out;
  auto st = TransactionExportEach(ctx, h, portal, end, [&out](const Tran& t) -> core::Status {
    // The row is only lent for the call, so the list takes a copy. This function never fails, so a
    // failure below comes from the read.
    out.push_back(t);
    return {};
  });
  // Batches handed over before the failure are dropped too, so a caller never gets part of a
  // window.
  if (!st) out.clear();  // a failed fetch gives an empty dump
  return out;
}

}  // namespace dump
