#include "arrears/import.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "clog/clog.h"
#include "core/column_text.h"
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
                                 const std::vector<CustomersWithArrearsSummery>& list,
                                 bool* format_failed) {
  const auto& log = clog::From(ctx);
  for (const auto& entry : list) {
    auto c = database::GetCustomer(tx, portal, entry.Account);
    if (!c) {
      if (db::LosesTransaction(c.error())) return core::Fail(c.error());
      log.Warn("failed to find customer for arrears notice",
               {clog::StrCut("account", entry.Account), clog::Err(c.error())});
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
      if (format_failed) *format_failed = true;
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
void LogRowFailure(const clog::Logger& log, const core::CsvRecord& r, const core::Error& err) {
  log.Error(
      "failed creating new arrears on customer",
      {clog::StrCut("account", core::CsvCell(r, 0)), clog::StrCut("startdate", core::CsvCell(r, 1)),
       clog::StrCut("amount", core::CsvCell(r, 2)), clog::StrCut("paid", core::CsvCell(r, 3)),
       clog::StrCut("payplan", core::CsvCell(r, 4)), clog::Err(err)});
}

// The text cells that an arrear keeps or looks up, as the database must be
// able to read them: UTF-8, within their columns (account, payplan) or
// within any date's text (startdate). Errors: core::CheckColumnText's.
core::Status CheckTexts(const core::CsvRecord& r) {
  constexpr size_t kStartDateChars = 64;
  constexpr size_t kPayPlanChars = 64;  // specialarrears.payplan
  if (auto st =
          core::CheckColumnText("account column", core::CsvCell(r, 0), database::kAccountChars);
      !st) {
    return st;
  }
  if (auto st = core::CheckColumnText("startdate column", core::CsvCell(r, 1), kStartDateChars);
      !st) {
    return st;
  }
  return core::CheckColumnText("payplan column", core::CsvCell(r, 4), kPayPlanChars);
}

// Data rows read from the file's text, checked and written at a time: the
// rows of a file are never all held as cells at once.
constexpr size_t kRowsPerRun = 2000;
constexpr size_t kKeysPerLookup = 500;

// Reads a run of data rows (records; the first is data row `first` of the
// file) into out: their cells and numbers, and each row's customer, in file
// order, up to the first row that fails, whose error is returned. same[k]
// (data row first + k) tells whether column 1 of a row is its customer's
// account number: given true, the customer is not looked up again.
core::Status ReadRows(const core::Context& ctx, db::Database& h, std::string_view portal,
                      bool fkeys, const std::vector<core::CsvRecord>& records, size_t first,
                      std::vector<bool>& same, bool trust_same, PreparedImport& out) {
  const auto& log = clog::From(ctx);
  const std::string& code = out.currency;
  out.cells.clear();
  out.rows.clear();
  out.cells.reserve(records.size());
  out.rows.reserve(records.size());

  // Every row's cells first; the first row that fails them ends the reading.
  std::optional<core::Error> refused;
  for (size_t i = 0; i < records.size(); ++i) {
    const core::CsvRecord& r = records[i];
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
                {clog::Int("row", static_cast<int64_t>(first + i + 1)), clog::Err(blank)});
      refused = OnLine(first + i, core::Error(core::ErrorKind::kInvalid, blank));
      break;
    }
    if (auto st = CheckTexts(r); !st) {
      log.Error("row failed data validation",
                {clog::Int("row", static_cast<int64_t>(first + i + 1)), clog::Err(st.error())});
      refused = OnLine(first + i, st.error());
      break;
    }
    database::ArrearsImportRow row;
    auto amount = currency::ParseAmount(core::CsvCell(r, 2), code);
    if (!amount) {
      log.Error("failed parsing amount value",
                {clog::StrCut("amount", core::CsvCell(r, 2)), clog::Err(amount.error())});
      refused = core::Wrap(amount.error(), "failed parsing amount value, error");
      break;
    }
    row.Amount = *amount;
    const std::string_view paid_cell =
        core::CsvCell(r, 3).empty() ? std::string_view("0") : std::string_view(core::CsvCell(r, 3));
    auto paid = currency::ParseAmount(paid_cell, code);
    if (!paid) {
      log.Error("failed parsing paid value",
                {clog::StrCut("paid", paid_cell), clog::Err(paid.error())});
      refused = core::Wrap(paid.error(), "failed parsing paid value, error");
      break;
    }
    row.Paid = *paid;
    row.Account = core::CsvCell(r, 0);
    row.StartDate = core::CsvCell(r, 1);
    row.PayPlan = core::CsvCell(r, 4);
    out.cells.push_back(row.Account);
    out.rows.push_back(std::move(row));
  }

  // Then the customers of the rows before it, in bulk: a row whose customer
  // is not found fails the file at that row, as it would when written.
  // Through a transaction, a lookup that lost it ends the work (to run again).
  auto lost = [&h](const core::Error& e) { return h.InTx() && db::LosesTransaction(e); };
  auto failed = [&](size_t i, const core::Error& err) {
    LogRowFailure(log, records[i], err);
    return core::Fail(OnLine(first + i, err));
  };
  std::vector<std::string> keys;
  std::vector<size_t> at;  // the rows of keys
  keys.reserve(out.rows.size());
  at.reserve(out.rows.size());
  for (size_t i = 0; i < out.rows.size(); ++i) {
    if (trust_same && same[first + i]) continue;
    std::string key = out.rows[i].Account;
    if (fkeys) {
      auto account = database::lookupByContract(h, portal, key);
      if (!account || *account == database::kUnassigned) {
        if (!account && lost(account.error())) return core::Fail(account.error());
        return failed(i,
                      core::Error(core::ErrorKind::kNotFound,
                                  "could not find account with contract ID " + core::Quote(key)));
      }
      key = std::move(*account);
    }
    keys.push_back(std::move(key));
    at.push_back(i);
  }
  for (size_t from = 0; from < keys.size(); from += kKeysPerLookup) {
    const size_t end = std::min(keys.size(), from + kKeysPerLookup);
    std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                   keys.begin() + static_cast<std::ptrdiff_t>(end));
    auto found = database::GetCustomerNoticeKeysByKeys(h, portal, batch);
    if (!found && lost(found.error())) return core::Fail(found.error());
    for (size_t j = from; j < end; ++j) {
      const size_t i = at[j];
      database::ArrearsImportRow& row = out.rows[i];
      if (found && (*found)[j - from]) {
        row.Account = (*found)[j - from]->Account;
      } else {
        // Not found in bulk (or the lookup failed): the single lookup gives the answer.
        auto c = database::GetCustomer(h, portal, keys[j]);
        if (!c) {
          if (lost(c.error())) return core::Fail(c.error());
          return failed(i, c.error());
        }
        row.Account = c->Account;
      }
      same[first + i] = row.Account == out.cells[i];
    }
  }
  if (refused) return core::Fail(std::move(*refused));
  return {};
}

