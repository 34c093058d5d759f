/*
 * Fills message templates. FormatTokens settles the language, fetches the template, has
 * parseMsgData turn the Tokens into a table of placeholder texts and lets format put them into the
 * template. Tokens can also be read from JSON, where the start date keeps the offset it was
 * written with, so that the printed day is the one the sender wrote. The values in the table are
 * ready text: numbers, dates and the STS token are laid out before the substitution.
 */
#include "notify/tokens.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "config/config.h"
#include "database/content.h"
#include "database/customers.h"

namespace notify {
namespace {

constexpr size_t kGroup = 4;
constexpr size_t kGroups = 5;

std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// With a written offset the instant is shifted by it and then converted without a zone, which
// gives back the sender's calendar day. For 00:30 at +03:00 the instant is 21:30 UTC of the day
// before; adding 10800 seconds returns to 00:30 on the written day.
std::string DateOf(core::TimePoint t, const std::optional<int>& offset) {
  core::CivilTime c;
  if (offset) {
    c = core::ToCivil(t + std::chrono::seconds(*offset), nullptr);
  } else {
    c = core::ToCivil(t, core::DisplayZone());
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

// One part of a token: groups of four, at least five of them.
std::string LayOutPart(std::string_view part) {
  // Rounds up, so a short last group still counts: 18 characters give (18 + 3) / 4 = 5 groups and
  // 21 give 6. Fewer than five are padded with empty groups, so an empty part comes out as four
  // blanks.
  size_t groups = (part.size() + kGroup - 1) / kGroup;
  if (groups < kGroups) groups = kGroups;
  std::string out;
  for (size_t g = 0; g < groups; ++g) {
    if (g > 0) out += ' ';
    // The padding groups start beyond the text, where substr would throw; they add only their
    // separating blank.
    if (g * kGroup < part.size()) out += part.substr(g * kGroup, kGroup);
  }
  return out;
}

const config::Config& ConfigOf(const core::Context& ctx) {
  static const config::Config kEmpty;
  return ctx.config ? *ctx.config : kEmpty;
}

}  // namespace

std::string Tokens::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("serial_number", SerialNumber)
      .Field("amount", Amount)
      .Field("start_date", StartDate)
      .Field("units", Units)
      .Field("to_wallet", ToWallet)
      .Field("unit", Unit)
      .Field("currency_wallet", CurrencyAmt)
      .Field("unit_amt", UnitAmt)
      .Field("est_currency_amt", EstCurrencyAmt)
      .Field("sts_token", STSToken)
      .Field("arrears", ToArrears)
      .Field("arrears_bal", ArrearsBal)
      .Field("avg_unit_usage", AvgUnitUsage)
      .Field("avg_curr_usage", AvgCurrUsage)
      .Field("eta_days", ETADays)
      .EndObject();
  return w.Take();
}

void Tokens::Bind(core::JsonObject& o) {
  o.Field("portal", Portal);
  o.Field("account", Account);
  o.Field("serial_number", SerialNumber);
  o.Field("amount", Amount);
  o.Custom("start_date", [this](const core::JsonValue& v) -> core::Status {
    // A null leaves the date and its offset as they were.
    if (v.is_null()) return {};
    if (!v.is_string()) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "json: cannot unmarshal into Go struct field Tokens.start_date of type "
                        "time.Time");
    }
    int offset = 0;
    auto t = core::ParseRFC3339(v.get<std::string>(), &offset);
    if (!t) return core::Fail(t.error());
    // Both are set only after the parse succeeded, and together, because DateOf needs the offset
    // that belongs to this instant.
    StartDate = *t;
    StartDateOffset = offset;
    return {};
  });
  o.Field("units", Units);
  o.Field("to_wallet", ToWallet);
  o.Field("unit", Unit);
  o.Field("currency_amt", CurrencyAmt);
  o.Field("unit_amt", UnitAmt);
  o.Field("est_currency_amt", EstCurrencyAmt);
  o.Field("sts_token", STSToken);
  o.Field("arrears", ToArrears);
  o.Field("arrears_bal", ArrearsBal);
  o.Field("avg_unit_usage", AvgUnitUsage);
  o.Field("avg_curr_usage", AvgCurrUsage);
  o.Field("eta_days", ETADays);
}

void Msg::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("sms", SMS).Field("email", Email).EndObject();
}

std::string Msg::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  WriteJson(w);
  return w.Take();
}

std::string formatSTStoken(std::string_view token) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dash = token.find('-', start);
    std::string_view part =
        token.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // start is 0 only for the first part, since each later one begins after a dash. This holds for
    // an empty first part too, as in a token that begins with a dash.
    if (start > 0) out += " - ";
    out += LayOutPart(part);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

