// Customer notices: a receipt for a stored transaction, a balance notice
// with figures the caller supplies and an arrears notice for a stored
// arrear, each formatted from a message template.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/json_in.h"
#include "core/result.h"
#include "core/time.h"
#include "database/database.h"
#include "notify/tokens.h"

namespace notify {

struct BalanceNotice {
  std::string Account;
  std::string SerialNumber;
  double Balance = 0;
  std::string Name;
  double Usage = 0;
  int64_t Days = 0;
  double Arrears = 0;
};

struct Receipt {
  int64_t TransID = 0;
};

struct ArrearsNotice {
  int64_t ArrearsID = 0;
  std::string Amount;
  std::string Account;
  core::TimePoint StartDate = core::kZeroTime;
};

// A notification request: a template and up to three sections.
struct Message {
  std::string Template;
  std::string Portal;
  BalanceNotice Balance;  // present when its Account is not empty
  Receipt Rcpt;           // present when its TransID is not 0
  ArrearsNotice Arrears;  // present when its ArrearsID is not 0

  std::string LogObject() const;
  // Binds the JSON keys of the request.
  void Bind(core::JsonObject& o);
};

// Runs the receipt, balance and arrears formatters in that order for the
// sections present; the last one run gives the text (in both SMS and Email)
// and the error. No section: empty texts, no error.
[[nodiscard]] core::Result<Msg> FormatMessage(const core::Context& ctx, database::Database& h,
                                              const Message& m);

// The section formatters (the text in SMS only).
[[nodiscard]] core::Result<Msg> formatReceipt(const core::Context& ctx, database::Database& h,
                                              const Message& m);
[[nodiscard]] core::Result<Msg> formatNotice(const core::Context& ctx, database::Database& h,
                                             const Message& m);
[[nodiscard]] core::Result<Msg> formatArrears(const core::Context& ctx, database::Database& h,
                                              const Message& m);

}  // namespace notify
