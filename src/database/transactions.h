// Table transactions: the money journal of every portal. One row per money
// event: a sale (written by the outside point-of-sale component), a
// reversal, a wallet adjustment, an arrears issue or payment, a token.
//
// Money columns are decimals in major units, read as exact text into
// hundredths in the currency of the row's portal (its mnytext, "USD" when
// that is empty) and written as exact decimal text. The column currency is a
// separate text that the writer fills and the reader returns as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.h"
#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace core {
class JsonWriter;
}

namespace database {

struct Meter;
struct SystemUser;

// Money that a record built in memory may leave absent (written as 0).
using OptMoney = std::optional<currency::Money>;

// Row types that the readers test.
inline constexpr std::string_view kTransTypeReversal = "REVERSAL";

struct CreditCard {
  std::string CCNum;     // ccnum
  std::string AuthCode;  // authcode
  std::string CCTrans;   // cctrans
};

struct Check {
  int64_t CheckNum = 0;   // checknum
  std::string CheckName;  // checkname
  std::string BankName;   // bankname
};

// Energy and amount of one block tier.
struct BlockTier {
  int64_t Wh = 0;
  OptMoney Amt;
};

struct Levy {
  OptMoney Amt;
};

inline constexpr size_t kBlockTiers = 10;
inline constexpr size_t kLevies = 3;

// One transactions row.
struct Transaction {
  int64_t Uniq = 0;  // given by the database; never written by the insert
  std::string Portal;
  std::string Login;
  std::string Account;
  std::string LocID;
  std::string SerialNumber;
  core::TimePoint Created = core::kZeroTime;
  std::string Type;
  database::CreditCard CreditCard;
  std::string Transaction;  // reference as the writer gives it
  std::string PayInfo;      // on a "REVERSAL" row: the reversed row's key as digits
  std::string Source;
  std::string Status;
  std::string SubStatus;  // "REVERSED" once reversed
  std::string STSToken;
  std::string Tariff;
  std::string SubTariff;
  OptMoney Paid;
  std::string Currency;
  OptMoney Amount;
  OptMoney Fixed;
  OptMoney Arrears;
  OptMoney Charges;
  OptMoney Services;
  OptMoney KVADemandCharge;
  OptMoney Fuel;
  OptMoney VAT;
  int64_t Wh = 0;
  OptMoney Cfw;
  OptMoney Cfng;
  OptMoney Other;
  std::array<BlockTier, kBlockTiers> BTs;  // tier n is element n-1
  OptMoney MgmtFee;
  OptMoney MgmtFeeTax;
  std::string Description;
  int64_t BatchNum = 0;
  OptMoney VendorAddTransFee;
  core::TimePoint LastMod = core::kZeroTime;
  int16_t VendorTrans = 0;
  std::string VendorNumber;
  OptMoney Wallet;
  database::Check Check;
  std::array<database::Levy, kLevies> Levy;  // levy, levy2, levy3
  std::string GovNum;
  std::string Gnt;
  std::string TID;
  std::string Units;

  // Texts, numbers and money left out when empty, zero or absent; the two
  // times, the tier and levy arrays and the card and cheque records always.
  void WriteJson(core::JsonWriter& w) const;
  // The object of log lines: money as display text; login, card and cheque
  // fields, govnum, gnt, tid and units left out.
  std::string LogObject() const;
};

using Transactions = std::vector<Transaction>;

// A list of rows for a log line (an array of LogObject).
std::string TransactionsLog(const Transactions& list);

// A seller's batch total of one row type.
struct AmountOwedByType {
  std::string Type;
  std::string Amount;  // display text of the sum in the portal's currency

