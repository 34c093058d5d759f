#include "arrears/import.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "clog/clog.h"
#include "core/context.h"
#include "core/quote.h"
#include "core/time.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "database/trinity.h"
#include "db/db.h"
#include "notify/message.h"
#include "notify/queue.h"

namespace arrears {
namespace {

constexpr std::string_view kHeader[] = {"account", "startdate", "amount", "paid", "payplan"};
constexpr std::string_view kNoticeTemplate = "smsarrearsissue";
constexpr std::string_view kPushTitle = "New arrears issued on account";

}  // namespace

void ImportData::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  core::OmitEmpty(w, "records_imported", Imported);
  if (!Customers.empty()) {
    w.Key("customers").BeginArray();
    for (const auto& c : Customers) c.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

core::Status VerifyFileHeader(const core::CsvRecord& header) {
  for (size_t i = 0; i < std::size(kHeader); ++i) {
    if (i >= header.size() || header[i] != kHeader[i]) {
      return core::Fail(core::ErrorKind::kInvalid, "column " + std::to_string(i + 1) +
                                                       " header is not " + std::string(kHeader[i]));
    }
  }
  return {};
}

core::Status notifyCustOfArrears(const core::Context& ctx, db::Tx& tx, std::string_view portal,
                                 const std::vector<CustomersWithArrearsSummery>& list) {
  const auto& log = clog::From(ctx);
  for (const auto& entry : list) {
    auto c = database::GetCustomer(tx, portal, entry.Account);
    if (!c) {
      if (db::LosesTransaction(c.error())) return core::Fail(c.error());
      log.Warn("failed to find customer for arrears notice",
               {clog::Str("account", entry.Account), clog::Err(c.error())});
      continue;
    }
    notify::Message msg;
    msg.Template = kNoticeTemplate;
    msg.Portal = std::string(portal);
    msg.Arrears.ArrearsID = entry.ID;
    msg.Arrears.Amount = entry.Arrears;
    msg.Arrears.Account = c->Account;
    msg.Arrears.StartDate = entry.StartDate;
    auto text = notify::FormatMessage(ctx, tx, msg);
    if (!text) {
      if (db::LosesTransaction(text.error())) return core::Fail(text.error());
      log.Error("failed to format arrears notice",
                {clog::Raw("message", msg.LogObject()), clog::Err(text.error())});
      return {};
    }
    log.LogLazy(clog::Level::kDebug, "message to send", [&] {
      return std::vector<clog::Field>{
          clog::Raw("msg", text->LogObject()), clog::Raw("cust", c->LogObject()),
          clog::Raw("user", ctx.user ? ctx.user->LogObject() : std::string("{}"))};
    });
    if (auto st = notify::QueueNotice(ctx, tx, *c, *text, kPushTitle); !st) return st;
  }
  return {};
}

namespace {

// Row i's failure of the file: "error on line %d: %w".
core::Error OnLine(size_t i, const core::Error& err) {
  return core::Wrap(err, "error on line " + std::to_string(i + 2));
}

// The log line of a row whose arrear could not be made.
void LogRowFailure(const clog::Logger& log, const std::vector<core::CsvRecord>& records, size_t i,
                   const core::Error& err) {
  const core::CsvRecord& r = records[i + 1];
  log.Error("failed creating new arrears on customer",
            {clog::Str("account", core::CsvCell(r, 0)), clog::Str("startdate", core::CsvCell(r, 1)),
             clog::Str("amount", core::CsvCell(r, 2)), clog::Str("paid", core::CsvCell(r, 3)),
             clog::Str("payplan", core::CsvCell(r, 4)), clog::Err(err)});
}

}  // namespace

core::Result<PreparedImport> PrepareImport(const core::Context& ctx, db::Database& h,
                                           std::string_view portal, std::string_view credit_coa,
                                           bool fkeys,
                                           const std::vector<core::CsvRecord>& records) {
  const auto& log = clog::From(ctx);
  const core::CsvRecord no_header;
  if (auto st = VerifyFileHeader(records.empty() ? no_header : records.front()); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to validate file headers"));
  }
  auto p = database::GetPortal(h, portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "failed fetching portal information"));
  PreparedImport file;
  file.currency = p->Currency.MnyTxt;
  const std::string& code = file.currency;
  const size_t n = records.empty() ? 0 : records.size() - 1;
  file.cells.reserve(n);
  file.rows.reserve(n);

  // Every row's cells first; the first row that fails them ends the reading.
  std::optional<core::Error> refused;
  for (size_t i = 0; i < n; ++i) {
    const core::CsvRecord& r = records[i + 1];
    const char* blank = nullptr;
    if (core::CsvCell(r, 0).empty()) {
      blank = "account column can not be blank";
    } else if (core::CsvCell(r, 1).empty()) {
      blank = "startdate column can not be blank";
    } else if (core::CsvCell(r, 2).empty()) {
      blank = "amount column can not be blank";
    }
    if (blank) {
      log.Error("row failed data validation",
                {clog::Int("row", static_cast<int64_t>(i + 1)), clog::Err(blank)});
      refused = OnLine(i, core::Error(core::ErrorKind::kInvalid, blank));
      break;
    }
    database::ArrearsImportRow row;
    auto amount = currency::ParseAmount(core::CsvCell(r, 2), code);
    if (!amount) {
      log.Error("failed parsing amount value",
                {clog::Str("amount", core::CsvCell(r, 2)), clog::Err(amount.error())});
      refused = core::Wrap(amount.error(), "failed parsing amount value, error");
      break;
    }
    row.Amount = *amount;
    const std::string paid_cell =
        core::CsvCell(r, 3).empty() ? std::string("0") : core::CsvCell(r, 3);
    auto paid = currency::ParseAmount(paid_cell, code);
    if (!paid) {
      log.Error("failed parsing paid value",
                {clog::Str("paid", paid_cell), clog::Err(paid.error())});
      refused = core::Wrap(paid.error(), "failed parsing paid value, error");
      break;
    }
    row.Paid = *paid;
    row.Account = core::CsvCell(r, 0);
    row.StartDate = core::CsvCell(r, 1);
    row.PayPlan = core::CsvCell(r, 4);
    file.cells.push_back(row.Account);
    file.rows.push_back(std::move(row));
  }

  // Then the customers of the rows before it, in bulk: a row whose customer
  // is not found fails the file at that row, as it would when written.
  auto log_failed = [&](size_t i, const core::Error& err) { LogRowFailure(log, records, i, err); };
  std::vector<std::string> keys;
  keys.reserve(file.rows.size());
  for (size_t i = 0; i < file.rows.size(); ++i) {
    std::string key = file.rows[i].Account;
    if (fkeys) {
      auto account = database::lookupByContract(h, portal, key);
      if (!account || *account == database::kUnassigned) {
        core::Error err(core::ErrorKind::kNotFound,
                        "could not find account with contract ID " + core::Quote(key));
        log_failed(i, err);
        return core::Fail(OnLine(i, err));
      }
      key = std::move(*account);
    }
    keys.push_back(std::move(key));
  }
  constexpr size_t kKeysPerLookup = 500;
  for (size_t from = 0; from < keys.size(); from += kKeysPerLookup) {
    const size_t end = std::min(keys.size(), from + kKeysPerLookup);
    std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                   keys.begin() + static_cast<std::ptrdiff_t>(end));
    auto found = database::GetCustomersByKeys(h, portal, batch);
    for (size_t i = from; i < end; ++i) {
      if (found && (*found)[i - from]) {
        file.rows[i].Account = (*found)[i - from]->Account;
        continue;
      }
      // Not found in bulk (or the lookup failed): the single lookup gives the answer.
      auto c = database::GetCustomer(h, portal, keys[i]);
      if (!c) {
        log_failed(i, c.error());
        return core::Fail(OnLine(i, c.error()));
      }
      file.rows[i].Account = c->Account;
    }
  }
  if (refused) return core::Fail(std::move(*refused));
  file.type = database::ArrearsTypeLookup(h, portal, credit_coa);
  return file;
}

