/*
 * Creates a tariff together with its default rate plans and charges. CreateNewTariff normalises
 * the name and looks it up, then opens one transaction that inserts the tariff row, the plans and,
 * when requested, the fixed and kVA charges. The first step to fail ends the work with its error,
 * and the tariff is returned only after the commit. TooLongText measures the same normalised name
 * that gets stored, but CreateNewTariff does not call it, so a caller that wants the width check
 * runs it beforehand.
 */
#include <locale.h>

#include <clocale>
#include <cwctype>
#include <string>
#include <tuple>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "db/db.h"
#include "tariff/tariff.h"

namespace tariff {
namespace {

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t c) {
  // The limits follow the payload bits of each form: 7, 11, 16 and 21. U+00E9 takes two bytes:
  // 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point at s[i]; false for an invalid sequence (one byte used).
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& c) {
  // Needs i < s.size(); the loop in NormaliseName ensures it.
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length. A continuation byte (10xxxxxx) or a byte from 0xF8
  // up cannot begin a sequence and gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return false;
  }
  char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      // Skips the lead byte only, so the byte that broke the sequence is decoded afresh: 0xC3
      // followed by "A" fails once and then yields "A".
      ++i;
      return false;
    }
    v = (v << 6) | (cb & 0x3F);
  }
  // Smallest value allowed per length, indexed by len, which refuses overlong forms: 0xC0 0x80
  // decodes to 0 with len 2, below 0x80. The check also refuses surrogates and values past the end
  // of Unicode.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  c = v;
  return true;
}

