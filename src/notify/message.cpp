/*
 * Turns a notification request into message text. FormatMessage picks the section formatters by
 * the fields that are set; a formatter loads the stored records its section points to, copies
 * their values into a Tokens and passes that to FormatTokens with the template name. The lookups
 * run in a fixed order because later ones take keys from earlier ones: for a receipt, the
 * transaction leads to the customer, then the meter, then the wallet. A lookup that must succeed
 * is logged on failure and its error returned wrapped.
 */
#include "notify/message.h"

#include <optional>

#include "clog/clog.h"
#include "config/config.h"
#include "core/money.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "transaction/rates.h"
#include "wallet/balance.h"

namespace notify {
namespace {

// A missing amount is shown as zero, so its placeholder still gets a formatted amount. The code
// matters only for that zero; a stored amount is displayed without it.
std::string DisplayOf(const std::optional<currency::Money>& m, std::string_view code) {
  return m ? m->Display() : currency::Money(0, code).Display();
}

// The empty configuration is static because a reference is returned; a local one would be gone by
// the time formatNotice reads it.
const config::Config& ConfigOf(const core::Context& ctx) {
  static const config::Config kEmpty;
  return ctx.config ? *ctx.config : kEmpty;
}

}  // namespace

std::string Message::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("template", Template).Field("portal", Portal);
  w.Key("balance_notice")
      .BeginObject()
      .Field("account", Balance.Account)
      .Field("serial_number", Balance.SerialNumber)
      .Field("balance", Balance.Balance)
      .Field("name", Balance.Name)
      .Field("usage", Balance.Usage)
      .Field("days", Balance.Days)
      .Field("arrears", Balance.Arrears)
      .EndObject();
  w.Key("receipt").BeginObject().Field("trans_id", Rcpt.TransID).EndObject();
  w.Key("arrears")
      .BeginObject()
      .Field("arrears_id", Arrears.ArrearsID)
      .Field("account", Arrears.Account)
      .Field("amount", Arrears.Amount)
      .Field("start_date", Arrears.StartDate)
      .EndObject();
  w.EndObject();
  return w.Take();
}

// Each lambda writes straight into the member struct of its section. Whether a section counts as
// present is decided later, in FormatMessage, by its values and not by the keys in the JSON: a
// receipt object with trans_id 0 is no receipt.
void Message::Bind(core::JsonObject& o) {
  o.Field("template", Template);
  o.Field("portal", Portal);
  o.Object("balance_notice", "notification.balanceNotice", [this](core::JsonObject& b) {
    b.Field("account", Balance.Account);
    b.Field("serial_number", Balance.SerialNumber);
    b.Field("balance", Balance.Balance);
    b.Field("name", Balance.Name);
    b.Field("usage", Balance.Usage);
    b.Field("days", Balance.Days);
    b.Field("arrears", Balance.Arrears);
  });
  o.Object("receipt", "notification.receipt",
           [this](core::JsonObject& r) { r.Field("trans_id", Rcpt.TransID); });
  o.Object("arrears", "notification.arrears", [this](core::JsonObject& a) {
    a.Field("arrears_id", Arrears.ArrearsID);
    a.Field("amount", Arrears.Amount);
    a.Field("account", Arrears.Account);
    a.Field("start_date", Arrears.StartDate);
  });
}