// Whether a notice to the customer queues anything: an SMS to a number it
// has, when it takes SMS notices, or a push, when it takes those.
bool TakesNotices(const database::Customer& c) {
  return (c.SMSNotify && (!c.Sms1.empty() || !c.Sms2.empty())) || c.PhoneNotify;
}

// The notices of a run of new arrears, as one list of the whole file would
// send them: only customers whose notice queues something are handed on (a
// notice that would queue nothing only reads), and the file's first arrear,
// whose notice tells whether the notice can be made at all; once it could
// not (stopped), no further run is told.
core::Status NotifyBatch(const core::Context& ctx, db::Tx& tx, std::string_view portal,
                         const std::vector<CustomersWithArrearsSummery>& list, bool first_run,
                         bool& stopped) {
  if (stopped) return {};
  std::vector<CustomersWithArrearsSummery> told;
  for (size_t from = 0; from < list.size(); from += kKeysPerLookup) {
    const size_t end = std::min(list.size(), from + kKeysPerLookup);
    std::vector<std::string> keys;
    keys.reserve(end - from);
    for (size_t i = from; i < end; ++i) keys.push_back(list[i].Account);
    auto found = database::GetCustomerNoticeKeysByKeys(tx, portal, keys);
    if (!found && db::LosesTransaction(found.error())) return core::Fail(found.error());
    for (size_t i = from; i < end; ++i) {
      // Not found in bulk: the notice's own lookup gives the answer.
      const bool first = first_run && i == 0;
      if (!first && found && (*found)[i - from] && !TakesNotices(*(*found)[i - from])) continue;
      told.push_back(list[i]);
    }
  }
  if (told.empty()) return {};
  return notifyCustOfArrears(ctx, tx, portal, told, &stopped);
}

}  // namespace

