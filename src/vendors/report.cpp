/*
 * Turns a report request into CSV, either as one string or piece by piece. RunReport refuses ids
 * outside the allowed set, has VendorReport gather the records and renders them together.
 * RunReportEach renders the shift reports a record at a time and leaves other ids to RunReport.
 * Both routes take shift records from ShiftReportEach, which passes on the header, a record per
 * transaction and a closing record of totals, so the two give the same records in the same order.
 */
#include "vendors/report.h"

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/vendors.h"

namespace vendors {
namespace {

// The twelve shift columns under their header names; the order clauses name
// the aliases (batch: the batch number, created: the formatted time).
constexpr std::string_view kShiftColumns =
    "SELECT login AS `Login`, batchnum AS `Batch`, "
    "DATE_FORMAT(created, '%Y-%m-%d %h:%i') AS `Created`, account AS `Account`, "
    "serialnumber AS `SerialNumber`, type AS `Type`, wh/1000 AS `kWh`, arrears AS `Arrears`, "
    "other AS `Wallet`, services AS `Electricity`, amount AS `Amount`, "
    "vendoraddtransfee AS `Vendor Fee` FROM transactions ";
// Both WHERE clauses bind four values in the same order (login or vendor number, portal, from,
// to), so ShiftReportEach can use one parameter list for either. BETWEEN takes in both end points.
constexpr std::string_view kPersonalShift =
    "WHERE login = ? AND portal = ? AND created BETWEEN ? AND ? ORDER BY batch, type, created";
// Login leads the order here, which keeps the transactions of one cashier together.
constexpr std::string_view kVendorShift =
    "WHERE vendornumber = ? AND portal = ? AND created BETWEEN ? AND ? "
    "ORDER BY login, batch, type, created";
constexpr std::string_view kMembers =
    "SELECT login FROM systemusers WHERE portal = ? AND vendornumber = ? ORDER BY login";

// The count also sizes the arrays in ShiftReportEach. A numeric column added to the SELECT needs
// this count, the Scan call and the fixed header names changed with it.
constexpr size_t kNumbers = 6;  // kWh .. Vendor Fee, the last six columns

// True for a plain decimal number: an optional sign, digits, and an
// optional fraction ("-5", "+1.50").
bool PlainNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // Without a dot the whole rest is the integer part and "0" stands in for the fraction, so "5"
  // passes. With a dot both sides need a digit: "5." and ".5" are not plain numbers.
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == s.npos ? std::string_view("0") : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(whole) && digits(fraction);
}

// A text cell as a spreadsheet must show it: one that begins with "=", "+",
// "-", "@", a tab or a CR would be run as a formula, so it gets a leading
// apostrophe, unless it is a plain number, which a spreadsheet reads as that
// number.
std::string TextCell(std::string text) {
  // "-5" stays as it is because PlainNumber accepts it, while "-5+A1" becomes "'-5+A1". The empty
  // test comes first, as front() must not be called on an empty string.
  if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos ||
      PlainNumber(text)) {
    return text;
  }
  return "'" + text;
}

std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The shift report's records handed to each one at a time as the rows are
// read: the header, a record per row, the totals.
core::Status ShiftReportEach(db::Database& h, const Report& r, bool group,
                             const std::function<core::Status(core::CsvRecord&)>& each) {
  std::string sql(kShiftColumns);
  sql += group ? kVendorShift : kPersonalShift;
  core::CsvRecord header;
  // The header comes from the statement's columns, also when no row came.
  for (std::string_view name :
       {"Login", "Batch", "Created", "Account", "SerialNumber", "Type", "kWh", "Arrears", "Wallet",
        "Electricity", "Amount", "Vendor Fee"}) {
    header.emplace_back(name);
  }
  bool header_sent = false;
  bool passed = false;  // each failed: its failure goes back unchanged
  std::array<double, kNumbers> totals{};
  auto st = h.QueryEach(
      sql, {group ? r.User.VendorNumber : r.User.Login, r.User.Portal, r.FromDate, r.ToDate},
      [&](const db::Row& row) -> core::Status {
        // The header waits for the first row because the column names are read from it. each may
        // move the record away, so header must not be used again once it is sent.
        if (!header_sent) {
          for (size_t i = 0; i < row.size() && i < header.size(); ++i) header[i] = row.name(i);
          header_sent = true;
          if (auto done = each(header); !done) {
            passed = true;
            return done;
          }
        }
        std::string login, created, account, serial, type;
        int64_t batch = 0;
        std::array<std::optional<double>, kNumbers> n;
        auto scanned =
            row.Scan(db::OrZero(login), db::OrZero(batch), created, account, db::OrZero(serial),
                     db::OrZero(type), n[0], n[1], n[2], n[3], n[4], n[5]);
        if (!scanned) {
          return core::Fail(
              core::Wrap(scanned.error(), "failed to parse shift report information"));
        }
        core::CsvRecord rec{TextCell(std::move(login)),   std::to_string(batch),
                            TextCell(std::move(created)), TextCell(std::move(account)),
                            TextCell(std::move(serial)),  TextCell(std::move(type))};
        // Sums are kept on the unrounded values, so a total can differ from the printed cells: two
        // rows of 0.004 print 0.00 each but total 0.01. A number without a value prints as 0.00
        // and adds nothing.
        for (size_t i = 0; i < kNumbers; ++i) {
          rec.push_back(TwoDecimals(n[i].value_or(0)));
          if (n[i]) totals[i] += *n[i];
        }
        auto done = each(rec);
        if (!done) passed = true;
        return done;
      });
  // No totals record follows a failure, so an incomplete list does not end like a finished one.
  if (!st) return st;
  if (!header_sent) {
    if (auto done = each(header); !done) return done;
  }
  // Six empty cells stand under the text columns, which puts the sums under kWh to Vendor Fee.
  // Without rows this record still comes, with 0.00 in all six.
  core::CsvRecord total(6);
  for (double t : totals) total.push_back(TwoDecimals(t));
  return each(total);
}