// The Unicode upper-case mapping of one code point (the C library's tables
// of a UTF-8 locale, loaded once).
char32_t Upper(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // ASCII is mapped without the locale, so a-z still become capitals when newlocale fails; other
  // characters then stay as they are.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  // Maps one code point to one code point, so a letter such as "ß" cannot expand to "SS".
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

// Other space characters, such as the no-break space, do not count as blank and stay in the name.
bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The default plans of one request differ only in tier and description. The plan is not tied to
// its tariff here; createRatePlan hands the tariff to the insert separately.
database::RatePlan newRatePlan(std::string tier, const NewTariff& req, std::string description,
                               const std::pair<core::TimePoint, core::TimePoint>& dates,
                               core::TimePoint now) {
  database::RatePlan p;
  p.Tier = std::move(tier);
  p.RatePlanDesc = std::move(description);
  p.Rate = req.Rate;
  p.Units = req.Units;
  p.Taxable = req.Taxable;
  p.Service = ServiceOfUnits(req.Units);
  p.StartDate = dates.first;
  p.EndDate = dates.second;
  p.UsageBaseStart = 0;
  p.COA = 4005;
  p.ArCOA = 1102;
  p.LastMod = now;
  return p;
}

// The default plans of the request's layout, in their order.
database::RatePlans DefaultPlans(const NewTariff& req, core::TimePoint now) {
  const auto zone = core::LocateZone("Local");
  // Without a local zone the dates fall back to a null zone instead of failing the creation.
  const auto dates = DefaultPlanDates(now, zone ? *zone : nullptr);
  database::RatePlans plans;
  auto add = [&](std::string tier, std::string desc) {
    plans.push_back(newRatePlan(std::move(tier), req, std::move(desc), dates, now));
  };
  if (req.FuelCharge) add("A", "Fuel Charge");
  // Type chooses the layout: 0 gives five time-of-use plans, 1 a single plan without description,
  // and a higher number that many blocks; a negative one adds nothing here. With a fuel charge,
  // Type 3 and Levy1 the tiers are A, B1, B2, B3, L.
  if (req.Type == 0) {
    for (int i = 1; i <= 5; ++i) add("T" + std::to_string(i), "Time of Use " + std::to_string(i));
  } else if (req.Type == 1) {
    add("1", "");
  } else if (req.Type >= 2) {
    for (int i = 1; i <= req.Type; ++i) add("B" + std::to_string(i), "Block " + std::to_string(i));
  }
  if (req.Levy1) add("L", "Levy");
  if (req.Levy2) add("L2", "Levy 2");
  if (req.Levy3) add("L3", "Levy 3");
  return plans;
}

core::Result<database::RatePlans> createRatePlan(const clog::Logger& log, db::Database& tx,
                                                 const database::Tariff& t, const NewTariff& req,
                                                 core::TimePoint now) {
  auto done = database::InsertNewTariffRatePlans(tx, t, DefaultPlans(req, now), now);
  if (!done) {
    log.Error("failed to insert tariff rate plan(s)", {clog::Err(done.error())});
    return core::Fail(core::Wrap(done.error(), "failed to insert tariff rate plan(s)"));
  }
  return done;
}

core::Result<database::FixedCharges> createFixedCharge(const clog::Logger& log, db::Database& tx,
                                                       const database::Tariff& t,
                                                       const NewTariff& req) {
  database::FixedCharges list;
  for (int i = 1; i <= req.Fixed; ++i) {
    database::TariffFixed f;
    f.Portal = t.Portal;
    f.Tariff = t.Tariff;
    // Only the later charges are numbered: Fixed = 3 gives "Fixed Charge", "Fixed Charge 2" and
    // "Fixed Charge 3".
    f.Desc = i == 1 ? "Fixed Charge" : "Fixed Charge " + std::to_string(i);
    f.Taxable = req.Taxable;
    f.COA = "4900";
    f.ArCOA = "1102";
    list.push_back(std::move(f));
  }
  if (auto st = database::InsertFixedChargeForTariff(tx, list); !st) {
    log.Error("failed to insert tariff fixed charges", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to insert tariff fixed charge(s)"));
  }
  return list;
}

core::Result<database::KVAFixedCharges> createKvaFixed(const clog::Logger& log, db::Database& tx,
                                                       const database::Tariff& t,
                                                       const NewTariff& req, core::TimePoint now) {
  database::KVAFixed k;
  k.Portal = t.Portal;
  k.Tariff = t.Tariff;
  k.Voltage = 120;
  k.Phases = 1;
  k.LastMod = now;
  for (int i = 0; i < 3; ++i) {
    k.Levy[i].Desc = "Levy " + std::to_string(i + 1);
    k.Levy[i].COA = "4900";
    k.Levy[i].ArCOA = "1110";
  }
  // Makes KvaFixed identical copies of k, so k must be complete by now. The clamp matters because
  // a negative count cast to size_t would become a huge size.
  database::KVAFixedCharges list(static_cast<size_t>(req.KvaFixed > 0 ? req.KvaFixed : 0), k);
  if (auto st = database::InsertKvaFixedCharge(tx, list); !st) {
    log.Error("failed to insert tariff kVa fixed charges", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to insert tariff kVa fixed charge(s)"));
  }
  return list;
}

constexpr const char* kSqlInsertTariff =
    "INSERT INTO tariff (portal, tariff, description, muni) VALUES (?, ?, ?, ?)";

}  // namespace

// Logs the name as requested, before normalising.
std::string NewTariff::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("name", Name)
      .Field("desc", Desc)
      .Field("muni", Muni)
      .Field("rate", Rate)
      .Field("units", Units)
      .Field("type", int64_t{Type})
      .Field("fuel_charge", FuelCharge)
      .Field("levy_1", Levy1)
      .Field("levy_2", Levy2)
      .Field("levy_3", Levy3)
      .Field("taxable", Taxable)
      .Field("fixed", int64_t{Fixed})
      .Field("kva_fixed", int64_t{KvaFixed})
      .EndObject();
  return w.Take();
}

// Drops blanks anywhere in the name, not just at the ends, and capitalises the rest: " ab c"
// becomes "ABC". CreateNewTariff looks up and stores this form, so spellings that differ only in
// case or blanks meet as the same name.
std::string NormaliseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    char32_t c = 0;
    if (!DecodeUtf8(name, i, c)) {
      // DecodeUtf8 has already moved i past the bad byte, so the loop advances. The replacement
      // character takes three bytes, so the result can be longer than the input.
      AppendUtf8(out, 0xFFFD);
      continue;
    }
    if (IsBlank(c)) continue;
    AppendUtf8(out, Upper(c));
  }
  return out;
}

// Returns an empty text when everything fits, otherwise a message about the first field that does
// not. A text of exactly the allowed width passes.
std::string TooLongText(const NewTariff& req) {
  // Characters of UTF-8 text: the bytes that begin one.
  auto characters = [](std::string_view s) {
    size_t n = 0;
    // Continuation bytes are not counted, so "é", two bytes long, adds one.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  const std::tuple<std::string_view, std::string, size_t> texts[] = {
      {"name", NormaliseName(req.Name), kNameWidth},
      {"description", req.Desc, kDescWidth},
      {"municipality", req.Muni, kMuniWidth},
      {"units", req.Units, kUnitsWidth},
  };
  for (const auto& [what, text, width] : texts) {
    if (characters(text) > width) {
      return "tariff " + std::string(what) + " is longer than " + std::to_string(width) +
             " characters";
    }
  }
  return "";
}

