#include "arrears/import.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "clog/clog.h"
#include "core/context.h"
#include "core/time.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/portals.h"
#include "database/systemusers.h"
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
  const core::CsvRecord no_header;
  if (auto st = VerifyFileHeader(records.empty() ? no_header : records.front()); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to validate file headers"));
  }
  auto p = database::GetPortal(tx, portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "failed fetching portal information"));
  const std::string& code = p->Currency.MnyTxt;
  // One lookup per file: the type of a credit code does not change within it.
  const std::string type = database::ArrearsTypeLookup(tx, portal, credit_coa);

  for (size_t i = 0; i + 1 < records.size(); ++i) {
    const core::CsvRecord& r = records[i + 1];
    const std::string line = std::to_string(i + 2);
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
      return core::Fail(core::ErrorKind::kInvalid, "error on line " + line + ": " + blank);
    }
    database::ArrearsImportRow row;
    row.Account = core::CsvCell(r, 0);
    row.StartDate = core::CsvCell(r, 1);
    row.PayPlan = core::CsvCell(r, 4);
    auto amount = currency::ParseAmount(core::CsvCell(r, 2), code);
    if (!amount) {
      log.Error("failed parsing amount value",
                {clog::Str("amount", core::CsvCell(r, 2)), clog::Err(amount.error())});
      return core::Fail(core::Wrap(amount.error(), "failed parsing amount value, error"));
    }
    row.Amount = *amount;
    const std::string paid_cell =
        core::CsvCell(r, 3).empty() ? std::string("0") : core::CsvCell(r, 3);
    auto paid = currency::ParseAmount(paid_cell, code);
    if (!paid) {
      log.Error("failed parsing paid value",
                {clog::Str("paid", paid_cell), clog::Err(paid.error())});
      return core::Fail(core::Wrap(paid.error(), "failed parsing paid value, error"));
    }
    row.Paid = *paid;
    auto id =
        database::ArrearsImport(tx, portal, username, debit_coa, credit_coa, type, fkeys, row);
    if (!id) {
      log.Error(
          "failed creating new arrears on customer",
          {clog::Str("account", core::CsvCell(r, 0)), clog::Str("startdate", core::CsvCell(r, 1)),
           clog::Str("amount", core::CsvCell(r, 2)), clog::Str("paid", core::CsvCell(r, 3)),
           clog::Str("payplan", core::CsvCell(r, 4)), clog::Err(id.error())});
      return core::Fail(core::Wrap(id.error(), "error on line " + line));
    }
    CustomersWithArrearsSummery s;
    s.Account = row.Account;
    s.ID = *id;
    auto owed = row.Amount.Subtract(row.Paid);
    s.Arrears = owed ? owed->Display() : std::string();
    auto start = core::ParseRFC3339(row.StartDate);
    s.StartDate = start ? *start : ctx.Now();
    auto t = database::GetTypeForArrear(tx, s.Account, s.ID);
    if (t) {
      s.Type = *t;
    } else {
      log.Error("failed to get the type for the arrears", {clog::Err(t.error())});
    }
    out.Customers.push_back(std::move(s));
    ++out.Imported;
  }
  return notifyCustOfArrears(ctx, tx, portal, out.Customers);
}

core::Result<ImportData> Import(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                                std::string_view username, std::string_view debit_coa,
                                std::string_view credit_coa, bool fkeys,
                                const std::vector<core::CsvRecord>& records) {
  const auto& log = clog::From(ctx);
  ImportData data;
  auto done = database::InTx(pool, [&](db::Tx& tx) {
    data = ImportData{};  // the work may run again after a deadlock
    return ImportTx(ctx, tx, portal, username, debit_coa, credit_coa, fkeys, records, data);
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