CustomersWithArrearsSummery SummaryOf(std::string_view cell, const database::ArrearsImportRow& row,
                                      int64_t id, core::TimePoint now) {
  CustomersWithArrearsSummery s;
  s.Account = cell;
  s.ID = id;
  auto owed = row.Amount.Subtract(row.Paid);
  s.Arrears = owed ? owed->Display() : std::string();
  auto start = core::ParseRFC3339(row.StartDate);
  s.StartDate = start ? *start : now;
  return s;
}

void ImportData::Keep(std::shared_ptr<const core::CsvFile> file, std::string currency) {
  file_ = std::move(file);
  currency_ = std::move(currency);
}

void ImportData::Add(const std::vector<CustomersWithArrearsSummery>& rows, core::TimePoint now) {
  if (nows_.empty() || nows_.back().second != now) nows_.emplace_back(ids_.size(), now);
  for (const auto& s : rows) {
    ids_.push_back(s.ID);
    size_t t = 0;
    while (t < type_names_.size() && type_names_[t] != s.Type) ++t;
    if (t == type_names_.size()) type_names_.push_back(s.Type);
    types_.push_back(static_cast<uint16_t>(std::min<size_t>(t, UINT16_MAX)));
  }
  Imported = static_cast<int64_t>(ids_.size());
}

std::vector<CustomersWithArrearsSummery> ImportData::Summaries(size_t from, size_t n) const {
  std::vector<CustomersWithArrearsSummery> out;
  if (!file_ || from >= ids_.size()) return out;
  n = std::min(n, ids_.size() - from);
  const std::vector<core::CsvRecord> records = file_->Read(1 + from, n);
  out.reserve(records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    const core::CsvRecord& r = records[k];
    const size_t i = from + k;
    auto now = std::upper_bound(nows_.begin(), nows_.end(), i,
                                [](size_t v, const auto& e) { return v < e.first; });
    database::ArrearsImportRow row;
    row.StartDate = core::CsvCell(r, 1);
    auto amount = currency::ParseAmount(core::CsvCell(r, 2), currency_);
    const std::string_view paid_cell =
        core::CsvCell(r, 3).empty() ? std::string_view("0") : std::string_view(core::CsvCell(r, 3));
    auto paid = currency::ParseAmount(paid_cell, currency_);
    if (amount) row.Amount = *amount;
    if (paid) row.Paid = *paid;
    auto s = SummaryOf(core::CsvCell(r, 0), row, ids_[i],
                       now == nows_.begin() ? core::TimePoint{} : std::prev(now)->second);
    s.Type = type_names_[types_[i]];
    out.push_back(std::move(s));
  }
  return out;
}

void ImportData::WriteJson(core::JsonWriter& w) const {
  (void)WriteJson(w, [] { return true; });
}

bool ImportData::WriteJson(core::JsonWriter& w, const std::function<bool()>& flush) const {
  w.BeginObject();
  core::OmitEmpty(w, "records_imported", Imported);
  if (!ids_.empty()) {
    w.Key("customers").BeginArray();
    for (size_t from = 0; from < ids_.size(); from += kRowsPerRun) {
      for (const auto& c : Summaries(from, kRowsPerRun)) {
        c.WriteJson(w);
        if (!flush()) return false;
      }
    }
    w.EndArray();
  }
  w.EndObject();
  return true;
}