core::Result<std::vector<CustomersWithArrearsSummery>> WritePreparedRows(
    const core::Context& ctx, db::Tx& tx, std::string_view portal, std::string_view username,
    std::string_view debit_coa, std::string_view credit_coa, const PreparedImport& file,
    size_t& failed) {
  const auto& log = clog::From(ctx);
  auto ids = database::ArrearsImportRows(tx, portal, username, debit_coa, credit_coa, file.type,
                                         file.rows, failed);
  if (!ids) return core::Fail(ids.error());
  std::vector<std::pair<std::string, int64_t>> keys;
  keys.reserve(file.rows.size());
  for (size_t i = 0; i < file.rows.size(); ++i) keys.emplace_back(file.cells[i], (*ids)[i]);
  auto types = database::GetTypesForArrears(tx, keys);
  if (!types && db::LosesTransaction(types.error())) return core::Fail(types.error());
  const core::TimePoint now = ctx.Now();
  std::vector<CustomersWithArrearsSummery> out;
  out.reserve(file.rows.size());
  for (size_t i = 0; i < file.rows.size(); ++i) {
    const database::ArrearsImportRow& row = file.rows[i];
    CustomersWithArrearsSummery s;
    s.Account = file.cells[i];
    s.ID = (*ids)[i];
    auto owed = row.Amount.Subtract(row.Paid);
    s.Arrears = owed ? owed->Display() : std::string();
    auto start = core::ParseRFC3339(row.StartDate);
    s.StartDate = start ? *start : now;
    if (types && (*types)[i]) {
      s.Type = *(*types)[i];
    } else {
      log.Error("failed to get the type for the arrears",
                {clog::Err(types ? core::NoRows() : types.error())});
    }
    out.push_back(std::move(s));
  }
  return out;
}

