// Message templates: the values that fill a template (Tokens), the formatted
// text (Msg) and FormatTokens, which picks the language and the template and
// substitutes the values into its [placeholders].
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json_in.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace notify {

// The named values of one message.
struct Tokens {
  std::string Portal;
  std::string Account;
  std::string SerialNumber;
  std::string Amount;
  core::TimePoint StartDate = core::kZeroTime;
  double Units = 0;
  std::string ToWallet;
  std::string Unit;
  std::string CurrencyAmt;
  double UnitAmt = 0;
  std::string EstCurrencyAmt;
  std::string STSToken;
  std::string ToArrears;
  std::string ArrearsBal;
  double AvgUnitUsage = 0;
  std::string AvgCurrUsage;
  int64_t ETADays = 0;
  // Seconds east of UTC that StartDate was written with; unset: the display zone.
  std::optional<int> StartDateOffset;

  // The fields under their JSON keys ("currency_wallet" for CurrencyAmt).
  std::string LogObject() const;
  // Binds the JSON keys of the record; start_date keeps its written offset.
  void Bind(core::JsonObject& o);
};

// The formatted text.
struct Msg {
  std::string SMS;
  std::string Email;

  // {"sms":...,"email":...}, both always present.
  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

// Fills the template content_id in the language of the customer (Account
// set) or of the portal, falling back to "en" once when no template exists
// in that language. Errors: "failed looking up customer account information:
// %w"; the template lookup's ("failed to parse message template information: %w").
[[nodiscard]] core::Result<Msg> FormatTokens(const core::Context& ctx, database::Database& h,
                                             std::string_view content_id, const Tokens& t);

// The placeholder table of a record.
std::map<std::string, std::string> parseMsgData(const Tokens& t);

// Replaces every [key] of the table in one pass over text; a value is
// inserted literally and never substituted again; other bracketed words stay.
std::string format(std::string_view text, const std::map<std::string, std::string>& data);

// The STS token layout: each "-"-separated part in groups of four characters
// separated by blanks (at least five groups), parts joined by " - ".
std::string formatSTStoken(std::string_view token);

}  // namespace notify
