// Tables specialarrears and arrearstype: the special arrears put on customer
// accounts outside billing, and the kinds of arrears of a portal.
//
// Each arrear is a set of specialarrears rows sharing the account and an
// arrears number: the issuing row (negative), payment and write-off rows
// (positive) and reversal rows (type "REVERSAL", never positive). Its
// balance is the sum of their amounts; a negative balance is owed. Amounts
// are decimals in major units, read as exact text into the currency of the
// portal (its mnytext as it stands, the empty code included).
#pragma once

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

struct Customer;
struct Transaction;

// The type of the rows a reversal writes; their amounts count in their
// arrear's balance, but they are never listed as owed.
inline constexpr std::string_view kArrearsTypeReversal = "REVERSAL";
// Pay plans of the rows that pay an arrear down.
inline constexpr std::string_view kPayPlanPayment = "payment";
inline constexpr std::string_view kPayPlanWriteOff = "writeoff";

// One specialarrears row.
struct Arrear {
  std::string Portal;
  std::string Account;
  std::string SerialNumber;
  int64_t ArrearsID = 0;
  core::TimePoint Created = core::kZeroTime;
  int64_t Transaction = 0;  // uniq of the transactions row of the movement
  std::string Type;         // column arrearstype
  std::string PayPlan;
  std::optional<currency::Money> Amount;  // absent: written as 0
  std::string Comment;
  core::TimePoint LastMod = core::kZeroTime;
  std::string Login;
  core::TimePoint StartDate = core::kZeroTime;
  core::TimePoint InterestCharged = core::kZeroTime;
  bool MgmtFeeable = false;

  // Texts and numbers left out when empty or zero, the amount when absent;
  // the four times always.
  void WriteJson(core::JsonWriter& w) const;
  // The object of log lines; the amount as display text.
  std::string LogObject() const;
};
using Arrears = std::vector<Arrear>;

// The arrears balance of one account.
struct ArrearsTotal {
  std::string Portal;
  std::string Account;
  currency::Money Amount;

  void WriteJson(core::JsonWriter& w) const;
  // The amount in the money's JSON form.
  std::string LogObject() const;
};
using ArrearsTotals = std::vector<ArrearsTotal>;

// One arrearstype row.
struct ArrearsType {
  std::string Portal;  // "%": a type of every portal
  std::string ArrearsType;
  std::string Description;
  std::string COA;
  core::TimePoint LastMod = core::kZeroTime;
  bool Selectable = false;

  // Every key always: portal, arrears_type, description, coa, last_mod, selectable.
  void WriteJson(core::JsonWriter& w) const;
  std::string LogObject() const;
};
using ArrearsTypes = std::vector<ArrearsType>;
// An empty list is null.
void WriteArrearsTypes(core::JsonWriter& w, const ArrearsTypes& list);

// --- Arrears types ---

// The types of the portal and of "%", in no asked order. NULL description
// and coa read as empty, NULL lastmod as the zero time; a row that does not
// read (a NULL selectable) is skipped. Errors: "failed to get list of
// arrears: %w" (query), "failed to get list of arrears types: %w".
[[nodiscard]] core::Result<ArrearsTypes> GetListOfArrearsTypes(Database& h,
                                                               std::string_view portal);

// One type of the portal or of "%" whose coa is the code. Errors: "no
// arrears type configured with COA of <coa>" (kNoRows), "failed to get
// arrears information: %w".
[[nodiscard]] core::Result<ArrearsType> GetArrearsTypeByCOA(Database& h, std::string_view portal,
                                                            std::string_view coa);

// The name of a type found as by GetArrearsTypeByCOA; empty when there is
// none or the read fails.
std::string ArrearsTypeLookup(Database& h, std::string_view portal, std::string_view coa);

// The portal's mnytext; empty when there is no row, it is NULL or the read fails.
std::string GetPortalCurrencyText(Database& h, std::string_view portal);

// --- Balances ---

// The sum of the customer's rows in its portal (0 when none), in the
// portal's currency. Errors: GetPortal's; "failed to get arrears balance for
// customer: %w".
[[nodiscard]] core::Result<currency::Money> GetArrearsBalanceOfCustomer(Database& h,
                                                                        const Customer& c);

// The accounts of the portal whose rows sum below 0, by account. Errors:
// GetPortal's; "failed to get arrears balance information: %w"; "failed to
// parse arrears information: %w".
[[nodiscard]] core::Result<ArrearsTotals> GetAllArrearsBalances(Database& h,
                                                                std::string_view portal);
// The same balances handed over one at a time as they are read, without
// keeping them. Errors as GetAllArrearsBalances's; a failure of each is
// passed back as it is.
[[nodiscard]] core::Status ForEachArrearsBalance(
    Database& h, std::string_view portal,
    const std::function<core::Status(const ArrearsTotal&)>& each);

// --- Lists of rows ---

// The account's owed arrears in the portal, oldest first (startdate, then
// created): one entry per negative row that is not a reversal, whose Amount
// is the balance of its whole arrear (every row of the portal, account and
// number); entries whose arrear is not owed are left out. An arrear with
// several negative rows is listed once per such row. Errors: GetPortal's;
// "failed to get list of arrears for customer: %w"; "failed to parse
// arrears information: %w".
[[nodiscard]] core::Result<Arrears> GetAllOutstandingArrearsForAccount(Database& h,
                                                                       std::string_view portal,
                                                                       std::string_view account);