core::Status ImportTx(const core::Context& ctx, db::Tx& tx, std::string_view portal,
                      std::string_view username, std::string_view debit_coa,
                      std::string_view credit_coa, bool fkeys,
                      const std::vector<core::CsvRecord>& records, ImportData& out) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "arrears to import", [&] {
    return std::vector<clog::Field>{clog::Str("arrears_coa", credit_coa),
                                    clog::Raw("records", core::CsvRecordsJson(records)),
                                    clog::Str("portal", portal)};
  });
  out = ImportData{};
  auto file = PrepareImport(ctx, tx, portal, credit_coa, fkeys, records);
  if (!file) return core::Fail(file.error());
  size_t failed = 0;
  auto written = WritePreparedRows(ctx, tx, portal, username, debit_coa, credit_coa, *file, failed);
  if (!written) {
    if (db::LosesTransaction(written.error())) return core::Fail(written.error());
    LogRowFailure(log, records, failed, written.error());
    return core::Fail(OnLine(failed, written.error()));
  }
  out.Customers = std::move(*written);
  out.Imported = static_cast<int64_t>(out.Customers.size());
  return notifyCustOfArrears(ctx, tx, portal, out.Customers);
}

core::Result<ImportData> Import(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                                std::string_view username, std::string_view debit_coa,
                                std::string_view credit_coa, bool fkeys,
                                const std::vector<core::CsvRecord>& records) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "arrears to import", [&] {
    return std::vector<clog::Field>{clog::Str("arrears_coa", credit_coa),
                                    clog::Raw("records", core::CsvRecordsJson(records)),
                                    clog::Str("portal", portal)};
  });
  // The whole file is read and checked before the transaction begins: an
  // invalid row is refused with nothing written, and the transaction only
  // writes.
  auto file = PrepareImport(ctx, pool, portal, credit_coa, fkeys, records);
  if (!file) return core::Fail(file.error());
  ImportData data;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    data = ImportData{};  // a unit of work that may run again
    size_t failed = 0;
    auto written =
        WritePreparedRows(ctx, tx, portal, username, debit_coa, credit_coa, *file, failed);
    if (!written) {
      if (db::LosesTransaction(written.error())) return core::Fail(written.error());
      LogRowFailure(log, records, failed, written.error());
      return core::Fail(OnLine(failed, written.error()));
    }
    data.Customers = std::move(*written);
    data.Imported = static_cast<int64_t>(data.Customers.size());
    return notifyCustOfArrears(ctx, tx, portal, data.Customers);
  });
  if (done) return data;
  switch (done.error().step) {
    case db::TxStep::kBegin:
      return core::Fail(core::Wrap(done.error().error, "failed to import arrears"));
    case db::TxStep::kWork:
      if (!done.error().rollback) {
        log.Error("failed rolling back transaction", {clog::Err(done.error().rollback.error())});
      }
      return core::Fail(done.error().error);
    case db::TxStep::kCommit:
      log.Error("failed committing on the transaction", {clog::Err(done.error().error)});
      return core::Fail(done.error().error);
  }
  return core::Fail(done.error().error);
}

}  // namespace arrears