  void WriteJson(core::JsonWriter& w) const;  // both keys always
  std::string LogObject() const;              // {"type","amount"}
};

using AmountsOwedByType = std::vector<AmountOwedByType>;

std::string AmountsOwedByTypeLog(const AmountsOwedByType& list);

// The currency code of a portal's transaction money: its mnytext, "USD" when
// that is empty. Error: GetPortal's.
[[nodiscard]] core::Result<std::string> TransactionCurrency(Database& h, std::string_view portal);

// Inserts the 71 columns and returns the new key. Absent money is written as
// 0, empty texts as empty texts (never NULL).
// Error: "failed to insert new transaction record: %w" (key 0).
[[nodiscard]] core::Result<int64_t> InsertTransaction(Database& h, const Transaction& t);

// Inserts the rows in bulk (the single insert run over many) and returns
// the keys they drew, in list order. Error: "failed to insert new
// transaction record: %w".
[[nodiscard]] core::Result<std::vector<int64_t>> InsertTransactions(
    db::Tx& tx, std::span<const Transaction> list);

// One row of InsertTransactionsLike: what sets it apart from the base row.
struct TransactionLike {
  std::string_view Account;
  std::string_view LocID;
  std::string_view SerialNumber;
  int64_t Amount = 0;  // hundredths: written as paid, amount and other
  int64_t Wh = 0;      // written as wh and the first tier's wh
};

// Inserts in bulk one row per entry, each the base row with the entry's
// account, locid, serial number, amount and watt-hours, and created and
// lastmod the time it is put in the batch (as a row made with
// NewTransaction just then would hold); returns the keys they drew, in
// order. The rows written equal InsertTransactions' of such records.
// Error: "failed to insert new transaction record: %w".
[[nodiscard]] core::Result<std::vector<int64_t>> InsertTransactionsLike(
    db::Tx& tx, const Transaction& base, std::span<const TransactionLike> rows);

// The row of that key. NULL created and lastmod read as 1970-01-01 00:00:01
// local time; NULL in the nullable texts as empty, in the tier, levy, batch,
// cheque-number and vendor-fee columns as 0; a NULL elsewhere fails.
// Errors: "failed to get transaction details: %w"; GetPortal's.
[[nodiscard]] core::Result<Transaction> GetTransaction(Database& h, int64_t uniq);

// The same read inside the transaction h, with the row locked (FOR UPDATE)
// until h ends, so that a writer that tests the row before changing it sees
// it as it stands and no other writer changes it in between.
[[nodiscard]] core::Result<Transaction> LockTransaction(Database& h, int64_t uniq);

// The portal's rows created between start and end, both included, oldest
// first (one statement). Errors: "failed to get list
// of transactions: %w"; a row that does not read: "failed to get transaction
// details: %w"; GetPortal's. No list with any error.
[[nodiscard]] core::Result<Transactions> GetTransactionsByDateRange(Database& h,
                                                                    std::string_view portal,
                                                                    core::TimePoint start,
                                                                    core::TimePoint end);

// The same rows handed to each one at a time as they are read, none kept
// (the statement's rows come from the server as each takes them). The same
// errors; a failure of each ends the read and is returned unchanged.
[[nodiscard]] core::Status ForEachTransactionByDateRange(
    Database& h, std::string_view portal, core::TimePoint start, core::TimePoint end,
    const std::function<core::Status(Transaction&)>& each);

// The newest row of the meter's account and serial number (any portal) with
// a non-empty STS token. Errors: "no previous transaction with STS token for
// account and meter"; "failed to lookup transaction information for account
// and meter: %w"; GetTransaction's.
[[nodiscard]] core::Result<Transaction> GetLastTransactionWithToken(Database& h, const Meter& m);

// Sum of amount over the user's (portal, login) rows of that batch whose type
// is none of "VC", "CC", "MGMT" (a NULL type does not count); zero when none.
// Errors: GetPortal's; "failed to get list of transactions: %w".
[[nodiscard]] core::Result<currency::Money> GetTransactionsForBatch(Database& h,
                                                                    const SystemUser& user,
                                                                    int64_t batch);

// The same rows, summed per type. Errors: GetPortal's; "failed to get
// transaction amount for transaction type: %w" (no entries).
[[nodiscard]] core::Result<AmountsOwedByType> TransactionBatchAmtByType(Database& h,
                                                                        const SystemUser& user,
                                                                        int64_t batch);

// Marks the row reversed: substatus "REVERSED", a non-empty token becomes
// twenty zeros (an empty or NULL one the empty text); lastmod untouched.
// Errors: "failed to check transacaton for an STS token, %w" (also for a
// missing row; nothing updated), "failed to reverse transaction record: %w".
[[nodiscard]] core::Status ReverseTransaction(Database& h, int64_t uniq);

}  // namespace database