// The portal's rows of a type handed over one account at a time, the
// accounts in byte order and each account's rows by startdate then created,
// without keeping more than one account's rows. Errors: "could not fetch
// portal info: %w"; "failed to get list of arrears by type: %w"; "error
// during scan: %w"; a failure of each is passed back as it is.
[[nodiscard]] core::Status ForEachAccountArrearsOfType(
    Database& h, std::string_view portal, std::string_view type,
    const std::function<core::Status(const Arrears& of_account)>& each);

// Every row of the customer's account in the portal (reversals too), by
// startdate then created. Errors: "could not fetch portal info: %w";
// "failed to get list of arrears for customer: %w"; "error during scan: %w".
[[nodiscard]] core::Result<Arrears> GetAllArrearsForCust(Database& h, std::string_view portal,
                                                         const Customer& c);

// The rows of the transactions row t (any portal), in the currency of t's
// portal. Errors: "could not fetch portal info: %w"; "failed to get list of
// all arrears: %w"; "error during scan: %w".
[[nodiscard]] core::Result<Arrears> ArrearsForTrans(Database& h, const Transaction& t);

// --- Single arrears ---

// The type of one row of the account and number (any portal); the no-rows
// error when there is none, other failures unchanged.
[[nodiscard]] core::Result<std::string> GetTypeForArrear(Database& h, std::string_view account,
                                                         int64_t arrears_id);

// The issuing row of the portal's account and number (pay plan neither
// "payment" nor "writeoff"), its amount (NULL as 0) in the portal's currency;
// an arrear of another portal is not found. Errors: "failed to get arrears
// details: %w"; "failed to lookup portal information: %w".
[[nodiscard]] core::Result<Arrear> GetArrearsDetails(Database& h, std::string_view portal,
                                                     std::string_view account, int64_t arrears_id);

// --- Writing ---

// Inserts the fourteen columns of the record (uniq and lastmod left to the
// database; an absent amount as 0, unset times as the zero date). The
// database's error unchanged.
[[nodiscard]] core::Status AddNewSpecialArrearsEntry(Database& h, const Arrear& a);

// --- Import of new arrears ---

// The arrears type of imported rows when the credit code names none, and the
// credit code then used.
inline constexpr std::string_view kDefaultArrearsType = "CIStransfer";
inline constexpr std::string_view kDefaultArrearsCreditCOA = "9100";

// One data row of an arrears file: its cells as read (missing cells blank)
// and the whole amount A and paid part P in the portal's currency.
struct ArrearsImportRow {
  std::string Account;  // an account or contract number; a contract id when keyed by contract
  std::string StartDate;
  std::string PayPlan;  // "" becomes "100%"
  currency::Money Amount;
  currency::Money Paid;
};

// Writes one imported arrear through h (an open transaction): the arrears
// transaction, the issuing row (numbered one above the account's highest
// number in the portal, read under a lock) and its ledger legs; with a paid
// part above zero also the cash transaction, the payment row and its legs.
// type: the arrears type found for credit_coa ("" when none, which gives
// "CIStransfer" booked to "9100"). Returns the arrears number. Errors:
// "could not find account with contract ID %q", GetCustomer's, "failed
// creating transaction record for arrears[ payment], error: %w", "failed
// creating specialarrears record for arrears[ payment], error: %w", "failed
// creating GL entries for arrears[ payment], error: %w".
[[nodiscard]] core::Result<int64_t> ArrearsImport(
    Database& h, std::string_view portal, std::string_view username, std::string_view debit_coa,
    std::string_view credit_coa, std::string_view type, bool fkeys, const ArrearsImportRow& row);

// The arrears of many rows through tx, each table's rows in bulk: the same
// rows, numbers and legs as ArrearsImport row after row, for rows whose
// Account is the customer's account number (already looked up). The
// accounts' customer rows are locked in key order first and each account's
// highest number is read once. Returns each row's arrears number; on failure
// failed is the index of the row the error belongs to. Errors: as
// ArrearsImport's write steps.
[[nodiscard]] core::Result<std::vector<int64_t>> ArrearsImportRows(
    db::Tx& tx, std::string_view portal, std::string_view username, std::string_view debit_coa,
    std::string_view credit_coa, std::string_view type, std::span<const ArrearsImportRow> rows,
    size_t& failed);

// GetTypeForArrear for many (account, number) pairs: entry i is absent when
// no row has that pair. The database error unchanged.
[[nodiscard]] core::Result<std::vector<std::optional<std::string>>> GetTypesForArrears(
    Database& h, std::span<const std::pair<std::string, int64_t>> keys);

// The next arrears number of the portal's account: the highest plus one, 1
// for none. The rows read are locked until h's transaction ends, so two
// writers for one account never draw the same number.
[[nodiscard]] core::Result<int64_t> getNextArrearsID(Database& h, std::string_view portal,
                                                     std::string_view account);

}  // namespace database