// Compares without regard to ASCII case, so "kWh" gives "Electricity". Unknown or empty units give
// an empty service.
std::string ServiceOfUnits(std::string_view units) {
  std::string lower;
  for (char ch : units)
    lower.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
  if (lower == "kl") return "Water";
  if (lower == "btu") return "Energy";
  if (lower == "kva" || lower == "kwh" || lower == "kvar") return "Electricity";
  return "";
}

// The period runs from the start of today to the last second of the same date twenty years on: 10
// May 2024 gives 2024-05-10 00:00:00 to 2044-05-10 23:59:59. It is built from calendar fields, so
// both ends are local clock times in the zone.
std::pair<core::TimePoint, core::TimePoint> DefaultPlanDates(core::TimePoint now,
                                                             const date::time_zone* zone) {
  const core::CivilTime today = core::ToCivil(now, zone);
  core::CivilTime start{today.year, today.month, today.day, 0, 0, 0, 0};
  core::CivilTime end{today.year + 20, today.month, today.day, 23, 59, 59, 0};
  return {core::FromCivil(start, zone), core::FromCivil(end, zone)};
}

core::Result<database::Tariff> CreateNewTariff(const core::Context& ctx, db::Pool& pool,
                                               const NewTariff& req) {
  const auto& log = clog::From(ctx);
  log.Info("creating new tariff", {clog::Raw("tariff", req.LogObject())});
  const std::string name = NormaliseName(req.Name);
  // Answers a known duplicate before a transaction is opened. The insert below still decides when
  // two requests race.
  if (auto found = database::GetTariff(pool, req.Portal, name); found) {
    log.Error("tariff already exists", {clog::Raw("new_tariff", req.LogObject())});
    return core::Fail(core::ErrorKind::kConflict, "tariff " + name + " already exists");
  }
  // Read once, so the plan dates and the modification times of plans and kVA charges agree.
  const core::TimePoint now = ctx.Now();
  database::Tariff out;
  out.Portal = req.Portal;
  out.Tariff = name;
  out.Desc = req.Desc;
  out.Muni = req.Muni;
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto r = tx.Exec(kSqlInsertTariff, {out.Portal, out.Tariff, out.Desc, out.Muni}); !r) {
      // Another writer stored the name after the check found none: the
      // portal's tariff key tells, and the answer is the check's.
      if (db::IsDuplicateKey(r.error())) {
        log.Error("tariff already exists", {clog::Raw("new_tariff", req.LogObject())});
        return core::Fail(core::ErrorKind::kConflict, "tariff " + name + " already exists");
      }
      log.Error("failed to add new tariff", {clog::Err(r.error())});
      return core::Fail(core::Wrap(r.error(), "failed to add new tariff"));
    }
    auto plans = createRatePlan(log, tx, out, req, now);
    if (!plans) return core::Fail(plans.error());
    out.Rate = std::move(*plans);
    // A count below 1 skips the insert and leaves the list in the result empty.
    if (req.Fixed >= 1) {
      auto fixed = createFixedCharge(log, tx, out, req);
      if (!fixed) return core::Fail(fixed.error());
      out.Fixed = std::move(*fixed);
    }
    if (req.KvaFixed >= 1) {
      auto kva = createKvaFixed(log, tx, out, req, now);
      if (!kva) return core::Fail(kva.error());
      out.KVAFixed = std::move(*kva);
    }
    return {};
  });
  if (!done) {
    // Errors of the work step were logged where they arose, so for that step only a failed
    // rollback is logged here.
    const auto& f = done.error();
    if (f.step == db::TxStep::kBegin) {
      log.Error("could not start new DB transaction", {clog::Err(f.error)});
    } else if (f.step == db::TxStep::kCommit) {
      log.Error("failed committing on the transaction", {clog::Err(f.error)});
    } else if (!f.rollback) {
      log.Error("failed to roll back the transaction", {clog::Err(f.rollback.error())});
    }
    return core::Fail(f.error);
  }
  return out;
}

}  // namespace tariff