// The keys do not follow the field names. The units placeholder is the unit's name from Unit,
// unit_amt is the number in Units, and wallet is the number in UnitAmt. For unit_amt, wallet and
// avg_usage a non-empty money text wins over the number.
std::map<std::string, std::string> parseMsgData(const Tokens& t) {
  std::map<std::string, std::string> d;
  d["portal"] = t.Portal;
  d["account"] = t.Account;
  d["serial_number"] = t.SerialNumber;
  d["unit_amt"] = t.ToWallet.empty() ? TwoDecimals(t.Units) : t.ToWallet;
  d["units"] = t.Unit;
  d["sts_token"] = formatSTStoken(t.STSToken);
  d["wallet"] = t.CurrencyAmt.empty() ? TwoDecimals(t.UnitAmt) : t.CurrencyAmt;
  d["eta_days"] = std::to_string(t.ETADays);
  d["curr_wallet"] = t.EstCurrencyAmt;
  d["amount"] = t.Amount;
  d["amt"] = t.Amount;
  // Without a start date the key is left out, so format keeps the word [start_date] in the text as
  // it stands.
  if (!core::IsZeroTime(t.StartDate)) d["start_date"] = DateOf(t.StartDate, t.StartDateOffset);
  d["arrears_balance"] = t.ArrearsBal;
  d["arrears"] = t.ToArrears;
  d["avg_usage"] = t.AvgCurrUsage.empty() ? TwoDecimals(t.AvgUnitUsage) : t.AvgCurrUsage;
  return d;
}

std::string format(std::string_view text, const std::map<std::string, std::string>& data) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('[', i);
    if (open == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(open);
      break;
    }
    std::string_view key = text.substr(open + 1, close - open - 1);
    // A key with another bracket in it is no key: only the first bracket is copied and the scan
    // goes on right behind it, so an inner placeholder is still found. With units as kWh, "[a
    // [units]" becomes "[a kWh".
    auto it = key.find('[') == std::string_view::npos ? data.find(std::string(key)) : data.end();
    if (it == data.end()) {
      out += '[';
      i = open + 1;
      continue;
    }
    out += it->second;
    i = close + 1;
  }
  return out;
}

core::Result<Msg> FormatTokens(const core::Context& ctx, database::Database& h,
                               std::string_view content_id, const Tokens& t) {
  const auto& log = clog::From(ctx);
  const config::Config& cfg = ConfigOf(ctx);
  std::string lang;
  if (!t.Account.empty()) {
    auto c = database::GetCustomer(h, t.Portal, t.Account);
    if (!c) {
      log.Error("failed looking up customer account information", {clog::Err(c.error())});
      return core::Fail(core::Wrap(c.error(), "failed looking up customer account information"));
    }
    lang = c->DefaultLang;
  } else if (t.Portal == "*") {
    lang = "en";
  } else {
    auto p = cfg.Portals.find(t.Portal);
    // A portal missing from the configuration and one with an empty Lang both get English.
    lang = p == cfg.Portals.end() || p->second.Lang.empty() ? "en" : p->second.Lang;
  }
  log.LogLazy(clog::Level::kDebug, "formatting message with information", [&] {
    return std::vector<clog::Field>{clog::StrCut("portal", t.Portal),
                                    clog::StrCut("template", content_id),
                                    clog::StrCut("lang", lang), clog::Raw("tokens", t.LogObject())};
  });
  auto tpl = database::FetchMessageTemplate(h, t.Portal, content_id, lang);
  if (!tpl) {
    // Only a missing template leads to the second try in English. Any other failure is returned at
    // once, since another language would not cure it.
    if (!tpl.error().Is(core::ErrorKind::kNoRows)) {
      log.Error("failed fetching message template",
                {clog::StrCut("template", content_id), clog::Err(tpl.error())});
      return core::Fail(tpl.error());
    }
    log.Error("failed fetching message template for language",
              {clog::StrCut("template", content_id), clog::StrCut("language", lang),
               clog::Err(tpl.error())});
    tpl = database::FetchMessageTemplate(h, t.Portal, content_id, "en");
    if (!tpl) {
      log.Error("failed fetching message template for language",
                {clog::StrCut("template", content_id), clog::Str("language", "en"),
                 clog::Err(tpl.error())});
      return core::Fail(tpl.error());
    }
  }
  Msg m;
  m.SMS = format(tpl->Content, parseMsgData(t));
  return m;
}

}  // namespace notify
