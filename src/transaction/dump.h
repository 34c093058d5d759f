// The transaction dump: the sales, arrears payments and reversals of one
// portal in the 24 hours that end at a given time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "database/database.h"

namespace core {
class JsonWriter;
}

namespace dump {

struct checkDetails {
  int64_t Number = 0;  // "number"
  std::string Name;    // "name"
};

// The customer part of a dumped row.
struct account {
  std::string Account;
  std::string Contract;  // empty when the account has no customer in the portal
  std::string Name;
  std::string SerialNumber;
};

// The money part of a dumped row.
struct transaction {
  int64_t ID = 0;
  int64_t RevTrans = 0;  // "reversed_transaction", left out when 0
  std::string Type;
  core::TimePoint TransDate = core::kZeroTime;
  double Arrears = 0;       // "arrears_payment", major units
  double Amount = 0;        // major units
  double PurchasedKWH = 0;  // "kwh"
  checkDetails Check;
};

// One dumped row.
struct Tran {
  std::string VendorNumber;
  std::string Login;
  account Customer;
  transaction Transaction;

  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};

using TranDump = std::vector<Tran>;

// The list in JSON; an empty dump is null.
void WriteTranDump(core::JsonWriter& w, const TranDump& list);
std::string TranDumpLog(const TranDump& list);

// True for the six dumped row types, compared byte for byte: "cash",
// "cash-CC", "cash-DC", "wallet", "arrears", "REVERSAL".
bool typeCheck(std::string_view type);

// The window of 24 hours that ends at end, both ends included: its first second.
core::TimePoint WindowStart(core::TimePoint end);

// The portal's rows of the dumped types created in the window that ends at
// end, in the order read, each with its customer's contract and name (empty
// when the account has no customer in the portal). The amount is the
// services part when not zero, else the wallet part when not zero, else the
// amount. Never fails: a failed fetch is logged and gives an empty dump.
TranDump TransactionExport(const core::Context& ctx, db::Database& h, std::string_view portal,
                           core::TimePoint end);

// The same rows handed to each one at a time while they are read, none kept
// (the customers' names of recent accounts are). A failed fetch is logged
// ("error while fetching transactions") and returned, also after rows went
// to each; a failure of each ends the export and comes back unchanged.
[[nodiscard]] core::Status TransactionExportEach(
    const core::Context& ctx, db::Database& h, std::string_view portal, core::TimePoint end,
    const std::function<core::Status(const Tran&)>& each);

}  // namespace dump