core::Result<std::vector<core::CsvRecord>> ShiftReport(db::Database& h, const Report& r,
                                                       bool group) {
  std::vector<core::CsvRecord> out;
  // Moving the record out is allowed because ShiftReportEach does not read it again after handing
  // it over.
  auto st = ShiftReportEach(h, r, group, [&out](core::CsvRecord& rec) -> core::Status {
    out.push_back(std::move(rec));
    return {};
  });
  if (!st) return core::Fail(st.error());
  return out;
}

// Reads the logins first, then looks up each member and its balance in turn. The first failure
// gives up the whole report instead of leaving a member out.
core::Result<std::vector<core::CsvRecord>> BalanceReport(db::Database& h, const Report& r) {
  std::vector<core::CsvRecord> out{{"Login", "Limit", "Vended", "Available"}};
  auto rows = h.Query(kMembers, {r.User.Portal, r.User.VendorNumber});
  if (!rows)
    return core::Fail(core::Wrap(rows.error(), "failed to get list of users for vendor group"));
  for (const auto& row : *rows) {
    std::string login;
    if (auto st = row.Scan(login); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse user information"));
    }
    auto member = database::GetSystemUser(h, r.User.Portal, login);
    if (!member) return core::Fail(member.error());
    auto bal = database::GetVendorBalance(h, *member);
    if (!bal) return core::Fail(bal.error());
    const currency::Money limit = member->VendorLimit.value_or(currency::Money());
    core::CsvRecord rec{TextCell(member->Login), limit.Display(), "", ""};
    // A group in neither vend mode has no balance: nothing under Vended and Available.
    if (*bal) {
      rec[2] = (*bal)->Balance.Display();
      // A limit of 500 with a balance of 120 leaves 380 available.
      auto available = limit.Subtract((*bal)->Balance);
      if (!available) return core::Fail(available.error());
      rec[3] = available->Display();
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

std::string Report::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("report_id", ID)
      .Key("user")
      .Raw(User.LogObject())
      .Field("from_date", FromDate)
      .Field("to_date", ToDate)
      .EndObject();
  return w.Take();
}

// Ids are compared exactly, case included. A new report needs its id here and a branch in
// VendorReport; with the id alone it would pass the check and come back without records.
bool allowedReport(std::string_view id) {
  return id == "CSRShift" || id == "VendorShift" || id == "VendorBalances";
}

// An unknown id gives an empty list rather than an error, so a caller has to check allowedReport
// first, as RunReport does.
core::Result<std::vector<core::CsvRecord>> VendorReport(db::Database& h, const Report& r) {
  if (r.ID == "CSRShift") return ShiftReport(h, r, false);
  if (r.ID == "VendorShift") return ShiftReport(h, r, true);
  if (r.ID == "VendorBalances") return BalanceReport(h, r);
  return std::vector<core::CsvRecord>{};
}

core::Result<std::string> RunReport(const core::Context& ctx, db::Database& h, const Report& r) {
  const auto& log = clog::From(ctx);
  log.Info("running vendor report", {clog::Raw("report_args", r.LogObject())});
  if (!allowedReport(r.ID)) {
    log.Warn("attempt to run a non-vendor report", {clog::Raw("report", r.LogObject())});
    return core::Fail(core::ErrorKind::kInvalid,
                      "report " + r.ID + " is not allowed to be ran from API");
  }
  auto records = VendorReport(h, r);
  if (!records) {
    log.Error("failed to run vendor report", {clog::Err(records.error())});
    return core::Fail(core::Wrap(records.error(), "failed to run vendor report"));
  }
  std::string out;
  core::AppendCsv(out, *records);
  return out;
}

core::Status RunReportEach(const core::Context& ctx, db::Database& h, const Report& r,
                           const std::function<core::Status(std::string_view)>& each) {
  // Balance reports and refused ids go this way, so the refusal is worded and logged in RunReport
  // alone. On success each gets the whole text in one call.
  if (r.ID != "CSRShift" && r.ID != "VendorShift") {
    auto csv = RunReport(ctx, h, r);
    if (!csv) return core::Fail(csv.error());
    return each(*csv);
  }
  const auto& log = clog::From(ctx);
  log.Info("running vendor report", {clog::Raw("report_args", r.LogObject())});
  bool passed = false;  // each failed: its failure goes back unchanged
  std::vector<core::CsvRecord> one(1);
  std::string text;
  auto st = ShiftReportEach(h, r, r.ID == "VendorShift", [&](core::CsvRecord& rec) -> core::Status {
    one[0] = std::move(rec);
    // The buffer is reused for the next record, so the view given to each holds only during that
    // call; text that must outlive it has to be copied.
    text.clear();
    core::AppendCsv(text, one);
    auto done = each(text);
    if (!done) passed = true;
    return done;
  });
  // A failure of the report itself is logged and wrapped as in RunReport. Pieces delivered before
  // the failure are not taken back.
  if (!st && !passed) {
    log.Error("failed to run vendor report", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to run vendor report"));
  }
  return st;
}

}  // namespace vendors
