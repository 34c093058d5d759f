/*
 * Holds the steps that changes to a tariff have in common. A change builds its audit note with
 * TariffNote and passes it to RecordNote inside its transaction; a failed status from there has to
 * end the work. When the transaction fails, TxError picks the log line and the wrapping by the
 * step that broke. The remaining functions print times, lists and numbers as text.
 */
#include "tariff/change.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "database/systemusers.h"
#include "systemusers/user.h"

namespace tariff {
namespace {

// The widths pad with zeros, so 5 March 2024 gives "2024-03-05".
std::string Stamp(const core::CivilTime& c, bool with_time) {
  char buf[64];
  if (with_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  }
  return buf;
}

}  // namespace

std::string CallerLogin(const core::Context& ctx) { return systemusers::Get(ctx).Login; }

life::Life TariffNote(const core::Context& ctx, std::string_view portal, std::string_view account,
                      std::string_view locid, std::string_view serial_number,
                      std::string description) {
  life::Life note;
  if (auto made = life::NewNote(portal, account, locid, serial_number, "tariff"); made) {
    note = std::move(*made);
  } else {
    // An empty portal: the note is still tried, and its failure logged.
    note.Account = account;
    note.LocID = locid;
    note.SerialNumber = serial_number;
    note.LifeEvent = "tariff";
    note.Created = std::chrono::system_clock::now();
  }
  // Set after both branches, so the fallback note names the caller too.
  note.Login = CallerLogin(ctx);
  note.Description = std::move(description);
  return note;
}

core::Status RecordNote(const core::Context& ctx, db::Tx& tx, const life::Life& note) {
  auto st = life::RecordLifeNote(ctx, tx, note);
  if (st) return {};
  clog::From(ctx).Error("failed to record life note",
                        {clog::Raw("life", note.LogObject()), clog::Err(st.error())});
  if (db::LosesTransaction(st.error())) return st;
  return {};
}

core::Error TxError(const clog::Logger& log, const db::TxFailure& failure, const TxTexts& texts) {
  switch (failure.step) {
    case db::TxStep::kBegin:
      log.Error(texts.begin_log, {clog::Err(failure.error)});
      return texts.begin_wrap.empty() ? failure.error : core::Wrap(failure.error, texts.begin_wrap);
    case db::TxStep::kCommit:
      log.Error(texts.commit_log, {clog::Err(failure.error)});
      return texts.commit_wrap.empty() ? failure.error
                                       : core::Wrap(failure.error, texts.commit_wrap);
    case db::TxStep::kWork:
      // A failed rollback is only logged; the caller still gets the work's error, which came
      // first.
      if (!failure.rollback) {
        log.Error("failed to roll back the transaction", {clog::Err(failure.rollback.error())});
      }
      return failure.error;
  }
  // Reached only when step holds none of the three values above.
  return failure.error;
}

std::string StampIn(core::TimePoint t, const date::time_zone* zone) {
  return Stamp(core::ToCivil(t, zone), true);
}

std::string StampAt(core::TimePoint t, int offset) {
  // The zero time is printed without the offset, so it reads the same for every offset.
  if (core::IsZeroTime(t)) return Stamp(core::ToCivil(t, nullptr), true);
  return Stamp(core::ToCivil(t + std::chrono::seconds(offset), nullptr), true);
}

std::string DayIn(core::TimePoint t, const date::time_zone* zone) {
  return Stamp(core::ToCivil(t, zone), false);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // Tests the text so far, not the position: {"", "a"} gives "a", while {"a", ""} gives "a, ".
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string SixDecimals(double v) {
  // The longest finite double needs 317 characters here: a sign, 309 digits, the point and six
  // decimals.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace tariff