// Portal and account come from the stored transaction; the request's own Portal is not read here,
// so a receipt needs just Template and TransID.
core::Result<Msg> formatReceipt(const core::Context& ctx, database::Database& h, const Message& m) {
  const auto& log = clog::From(ctx);
  auto t = database::GetTransaction(h, m.Rcpt.TransID);
  if (!t) {
    log.Error("failed to lookup transaction details",
              {clog::Int("transaction_id", m.Rcpt.TransID), clog::Err(t.error())});
    return core::Fail(core::Wrap(t.error(), "failed to lookup transaction information"));
  }
  auto c = database::GetCustomer(h, t->Portal, t->Account);
  if (!c) {
    log.Error("failed to lookup customer information from transaction",
              {clog::Int("transaction_id", m.Rcpt.TransID), clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to lookup customer information"));
  }
  auto meter = database::GetMeterOfCustomer(h, *c);
  if (!meter) {
    log.Error("failed to lookup meter information for customer",
              {clog::Raw("customer", c->LogObject()), clog::Err(meter.error())});
    return core::Fail(core::Wrap(meter.error(), "failed to lookup meter information"));
  }
  auto bal = wallet::GetCurrentBalanceByMeter(ctx, h, *c, *meter);
  if (!bal) {
    log.Error("failed to get current wallet balance for account",
              {clog::Raw("account", c->LogObject()), clog::Raw("meter", meter->LogObject()),
               clog::Err(bal.error())});
    return core::Fail(core::Wrap(bal.error(), "failed to lookup wallet information"));
  }
  std::string arrears_bal;
  // The arrears balance does not decide whether a receipt is made: without a result the text shows
  // zero in the transaction's currency.
  if (auto a = database::GetArrearsBalanceOfCustomer(h, *c); a) {
    arrears_bal = a->Display();
  } else {
    arrears_bal = currency::Money(0, t->Currency).Display();
  }
  log.LogLazy(clog::Level::kDebug, "information to be used in formatting the message", [&] {
    return std::vector<clog::Field>{clog::StrCut("template", m.Template),
                                    clog::Raw("transaction", t->LogObject()),
                                    clog::Raw("customer", c->LogObject()),
                                    clog::Raw("meter", meter->LogObject()),
                                    clog::Raw("wallet_balance", bal->LogObject()),
                                    clog::StrCut("arrears_balance", arrears_bal)};
  });
  Tokens tok;
  tok.Portal = t->Portal;
  tok.Account = c->Account;
  tok.SerialNumber = meter->SerialNumber;
  tok.Amount = DisplayOf(t->Amount, t->Currency);
  // A stored 12500 becomes 12.5, which parseMsgData prints as 12.50. The cast comes before the
  // division so that an integer value keeps its fraction.
  tok.Units = static_cast<double>(t->Wh) / 1000;
  tok.Unit = meter->Units;
  tok.STSToken = t->STSToken;
  tok.ToArrears = DisplayOf(t->Arrears, t->Currency);
  tok.ArrearsBal = arrears_bal;
  // Chooses the wallet figure. parseMsgData takes CurrencyAmt for the wallet placeholder and falls
  // back to UnitAmt, so only one of them is set here. With another AMIWallet value neither is, and
  // the placeholder reads 0.00.
  if (meter->AMIWallet == "currency") {
    tok.CurrencyAmt = DisplayOf(bal->CurrWall, t->Currency);
    // For these meters ToWallet takes the place of the purchased units in the unit_amt
    // placeholder. Unit is cleared with it, or the text would put a unit name beside an amount of
    // money. An STS meter keeps both Units and Unit.
    if (meter->Com != "STS") {
      tok.ToWallet = DisplayOf(t->Other, t->Currency);
      tok.Unit.clear();
    }
  } else if (meter->AMIWallet == "units") {
    tok.UnitAmt = bal->UnitWall;
    tok.EstCurrencyAmt = bal->EstAmt;
  }
  auto out = FormatTokens(ctx, h, m.Template, tok);
  if (!out) {
    log.Error("failed to format message",
              {clog::Raw("message", tok.LogObject()), clog::Err(out.error())});
    return core::Fail(core::Wrap(out.error(), "failed to format message"));
  }
  return out;
}

// Balance, Usage and Days are shown as the request gives them. The stored customer, portal and
// meter decide how: the language, the currency, and whether the figures are money or units.
core::Result<Msg> formatNotice(const core::Context& ctx, database::Database& h, const Message& m) {
  const auto& log = clog::From(ctx);
  const config::Config& cfg = ConfigOf(ctx);
  const BalanceNotice& n = m.Balance;
  auto c = database::GetCustomer(h, m.Portal, n.Account);
  if (!c) {
    log.Error("failed to lookup customer information",
              {clog::StrCut("account", n.Account), clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed to lookup customer information"));
  }
  auto p = database::GetPortal(h, c->Portal);
  if (!p) {
    log.Error("failed to lookup portal information",
              {clog::Raw("customer", c->LogObject()), clog::Err(p.error())});
    return core::Fail(core::Wrap(p.error(), "failed to lookup portal information"));
  }
  // The serial number is optional. Without one no lookup is made, and SerialNumber, Units and
  // AMIWallet are taken from this default-made Meter.
  database::Meter meter;
  if (!n.SerialNumber.empty()) {
    // A meter of another portal than the customer's is not found.
    auto got = database::GetMeterInPortal(h, c->Portal, n.SerialNumber);
    if (!got) {
      log.Error("failed looking up meter information",
                {clog::StrCut("serial_number", n.SerialNumber), clog::Err(got.error())});
      return core::Fail(core::Wrap(got.error(), "failed to lookup meter information"));
    }
    meter = std::move(*got);
  }
  log.LogLazy(clog::Level::kDebug, "information to be used in formatting the message", [&] {
    return std::vector<clog::Field>{
        clog::StrCut("portal", p->Portal), clog::Raw("customer", c->LogObject()),
        clog::Raw("meter", meter.LogObject()), clog::Raw("balance_info", m.LogObject())};
  });
  const std::string& code = p->Currency.MnyTxt;
  Tokens tok;
  tok.Portal = c->Portal;
  tok.Account = c->Account;
  tok.SerialNumber = meter.SerialNumber;
  tok.Unit = meter.Units;
  tok.ETADays = n.Days;
  // The notice carries bare numbers whose meaning depends on the meter. A Balance of 12.5 becomes
  // an amount in the portal's currency on a currency meter; on a units meter CurrencyAmt stays
  // empty and the wallet placeholder reads 12.50.
  if (meter.AMIWallet == "currency") {
    tok.Unit.clear();
    tok.CurrencyAmt = currency::NewCurrency(n.Balance, code).Display();
    tok.AvgCurrUsage = currency::NewCurrency(n.Usage, code).Display();
  } else if (meter.AMIWallet == "units") {
    tok.UnitAmt = n.Balance;
    tok.AvgUnitUsage = n.Usage;
    // The money value of a unit balance is an extra that depends on the portal's configuration. A
    // failed estimate is logged as a warning and the notice is still formatted. A zero value
    // leaves EstCurrencyAmt empty, so curr_wallet is replaced by nothing and not by a zero amount.
    if (config::InLogicArray(cfg, c->Portal, "estimate-kwh-value")) {
      auto v = utility::GetCurrencyValueForUnits(ctx, h, *c, n.Balance);
      if (!v.status) {
        log.Warn("failed to estimate currency value of unit wallet", {clog::Err(v.status.error())});
      }
      log.Debug("GetCurrencyValueForUnits returned", {clog::Str("value", v.value.Display())});
      if (!v.value.IsZero()) tok.EstCurrencyAmt = v.value.Display();
    }
  }
  auto out = FormatTokens(ctx, h, m.Template, tok);
  if (!out) {
    log.Error("failed to format message",
              {clog::Raw("message", tok.LogObject()), clog::Err(out.error())});
    return core::Fail(core::Wrap(out.error(), "failed to format message"));
  }
  return out;
}

// The text takes amount and start date from the stored arrear, not from the request.
// StartDateOffset stays unset, so the day is printed in the display zone.
core::Result<Msg> formatArrears(const core::Context& ctx, database::Database& h, const Message& m) {
  const auto& log = clog::From(ctx);
  auto c = database::GetCustomer(h, m.Portal, m.Arrears.Account);
  if (!c) {
    log.Error("failed to lookup customer information",
              {clog::StrCut("portal", m.Portal), clog::StrCut("account", m.Arrears.Account),
               clog::Err(c.error())});
    return core::Fail(core::Wrap(c.error(), "failed ot lookup customer information"));
  }
  // Only an arrear of the customer's portal.
  auto a = database::GetArrearsDetails(h, c->Portal, m.Arrears.Account, m.Arrears.ArrearsID);
  if (!a) {
    log.Error("failed to lookup arrears information",
              {clog::StrCut("portal", m.Portal), clog::Raw("arrears_details", m.LogObject()),
               clog::Err(a.error())});
    return core::Fail(core::Wrap(a.error(), "failed to lookup arrears information"));
  }
  log.LogLazy(clog::Level::kDebug, "information to be used in formatting the message", [&] {
    return std::vector<clog::Field>{clog::Raw("cust", c->LogObject()),
                                    clog::Raw("arrears", a->LogObject())};
  });
  Tokens tok;
  tok.Portal = c->Portal;
  tok.Account = c->Account;
  tok.Amount = DisplayOf(a->Amount, "");
  tok.StartDate = a->StartDate;
  auto out = FormatTokens(ctx, h, m.Template, tok);
  if (!out) {
    log.Error("failed to format message",
              {clog::Raw("message", tok.LogObject()), clog::Err(out.error())});
    return core::Fail(core::Wrap(out.error(), "failed to format message"));
  }
  return out;
}

core::Result<Msg> FormatMessage(const core::Context& ctx, database::Database& h, const Message& m) {
  const auto& log = clog::From(ctx);
  log.LogLazy(clog::Level::kDebug, "formatting message",
              [&] { return std::vector<clog::Field>{clog::Raw("message", m.LogObject())}; });
  core::Result<Msg> out = Msg{};
  // These are separate tests, not an else chain, and each assignment replaces the whole result,
  // errors included. If the receipt fails and the balance notice succeeds, the caller gets the
  // notice and the receipt's failure is found only in the log.
  if (m.Rcpt.TransID != 0) out = formatReceipt(ctx, h, m);
  if (!m.Balance.Account.empty()) out = formatNotice(ctx, h, m);
  if (m.Arrears.ArrearsID != 0) out = formatArrears(ctx, h, m);
  // FormatTokens fills SMS alone, so the copy is made once here for whichever formatter ran last.
  // A failed result holds no Msg to copy into.
  if (out) out->Email = out->SMS;
  return out;
}

}  // namespace notify
