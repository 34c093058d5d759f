/*
 * Answers which STS token a meter received last and for how many kWh, and writes that answer as
 * JSON. The lookup goes from the meter record through two checks on it to its newest transaction
 * with a token. The first failure is logged and returned, so transactions are queried only for a
 * meter that passed both checks.
 */
#include "meter/last_token.h"

#include <cmath>

#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/meters.h"
#include "database/transactions.h"

namespace meter {

void Token::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("serial_number", SerialNumber)
      .Field("token", Token)
      .Field("units", Units)
      .EndObject();
}

core::Result<Token> GetLastToken(const core::Context& ctx, db::Database& h,
                                 std::string_view serial) {
  const auto& log = clog::From(ctx);
  auto m = database::GetMeter(h, serial, "");
  if (!m) {
    log.Error("failed looking up meter information", {clog::Err(m.error())});
    // Keeps the kind of the lookup's error, so a caller can still branch on it under the new
    // message.
    return core::Fail(core::Error(m.error().kind(),
                                  "failed looking up meter information " + m.error().message()));
  }
  if (m->Com != "STS") {
    log.Error("meter is not an STS meter", {clog::Raw("meter", m->LogObject())});
    return core::Fail(core::ErrorKind::kInvalid, "meter is not an STS meter");
  }
  if (m->Account == "unassigned") {
    log.Error("meter is not attached to a customer account", {clog::Raw("meter", m->LogObject())});
    return core::Fail(core::ErrorKind::kInvalid, "meter is not attached to a customer acocunt");
  }
  auto t = database::GetLastTransactionWithToken(h, *m);
  if (!t) {
    log.Error("failed looking up last transaction with an STS token", {clog::Err(t.error())});
    return core::Fail(core::Wrap(t.error(), "failed looking up last transaction"));
  }
  Token out;
  out.SerialNumber = m->SerialNumber;
  out.Token = t->STSToken;
  // Wh to kWh at two decimals: 12346 Wh gives 12.346, scaled to 1234.6, rounded to 1235, returned
  // as 12.35.
  out.Units = std::round(static_cast<double>(t->Wh) / 1000 * 100) / 100;
  return out;
}

}  // namespace meter