core::Result<std::vector<CustomersWithArrearsSummery>> WritePreparedRows(
    const core::Context& ctx, db::Tx& tx, std::string_view portal, std::string_view username,
    std::string_view debit_coa, std::string_view credit_coa, const PreparedImport& file,
    core::TimePoint now, size_t& failed) {
  const auto& log = clog::From(ctx);
  auto ids = database::ArrearsImportRows(tx, portal, username, debit_coa, credit_coa, file.type,
                                         file.rows, failed);
  if (!ids) return core::Fail(ids.error());
  std::vector<std::pair<std::string, int64_t>> keys;
  keys.reserve(file.rows.size());
  for (size_t i = 0; i < file.rows.size(); ++i) keys.emplace_back(file.cells[i], (*ids)[i]);
  auto types = database::GetTypesForArrears(tx, keys);
  if (!types && db::LosesTransaction(types.error())) return core::Fail(types.error());
  std::vector<CustomersWithArrearsSummery> out;
  out.reserve(file.rows.size());
  for (size_t i = 0; i < file.rows.size(); ++i) {
    CustomersWithArrearsSummery s = SummaryOf(file.cells[i], file.rows[i], (*ids)[i], now);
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

core::Result<ImportData> Import(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                                std::string_view username, std::string_view debit_coa,
                                std::string_view credit_coa, bool fkeys,
                                std::shared_ptr<const core::CsvFile> file) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "arrears to import", [&] {
    return std::vector<clog::Field>{
        clog::StrCut("arrears_coa", credit_coa), clog::Count("records_count", file->size()),
        clog::Raw("records", core::CsvRecordsJson(*file)), clog::StrCut("portal", portal)};
  });
  {
    const std::vector<core::CsvRecord> header = file->Read(0, 1);
    const core::CsvRecord no_header;
    if (auto st = VerifyFileHeader(header.empty() ? no_header : header.front()); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to validate file headers"));
    }
  }
  auto p = database::GetPortal(pool, portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "failed fetching portal information"));
  const size_t rows = file->size() - 1;

  // The whole file is read and checked, run by run, before the transaction
  // begins: an invalid row is refused with nothing written, and the
  // transaction only writes. Of each row only whether its first cell is the
  // customer's account number is kept.
  std::vector<bool> same(rows, false);
  PreparedImport run;
  run.currency = p->Currency.MnyTxt;
  for (size_t from = 0; from < rows; from += kRowsPerRun) {
    const std::vector<core::CsvRecord> records = file->Read(1 + from, kRowsPerRun);
    if (auto st = ReadRows(ctx, pool, portal, fkeys, records, from, same, false, run); !st) {
      return core::Fail(st.error());
    }
  }
  run.type = database::ArrearsTypeLookup(pool, portal, credit_coa);

  ImportData data;
  // Read committed: the file's customers are locked as rows, without the
  // gaps beside them (repeatable read would hold the one after the portal's
  // last account, where a customers import adds its new accounts, to the end
  // of the file). Every writer of an account's arrears locks the customer's
  // row first, so the highest number read under that lock is exact.
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    data = ImportData{};   // a unit of work that may run again
    bool stopped = false;  // the notice could not be made
    for (size_t from = 0; from < rows; from += kRowsPerRun) {
      const std::vector<core::CsvRecord> records = file->Read(1 + from, kRowsPerRun);
      if (auto st = ReadRows(ctx, tx, portal, fkeys, records, from, same, true, run); !st) {
        return st;
      }
      size_t failed = 0;
      const core::TimePoint now = ctx.Now();
      auto written =
          WritePreparedRows(ctx, tx, portal, username, debit_coa, credit_coa, run, now, failed);
      if (!written) {
        if (db::LosesTransaction(written.error())) return core::Fail(written.error());
        LogRowFailure(log, records[failed], written.error());
        return core::Fail(OnLine(from + failed, written.error()));
      }
      if (auto st = NotifyBatch(ctx, tx, portal, *written, from == 0, stopped); !st) return st;
      data.Add(*written, now);
    }
    return {};
  });
  if (done) {
    data.Keep(std::move(file), p->Currency.MnyTxt);
    return data;
  }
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
