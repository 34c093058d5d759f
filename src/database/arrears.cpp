/*
 * Reads and writes arrears, kept as signed rows per portal, account and arrears number: a debt is
 * negative, payments are positive, and the sum is the balance. Reads turn the decimal text of an
 * amount into Money with the currency code of the portal, which is why they load the portal. An
 * import writes a transaction, an issuing row and two ledger legs, and the same set again for a
 * payment. ArrearsImport does this for one row and ArrearsImportRows in bulk by the same rules, so
 * a change to one concerns the other. Both draw numbers under a lock on the customer's row and
 * rely on the caller's transaction.
 */
#include "database/arrears.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/json_writer.h"
#include "core/quote.h"
#include "database/customers.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "database/trinity.h"

namespace database {
namespace {

// The fifteen columns that ScanArrear reads, in its order.
#define ARREAR_COLUMNS                                                                      \
  "portal, account, serialnumber, arrearsid, `transaction`, arrearstype, payplan, amount, " \
  "comment, created, lastmod, login, startdate, interestcharged, mgmtfeeable"

// The portal value '%' is compared with =, so it is a literal marker for types open to every
// portal and not a wildcard.
constexpr std::string_view kTypesOfPortal =
    "SELECT portal, arrearstype, description, coa, lastmod, selectable FROM arrearstype "
    "WHERE portal = ? OR portal = '%' ORDER BY uniq";
// The portal's own type before a type of every portal with the same code.
constexpr std::string_view kTypeByCOA =
    "SELECT portal, arrearstype, description, coa, lastmod, selectable FROM arrearstype "
    "WHERE coa = ? AND (portal = ? OR portal = '%') ORDER BY portal = '%', uniq LIMIT 1";
constexpr std::string_view kPortalCurrencyText =
    "SELECT mnytext FROM portals WHERE portal = ? LIMIT 1";
constexpr std::string_view kBalanceOfCustomer =
    "SELECT SUM(amount) FROM specialarrears WHERE account = ? AND portal = ?";
// Lists only accounts whose rows sum to less than zero: -100 and 40 give -60 and are listed, -100
// and 100 give 0 and are not.
constexpr std::string_view kOwingAccounts =
    "SELECT account, SUM(amount) FROM specialarrears WHERE portal = ? GROUP BY account "
    "HAVING SUM(amount) < 0 ORDER BY account";
// Each negative row that is not a reversal, with the balance of its arrear.
constexpr std::string_view kOutstanding =
    "SELECT s.portal, s.account, s.serialnumber, s.arrearsid, s.`transaction`, s.arrearstype, "
    "s.payplan, (SELECT SUM(b.amount) FROM specialarrears b WHERE b.portal = s.portal AND "
    "b.account = s.account AND b.arrearsid = s.arrearsid), s.comment, s.created, s.lastmod, "
    "s.login, s.startdate, s.interestcharged, s.mgmtfeeable FROM specialarrears s "
    "WHERE s.portal = ? AND s.account = ? AND s.amount < 0 AND s.arrearstype <> 'REVERSAL' "
    "ORDER BY s.startdate, s.created, s.uniq";
// The rows of a type by account in byte order (as the listing's keys are
// sorted), each account's rows by startdate then created.
constexpr std::string_view kByTypeByAccount =
    "SELECT " ARREAR_COLUMNS
    " FROM specialarrears WHERE portal = ? AND arrearstype = ? "
    "ORDER BY CAST(account AS BINARY), startdate, created, uniq";
// The uniq key at the end settles ties, so rows with the same start date and creation time keep a
// fixed order.
constexpr std::string_view kOfCustomer = "SELECT " ARREAR_COLUMNS
                                         " FROM specialarrears WHERE portal = ? AND account = ? "
                                         "ORDER BY startdate, created, uniq";
constexpr std::string_view kOfTransaction =
    "SELECT " ARREAR_COLUMNS " FROM specialarrears WHERE `transaction` = ? ORDER BY uniq";
constexpr std::string_view kTypeOfArrear =
    "SELECT arrearstype FROM specialarrears WHERE account = ? AND arrearsid = ? LIMIT 1";
// The issuing row before a reversal row that copied its pay plan.
constexpr std::string_view kIssuingRow =
    "SELECT " ARREAR_COLUMNS
    " FROM specialarrears WHERE portal = ? AND account = ? AND arrearsid = ? AND payplan <> "
    "'writeoff' AND payplan <> 'payment' ORDER BY arrearstype = 'REVERSAL', uniq LIMIT 1";
// These are the fifteen read columns without lastmod, and created stands in another place than in
// ARREAR_COLUMNS. The parameter list in AddNewSpecialArrearsEntry has to follow the order given
// here.
constexpr std::string_view kInsertArrear =
    "INSERT INTO specialarrears (portal, account, serialnumber, arrearsid, created, "
    "`transaction`, arrearstype, payplan, amount, comment, login, startdate, interestcharged, "
    "mgmtfeeable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The import's writers.
constexpr std::string_view kInsertImportTransaction =
    "INSERT INTO transactions (portal, login, account, created, type, source, status, currency, "
    "arrears, description, paid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The same insert, but returning the key of every row. The bulk import needs all of them, while
// the single insert gets by with the last insert id.
constexpr std::string_view kInsertImportTransactionKeys =
    "INSERT INTO transactions (portal, login, account, created, type, source, status, currency, "
    "arrears, description, paid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING uniq";
// Ten columns but nine placeholders: created is set by the database. ImportArrearRows therefore
// declares nine columns.
constexpr std::string_view kInsertImportArrear =
    "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, arrearstype, "
    "payplan, amount, login, startdate) VALUES (?, ?, ?, NOW(), ?, ?, ?, ?, ?, ?)";
// Eleven placeholders, as artrans is fixed to 1. The transaction and arrearid values are passed as
// text by both writers.
constexpr std::string_view kInsertImportGL =
    "INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, credit, "
    "description, arrearid, artrans) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";
// The customer's row first: writers for one account wait for each other
// there, before the highest number is read under a lock of its own.
constexpr std::string_view kLockCustomer =
    "SELECT uniq FROM customers WHERE portal = ? AND account = ? FOR UPDATE";
// A locking read sees the newest committed rows and not the snapshot of the transaction, so a
// number that another writer has just committed is counted.
constexpr std::string_view kMaxArrearsID =
    "SELECT MAX(arrearsid) FROM specialarrears WHERE portal = ? AND account = ? FOR UPDATE";

constexpr std::string_view kImportSource = "import";
// The code that builds transactions tests for this type alone; anything else is treated as a
// payment.
constexpr std::string_view kTransTypeArrears = "arrears";
constexpr std::string_view kTransTypeCash = "cash";
constexpr std::string_view kCurrencyArrears = "ARREARS";
// Taken when an import row names no pay plan. It is neither the payment nor the write-off plan, so
// the amount is stored as a debt.
constexpr std::string_view kDefaultPayPlan = "100%";
// The ledger accounts of a payment are fixed to this pair; the debit and credit codes given to the
// import apply to the issuing legs only.
constexpr std::string_view kPaymentDebitCOA = "1010";
constexpr std::string_view kPaymentCreditCOA = "1100";

// Bulk import: rows per execution, accounts per lookup.
constexpr size_t kImportRowsPerInsert = 1000;
// GetTypesForArrears uses the same limit, where it counts pairs of account and number.
constexpr size_t kImportAccountsPerStatement = 500;
// The customers' rows of a batch of accounts, locked in the accounts' order.
// The keys lead and each account is looked up by its key, whatever the
// table's statistics say: a plan that reads the portal's rows first (which
// the server picks for a table it believes small) locks every row it meets,
// and its cost grows with the portal.
constexpr const char* kLockCustomersHead = "SELECT ks.i FROM ";
// The portal is the second parameter of the statement, after the JSON text that feeds the key
// table.
constexpr const char* kLockCustomersTail =
    " STRAIGHT_JOIN customers c FORCE INDEX (customers_portal_account) ON c.portal = ? AND "
    "c.account = ks.k0 ORDER BY ks.i FOR UPDATE";
// The highest arrears number of each account of a batch, each account's rows
// read by their key (as above: never the portal's rows).
constexpr const char* kMaxArrearsIDsHead = "SELECT ks.i, MAX(s.arrearsid) FROM ";
// An account without arrears joins to nothing and gives no row here. ArrearsImportRows gives such
// accounts their first number before it reads the result.
constexpr const char* kMaxArrearsIDsTail =
    " STRAIGHT_JOIN specialarrears s FORCE INDEX (specialarrears_portal_account_id) ON "
    "s.portal = ? AND s.account = ks.k0 GROUP BY ks.i FOR UPDATE";
// The type of each (account, number) of a batch: the row the single lookup
// meets first (lowest uniq of the account and number).
constexpr const char* kTypesOfArrearsHead = "SELECT ks.i, s.arrearstype FROM ";
// One key can give several rows. Their order by uniq matters, because GetTypesForArrears keeps the
// first it meets.
constexpr const char* kTypesOfArrearsTail =
    " STRAIGHT_JOIN specialarrears s FORCE INDEX (specialarrears_account_id) ON s.account = ks.k0 "
    "AND s.arrearsid = ks.k1 ORDER BY ks.i, s.uniq";
// Lets a refused batch of arrears rows be undone while the locks taken and the transactions
// already inserted by the same import stay in place.
constexpr std::string_view kBulkSavepoint = "SAVEPOINT arrears_import_batch";
constexpr std::string_view kBulkRollback = "ROLLBACK TO SAVEPOINT arrears_import_batch";

#undef ARREAR_COLUMNS

// An empty text stands for NULL, for example the sum over no rows, and counts as 0 instead of
// reaching the parser.
core::Result<currency::Money> MoneyOf(const std::string& text, std::string_view code) {
  if (text.empty()) return currency::Money(0, code);
  return currency::ParseDecimal(text, code);
}

// One row of the fifteen columns; amount_or_zero reads a NULL amount as 0.
core::Status ScanArrear(const db::Row& row, std::string_view code, Arrear& a,
                        bool amount_or_zero = false) {
  std::string amount;
  std::optional<std::string> maybe_amount;
  core::Status st;
  // The two scans differ in the amount alone: read through OrZero, a NULL leaves the text empty,
  // and MoneyOf turns that into 0.
  if (amount_or_zero) {
    st = row.Scan(a.Portal, a.Account, db::OrZero(a.SerialNumber), a.ArrearsID, a.Transaction,
                  a.Type, a.PayPlan, db::OrZero(amount), db::OrZero(a.Comment),
                  db::OrZero(a.Created), db::OrZero(a.LastMod), a.Login, db::OrZero(a.StartDate),
                  db::OrZero(a.InterestCharged), a.MgmtFeeable);
  } else {
    st = row.Scan(a.Portal, a.Account, db::OrZero(a.SerialNumber), a.ArrearsID, a.Transaction,
                  a.Type, a.PayPlan, amount, db::OrZero(a.Comment), db::OrZero(a.Created),
                  db::OrZero(a.LastMod), a.Login, db::OrZero(a.StartDate),
                  db::OrZero(a.InterestCharged), a.MgmtFeeable);
  }
  if (!st) return st;
  auto m = MoneyOf(amount, code);
  if (!m) return core::Fail(m.error());
  // A successful scan leaves Amount set, which is why callers such as
  // GetAllOutstandingArrearsForAccount and GetArrearsDetails dereference it without a test.
  a.Amount = *m;
  return {};
}

// processArrearsList: every row of the result in its order.
core::Result<Arrears> ProcessArrearsList(const db::Rows& rows, std::string_view code) {
  Arrears out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Arrear a;
    // One unreadable row fails the whole list, unlike GetListOfArrearsTypes, which drops such a
    // row. A list of debts with a gap would look complete to the caller.
    if (auto st = ScanArrear(row, code, a); !st) {
      return core::Fail(core::Wrap(st.error(), "error during scan"));
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Reads the six columns in the order shared by kTypesOfPortal and kTypeByCOA, so a column added to
// one query has to be added to the other and here.
core::Status ScanType(const db::Row& row, ArrearsType& t) {
  return row.Scan(t.Portal, t.ArrearsType, db::OrZero(t.Description), db::OrZero(t.COA),
                  db::OrZero(t.LastMod), t.Selectable);
}

// An amount in major units with six decimals, as printf's %f writes it.
std::string SixDecimals(const currency::Money& m) {
  const int64_t cents = m.Amount();
  // The magnitude is taken in unsigned arithmetic because negating the smallest int64_t would
  // overflow.
  const uint64_t abs = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string out = cents < 0 ? "-" : "";
  out += std::to_string(abs / 100);
  out += '.';
  // The two digits are written one by one so that a leading zero is kept. Example: -1205 gives
  // "-", "12", ".", "0", "5" and "0000", together "-12.050000".
  out += static_cast<char>('0' + (abs % 100) / 10);
  out += static_cast<char>('0' + abs % 10);
  out += "0000";
  return out;
}

db::Decimal DecimalOf(const currency::Money& m) { return db::Decimal{m.DecimalText()}; }

// A start date in RFC 3339 form is passed as a time (the database zone then
// applies); any other text as it stands, for the database to take or refuse.
db::Param StartDateParam(const std::string& text) {
  if (auto t = core::ParseRFC3339(text)) return db::Param(*t);
  return db::Param(text);
}

// createTransactionRecord: the arrears transaction (type "arrears": arrears
// -amount, paid 0) or the payment's (arrears and paid = amount).
core::Result<int64_t> CreateTransactionRecord(Database& h, std::string_view portal,
                                              std::string_view username, std::string_view account,
                                              std::string_view type, std::string_view currency,
                                              const currency::Money& amount) {
  // The amount goes into the description as it was given, before the sign is turned below.
  std::string description = std::string(portal) + "|" + std::string(username) + "|" +
                            std::string(account) + "|" + SixDecimals(amount);
  // Start with the values of a payment, which the arrears case then overrides. Example: arrears of
  // 100.00 store arrears -100.00 and paid 0, while a payment of 40.00 stores 40.00 in both
  // columns.
  currency::Money arrears = amount;
  currency::Money paid = amount;
  if (type == kTransTypeArrears) {
    description += "Special Arrears Created by import";
    auto negative = amount.Negative();
    if (!negative) {
      return core::Fail(
          core::Wrap(negative.error(), "failed to create transaction record for arrears"));
    }
    arrears = *negative;
    paid = currency::Money(0, amount.Currency());
  }
  auto res =
      h.Exec(kInsertImportTransaction,
             {portal, username, account, std::chrono::system_clock::now(), type, kImportSource,
              "APPROVED", currency, DecimalOf(arrears), description, DecimalOf(paid)});
  if (!res) {
    return core::Fail(core::Wrap(res.error(), "failed to create transaction record for arrears"));
  }
  // The key of the new transaction, which the arrears row and the ledger legs refer to.
  // ArrearsImport treats a key of 0 as a failure.
  return static_cast<int64_t>(res->last_insert_id);
}

// createSpecialArrearsRecord: the issuing row (id 0: a new number is drawn)
// or a payment row of arrear id.
core::Result<int64_t> CreateSpecialArrearsRecord(
    Database& h, std::string_view portal, std::string_view username, std::string_view account,
    const std::string& start_date, std::string_view payplan, std::string_view type,
    const currency::Money& amount, int64_t transaction, int64_t id) {
  currency::Money stored = amount;
  // The sign rule: a positive issuing amount is turned into a debt, while payments and write-offs
  // stay positive because they reduce it. Example: 100.00 on plan "100%" is stored as -100.00, a
  // payment of 40.00 as 40.00, and the balance is -60.00. An amount that is already negative is
  // stored unchanged.
  if (amount.IsPositive() && payplan != kPayPlanPayment && payplan != kPayPlanWriteOff) {
    auto negative = amount.Negative();
    if (!negative) return core::Fail(core::Wrap(negative.error(), "failed to add arrears record"));
    stored = *negative;
  }
  // 0 can mean "draw a number" because drawn numbers start at 1. A payment passes the number of
  // its issuing row instead, so that both rows add up under one arrear.
  if (id == 0) {
    auto next = getNextArrearsID(h, portal, account);
    if (!next) return core::Fail(core::Wrap(next.error(), "failed to add arrears record"));
    id = *next;
  }
  auto res = h.Exec(kInsertImportArrear, {portal, account, id, transaction, type, payplan,
                                          DecimalOf(stored), username, StartDateParam(start_date)});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to add arrears record"));
  // This is the arrears number within the account, not the key of the inserted row.
  return id;
}

// createArrearsGLEntries: the debit leg, then the credit leg.
core::Status CreateArrearsGLEntries(Database& h, std::string_view portal, std::string_view username,
                                    std::string_view account, std::string_view debit_coa,
                                    std::string_view credit_coa, std::string_view description,
                                    const currency::Money& amount, int64_t transaction,
                                    int64_t id) {
  // The unused side of each leg is stored as 0 rather than left NULL.
  const db::Decimal zero{"0"};
  const std::string trans = std::to_string(transaction);
  const std::string arrear = std::to_string(id);
  // Both legs carry the same amount, one as debit and one as credit, so the pair balances. Nothing
  // is undone here if the second insert fails; the pair stays whole only when the caller rolls
  // back.
  auto debit = h.Exec(kInsertImportGL,
                      {portal, username, account, std::chrono::system_clock::now(), kImportSource,
                       trans, debit_coa, DecimalOf(amount), zero, description, arrear});
  if (!debit)
    return core::Fail(core::Wrap(debit.error(), "failed to add GL record for the arrears"));
  auto credit = h.Exec(kInsertImportGL,
                       {portal, username, account, std::chrono::system_clock::now(), kImportSource,
                        trans, credit_coa, zero, DecimalOf(amount), description, arrear});
  if (!credit) return core::Fail(credit.error());
  return {};
}

}  // namespace

// --- Records ---

void Arrear::WriteJson(core::JsonWriter& w) const {
  // Four fields, created, last_mod, start_date and interest_charged, go through Field and so
  // appear even when empty. The amount is left out when unset, and mgmt_feeable is written only
  // when true.
  w.BeginObject();
  core::OmitEmpty(w, "portal", Portal);
  core::OmitEmpty(w, "account", Account);
  core::OmitEmpty(w, "serial_number", SerialNumber);
  core::OmitEmpty(w, "arrears_id", ArrearsID);
  w.Field("created", Created);
  core::OmitEmpty(w, "transaction", Transaction);
  core::OmitEmpty(w, "type", Type);
  core::OmitEmpty(w, "pay_plan", PayPlan);
  if (Amount) {
    w.Key("amount");
    Amount->WriteJson(w);
  }
  core::OmitEmpty(w, "comment", Comment);
  w.Field("last_mod", LastMod);
  core::OmitEmpty(w, "login", Login);
  w.Field("start_date", StartDate);
  w.Field("interest_charged", InterestCharged);
  if (MgmtFeeable) w.Field("mgmt_feeable", true);
  w.EndObject();
}

// Unlike WriteJson this writes every field, with spaces in the longer keys ("serial number", not
// "serial_number"). The amount is its display text, or an empty text when unset.
std::string Arrear::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("serial number", SerialNumber)
      .Field("arrears ID", ArrearsID)
      .Field("created", Created)
      .Field("transaction", Transaction)
      .Field("type", Type)
      .Field("pay plan", PayPlan)
      .Field("amount", Amount ? Amount->Display() : std::string())
      .Field("comment", Comment)
      .Field("last mod", LastMod)
      .Field("login", Login)
      .Field("start date", StartDate)
      .Field("interest charged", InterestCharged)
      .Field("mgmt feeable", MgmtFeeable)
      .EndObject();
  return w.Take();
}

void ArrearsTotal::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("portal", Portal).Field("account", Account).Key("amount");
  Amount.WriteJson(w);
  w.EndObject();
}

// Repeats the three fields of WriteJson on a log writer, so a field added to one has to be added
// to the other.
std::string ArrearsTotal::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("portal", Portal).Field("account", Account).Key("amount");
  Amount.WriteJson(w);
  w.EndObject();
  return w.Take();
}

void ArrearsType::WriteJson(core::JsonWriter& w) const {
  // The member has the same name as its type; this-> makes clear that the member is meant.
  w.BeginObject()
      .Field("portal", Portal)
      .Field("arrears_type", this->ArrearsType)
      .Field("description", Description)
      .Field("coa", COA)
      .Field("last_mod", LastMod)
      .Field("selectable", Selectable)
      .EndObject();
}

std::string ArrearsType::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  // The key is "COA" in the log but "coa" in WriteJson, which matters to whoever searches or
  // parses either text.
  w.BeginObject()
      .Field("portal", Portal)
      .Field("arrears_type", this->ArrearsType)
      .Field("description", Description)
      .Field("COA", COA)
      .Field("last_mod", LastMod)
      .Field("selectable", Selectable)
      .EndObject();
  return w.Take();
}

void WriteArrearsTypes(core::JsonWriter& w, const ArrearsTypes& list) {
  // An empty list is written as null and not as an empty array, so readers of the JSON have to
  // accept null.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& t : list) t.WriteJson(w);
  w.EndArray();
}

// --- Arrears types ---

core::Result<ArrearsTypes> GetListOfArrearsTypes(Database& h, std::string_view portal) {
  auto rows = h.Query(kTypesOfPortal, {portal});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of arrears"));
  ArrearsTypes out;
  for (const auto& row : *rows) {
    ArrearsType t;
    if (!ScanType(row, t)) continue;  // an unreadable row is skipped, as the callers expect
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<ArrearsType> GetArrearsTypeByCOA(Database& h, std::string_view portal,
                                              std::string_view coa) {
  // The statement names the COA before the portal, so the parameters stand in the opposite order
  // to the arguments.
  auto row = h.QueryRow(kTypeByCOA, {coa, portal});
  if (!row) {
    // A missing type keeps the kind kNoRows but gets a message that names the COA, so a caller can
    // still tell it from a failed read.
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::ErrorKind::kNoRows,
                        "no arrears type configured with COA of " + std::string(coa));
    }
    return core::Fail(core::Wrap(row.error(), "failed to get arrears information"));
  }
  ArrearsType t;
  if (auto st = ScanType(*row, t); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to get arrears information"));
  }
  return t;
}

// A missing type and a failed read both give an empty text. A caller that must tell them apart has
// to use GetArrearsTypeByCOA.
std::string ArrearsTypeLookup(Database& h, std::string_view portal, std::string_view coa) {
  auto t = GetArrearsTypeByCOA(h, portal, coa);
  return t ? t->ArrearsType : std::string();
}

// Gives an empty text for an unknown portal, a NULL currency text and a failed read alike.
std::string GetPortalCurrencyText(Database& h, std::string_view portal) {
  auto row = h.QueryRow(kPortalCurrencyText, {portal});
  if (!row) return {};
  std::string text;
  if (!row->Scan(db::OrZero(text))) return {};
  return text;
}

// --- Balances ---

core::Result<currency::Money> GetArrearsBalanceOfCustomer(Database& h, const Customer& c) {
  auto row = h.QueryRow(kBalanceOfCustomer, {c.Account, c.Portal});
  std::string sum;
  if (!row)
    return core::Fail(core::Wrap(row.error(), "failed to get arrears balance for customer"));
  // The sum over no rows is a single NULL, not a missing row. OrZero leaves the text empty for it,
  // and a customer without arrears gets a balance of 0.
  if (auto st = row->Scan(db::OrZero(sum)); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to get arrears balance for customer"));
  }
  auto portal = GetPortal(h, c.Portal);
  if (!portal) return core::Fail(portal.error());
  auto m = MoneyOf(sum, portal->Currency.MnyTxt);
  if (!m) return core::Fail(core::Wrap(m.error(), "failed to get arrears balance for customer"));
  return *m;
}

core::Result<ArrearsTotals> GetAllArrearsBalances(Database& h, std::string_view portal) {
  // The portal is read first because its currency code tags every total; an unknown portal ends
  // the call before the sums are computed.
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  auto rows = h.Query(kOwingAccounts, {portal});
  if (!rows) {
    return core::Fail(core::Wrap(rows.error(), "failed to get arrears balance information"));
  }
  ArrearsTotals out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    ArrearsTotal t;
    t.Portal = std::string(portal);
    std::string sum;
    // The sum is scanned without OrZero, since the HAVING condition lets through only sums below
    // zero and so never a NULL.
    auto st = row.Scan(t.Account, sum);
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse arrears information"));
    auto m = MoneyOf(sum, p->Currency.MnyTxt);
    if (!m) return core::Fail(core::Wrap(m.error(), "failed to parse arrears information"));
    t.Amount = *m;
    out.push_back(std::move(t));
  }
  return out;
}

// Passes on the same totals as GetAllArrearsBalances, one at a time and without building a list.
// The object handed to each is reused for the next row, so the callback has to copy whatever it
// wants to keep.
core::Status ForEachArrearsBalance(Database& h, std::string_view portal,
                                   const std::function<core::Status(const ArrearsTotal&)>& each) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  bool from_rows = false;  // the failure came from a row or each, not from the read
  ArrearsTotal t;
  t.Portal = std::string(portal);
  auto st = h.QueryEach(kOwingAccounts, {portal}, [&](const db::Row& row) -> core::Status {
    // Set on entry and cleared only when the row is done, so an early return leaves it true. The
    // error of a row or of the callback then goes out as it is, while a failure of the read itself
    // gets the message about balance information.
    from_rows = true;
    std::string sum;
    if (auto scanned = row.Scan(t.Account, sum); !scanned) {
      return core::Fail(core::Wrap(scanned.error(), "failed to parse arrears information"));
    }
    auto m = MoneyOf(sum, p->Currency.MnyTxt);
    if (!m) return core::Fail(core::Wrap(m.error(), "failed to parse arrears information"));
    t.Amount = *m;
    if (auto done = each(t); !done) return done;
    from_rows = false;
    return {};
  });
  if (!st && !from_rows) {
    return core::Fail(core::Wrap(st.error(), "failed to get arrears balance information"));
  }
  return st;
}

// --- Lists of rows ---

core::Result<Arrears> GetAllOutstandingArrearsForAccount(Database& h, std::string_view portal,
                                                         std::string_view account) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  auto rows = h.Query(kOutstanding, {portal, account});
  if (!rows)
    return core::Fail(core::Wrap(rows.error(), "failed to get list of arrears for customer"));
  Arrears out;
  for (const auto& row : *rows) {
    Arrear a;
    if (auto st = ScanArrear(row, p->Currency.MnyTxt, a); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse arrears information"));
    }
    // The query picks negative rows, but the amount it returns is the balance of the whole arrear.
    // An arrear of -100 with 100 paid comes back as 0 and is dropped here; with 40 paid it is kept
    // at -60.
    if (a.Amount->IsNegative()) out.push_back(std::move(a));
  }
  return out;
}

core::Status ForEachAccountArrearsOfType(
    Database& h, std::string_view portal, std::string_view type,
    const std::function<core::Status(const Arrears& of_account)>& each) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "could not fetch portal info"));
  bool from_rows = false;  // the failure came from a row or each, not from the read
  // Reused for one account after another, so at most one account's rows are held at a time.
  Arrears account;         // the rows of the account being read
  auto st = h.QueryEach(kByTypeByAccount, {portal, type}, [&](const db::Row& row) -> core::Status {
    from_rows = true;
    Arrear a;
    if (auto scanned = ScanArrear(row, p->Currency.MnyTxt, a); !scanned) {
      return core::Fail(core::Wrap(scanned.error(), "error during scan"));
    }
    // A change of account closes the group, which works only because the query sorts by account in
    // byte order, the way these strings compare. Example: for rows A, A, B the callback gets both
    // A rows when B is read, and B after the loop.
    if (!account.empty() && account.front().Account != a.Account) {
      if (auto done = each(account); !done) return done;
      // The list passed to the callback is emptied right after the call, so references into it
      // must not be kept.
      account.clear();
    }
    account.push_back(std::move(a));
    from_rows = false;
    return {};
  });
  if (!st) {
    // An error from a row or from the callback already has its own text and is returned unchanged.
    if (from_rows) return st;
    return core::Fail(core::Wrap(st.error(), "failed to get list of arrears by type"));
  }
  // The last account has no following row to close its group, so it is handed over here. With no
  // rows at all the callback is never called.
  if (!account.empty()) return each(account);
  return {};
}

core::Result<Arrears> GetAllArrearsForCust(Database& h, std::string_view portal,
                                           const Customer& c) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "could not fetch portal info"));
  // The portal comes from the argument and not from the customer record; only the account is taken
  // from c.
  auto rows = h.Query(kOfCustomer, {portal, c.Account});
  if (!rows)
    return core::Fail(core::Wrap(rows.error(), "failed to get list of arrears for customer"));
  return ProcessArrearsList(*rows, p->Currency.MnyTxt);
}

core::Result<Arrears> ArrearsForTrans(Database& h, const Transaction& t) {
  auto p = GetPortal(h, t.Portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "could not fetch portal info"));
  // The transaction key alone selects the rows. The portal of the transaction serves only to find
  // the currency code.
  auto rows = h.Query(kOfTransaction, {t.Uniq});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of all arrears"));
  return ProcessArrearsList(*rows, p->Currency.MnyTxt);
}

// --- Single arrears ---

core::Result<std::string> GetTypeForArrear(Database& h, std::string_view account,
                                           int64_t arrears_id) {
  auto row = h.QueryRow(kTypeOfArrear, {account, arrears_id});
  // Returned without a wrapper, so a caller can still test the kind of the error, such as kNoRows
  // for an unknown arrear.
  if (!row) return core::Fail(row.error());
  std::string type;
  if (auto st = row->Scan(type); !st) return core::Fail(st.error());
  return type;
}

core::Result<Arrear> GetArrearsDetails(Database& h, std::string_view portal,
                                       std::string_view account, int64_t arrears_id) {
  auto row = h.QueryRow(kIssuingRow, {portal, account, arrears_id});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to get arrears details"));
  // The portal is known only once the row is read: read it with no code
  // first, then tag the amount with the portal's.
  Arrear a;
  // The last argument makes a NULL amount read as 0 instead of being scanned as a plain text.
  if (auto st = ScanArrear(*row, "", a, true); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to get arrears details"));
  }
  auto p = GetPortal(h, a.Portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "failed to lookup portal information"));
  // The count of minor units is kept and only the currency code is replaced; nothing is converted.
  a.Amount = currency::Money(a.Amount->Amount(), p->Currency.MnyTxt);
  return a;
}

// --- Writing ---

core::Status AddNewSpecialArrearsEntry(Database& h, const Arrear& a) {
  // The row is stored as given: no sign is turned and no number is drawn, so the caller has to
  // supply a negative amount for a debt and a valid arrears number. An unset amount is stored as
  // 0.
  auto res =
      h.Exec(kInsertArrear,
             {a.Portal, a.Account, a.SerialNumber, a.ArrearsID, a.Created, a.Transaction, a.Type,
              a.PayPlan, db::Decimal{a.Amount ? a.Amount->DecimalText() : std::string("0")},
              a.Comment, a.Login, a.StartDate, a.InterestCharged, a.MgmtFeeable});
  if (!res) return core::Fail(res.error());
  return {};
}

// --- Import of new arrears ---

core::Result<int64_t> getNextArrearsID(Database& h, std::string_view portal,
                                       std::string_view account) {
  // The customer's row can be locked even when the account has no arrears yet. The lock lasts
  // until the surrounding transaction ends, so the insert that uses the number must run in that
  // same transaction. If the lock ended with this statement, two writers could draw the same
  // number.
  if (auto lock = h.Query(kLockCustomer, {portal, account}); !lock) {
    return core::Fail(lock.error());
  }
  auto row = h.QueryRow(kMaxArrearsID, {portal, account});
  if (!row) return core::Fail(row.error());
  // MAX over no rows is NULL, which leaves this empty. The first number of an account is then 1,
  // and a highest number of 7 gives 8.
  std::optional<int64_t> max;
  if (auto st = row->Scan(max); !st) return core::Fail(st.error());
  return max.value_or(0) + 1;
}

// Writes one import row in dependent steps: the transaction gives the key for the issuing row,
// that row gives the arrears number, and the ledger legs need both. A paid amount repeats the
// steps with a cash transaction and the same arrears number. A failure returns at once and leaves
// earlier inserts in place, so the caller has to run this in a transaction and roll it back on
// error.
core::Result<int64_t> ArrearsImport(Database& h, std::string_view portal, std::string_view username,
                                    std::string_view debit_coa, std::string_view credit_coa,
                                    std::string_view type, bool fkeys,
                                    const ArrearsImportRow& row) {
  std::string key = row.Account;
  // With fkeys set, the account field of the row holds a contract ID, which has to be turned into
  // an account first.
  if (fkeys) {
    auto account = lookupByContract(h, portal, row.Account);
    // A failed lookup and a contract that maps to kUnassigned are reported in the same way, as not
    // found.
    if (!account || *account == kUnassigned) {
      return core::Fail(core::ErrorKind::kNotFound,
                        "could not find account with contract ID " + core::Quote(row.Account));
    }
    key = *account;
  }
  auto c = GetCustomer(h, portal, key);
  if (!c) return core::Fail(c.error());
  // From here on the account is the one stored on the customer's row, not the key it was looked up
  // by, so the written rows match that customer.
  const std::string& account = c->Account;
  std::string arrears_type(type);
  std::string coa(credit_coa);
  // Without a type, both the type and the credit account take their defaults, and the credit_coa
  // argument is ignored. They change together so that the ledger account fits the type.
  if (arrears_type.empty()) {
    arrears_type = kDefaultArrearsType;
    coa = kDefaultArrearsCreditCOA;
  }
  const std::string payplan = row.PayPlan.empty() ? std::string(kDefaultPayPlan) : row.PayPlan;

  auto trans = CreateTransactionRecord(h, portal, username, account, kTransTypeArrears,
                                       kCurrencyArrears, row.Amount);
  if (!trans) {
    return core::Fail(
        core::Wrap(trans.error(), "failed creating transaction record for arrears, error"));
  }
  // A key of 0 means that no transaction row can be referred to, so it counts as a failure even
  // though the insert reported none.
  if (*trans == 0) return core::Fail("failed creating transaction record for arrears, error");
  // The final 0 asks for a new arrears number.
  auto id = CreateSpecialArrearsRecord(h, portal, username, account, row.StartDate, payplan,
                                       arrears_type, row.Amount, *trans, 0);
  if (!id) {
    return core::Fail(
        core::Wrap(id.error(), "failed creating specialarrears record for arrears, error"));
  }
  if (*id == 0) return core::Fail("failed creating specialarrears record for arrears, error");
  if (auto st =
          CreateArrearsGLEntries(h, portal, username, account, debit_coa, coa,
                                 "Outstanding arrears amounts imported", row.Amount, *trans, *id);
      !st) {
    return core::Fail(core::Wrap(st.error(), "failed creating GL entries for arrears, error"));
  }
  // A paid amount of zero or less ends the import of the row here, with the issuing part complete.
  if (!row.Paid.IsPositive()) return *id;

  // The cash transaction carries the currency text of the portal, while the arrears transaction
  // above carries the fixed text ARREARS.
  auto cash = CreateTransactionRecord(h, portal, username, account, kTransTypeCash,
                                      GetPortalCurrencyText(h, portal), row.Paid);
  if (!cash) {
    return core::Fail(
        core::Wrap(cash.error(), "failed creating transaction record for arrears payment, error"));
  }
  if (*cash == 0) {
    return core::Fail("failed creating transaction record for arrears payment, error");
  }
  // Passing *id ties the payment to the arrear just issued, and the payment plan keeps its amount
  // positive. Example: 100.00 issued with 40.00 paid leaves rows of -100.00 and 40.00 under one
  // number.
  auto paid = CreateSpecialArrearsRecord(h, portal, username, account, row.StartDate,
                                         kPayPlanPayment, arrears_type, row.Paid, *cash, *id);
  if (!paid) {
    return core::Fail(core::Wrap(
        paid.error(), "failed creating specialarrears record for arrears payment, error"));
  }
  const std::string description =
      "ArrearsID: " + std::to_string(*id) + " Original: " + row.Amount.Display();
  if (auto st = CreateArrearsGLEntries(h, portal, username, account, kPaymentDebitCOA,
                                       kPaymentCreditCOA, description, row.Paid, *cash, *id);
      !st) {
    return core::Fail(
        core::Wrap(st.error(), "failed creating GL entries for arrears payment, error"));
  }
  return *id;
}

namespace {

// The import's rows go in bulk: one execution of the single row's insert
// over many rows, the columns typed as below.
using BulkType = db::BulkRows::Type;

// The types follow the columns of kInsertImportTransactionKeys; the fourth, created, is the one
// time value. AppendImportTransaction has to append its values in this same order.
db::BulkRows ImportTransactionRows() {
  constexpr auto T = BulkType::kText;
  return db::BulkRows({T, T, T, BulkType::kTime, T, T, T, T, T, T, T});
}

// The two integers are the arrears number and the transaction key. The start date is text, because
// a value that is no RFC 3339 time is passed to the database unchanged.
db::BulkRows ImportArrearRows() {
  constexpr auto T = BulkType::kText;
  return db::BulkRows({T, T, BulkType::kInt, BulkType::kInt, T, T, T, T, T});
}

// Here the transaction and the arrears number are text, as in the single-row ledger insert.
db::BulkRows ImportGLRows() {
  constexpr auto T = BulkType::kText;
  return db::BulkRows({T, T, T, BulkType::kTime, T, T, T, T, T, T, T});
}

// The values of one arrears or cash transaction of the import (item 1 or 4).
struct ImportTransaction {
  // Borrowed, not owned: the account string has to live until the values have been appended.
  const std::string* account;
  std::string_view type;
  std::string_view currency;
  currency::Money amount;
};

// The bulk counterpart of CreateTransactionRecord, with the same description and signs. The time
// is a parameter so that every row of a batch carries the same one.
core::Status AppendImportTransaction(db::BulkRows& b, std::string_view portal,
                                     std::string_view username, const ImportTransaction& t,
                                     core::TimePoint now) {
  std::string description = std::string(portal) + "|" + std::string(username) + "|" + *t.account +
                            "|" + SixDecimals(t.amount);
  currency::Money arrears = t.amount;
  currency::Money paid = t.amount;
  if (t.type == kTransTypeArrears) {
    description += "Special Arrears Created by import";
    auto negative = t.amount.Negative();
    if (!negative) return core::Fail(negative.error());
    arrears = *negative;
    paid = currency::Money(0, t.amount.Currency());
  }
  // Everything that can fail has been done above, so an error never leaves half a row in the
  // batch. The calls below follow the column order of the insert.
  b.Text(portal)
      .Text(username)
      .Text(*t.account)
      .Time(now)
      .Text(t.type)
      .Text(kImportSource)
      .Text("APPROVED")
      .Text(t.currency)
      .Text(arrears.DecimalText())
      .Text(description)
      .Text(paid.DecimalText());
  return {};
}

// The values of one issuing or payment row (item 2 or 5), with the sign
// rule. The start date goes as text: an RFC 3339 one as the wall clock in
// zone (as a bound time is written), any other as it stands, for the
// database to take or refuse.
core::Status AppendImportArrear(db::BulkRows& b, std::string_view portal, std::string_view username,
                                const std::string& account, const std::string& start_date,
                                std::string_view payplan, std::string_view type,
                                const currency::Money& amount, int64_t transaction, int64_t id,
                                const date::time_zone* zone) {
  currency::Money stored = amount;
  // The same sign rule as in CreateSpecialArrearsRecord; if the two differed, a debt would change
  // its sign with the way it was imported.
  if (amount.IsPositive() && payplan != kPayPlanPayment && payplan != kPayPlanWriteOff) {
    auto negative = amount.Negative();
    if (!negative) return core::Fail(negative.error());
    stored = *negative;
  }
  // The arrears number comes before the transaction key, as in the insert. Both are integers, so
  // swapping them would not show up as a type error.
  b.Text(portal).Text(account).Int(id).Int(transaction).Text(type).Text(payplan);
  b.Text(stored.DecimalText()).Text(username);
  if (auto t = core::ParseRFC3339(start_date)) {
    b.Text(WallClockText(*t, zone));
  } else {
    b.Text(start_date);
  }
  return {};
}

}  // namespace

// Imports all rows in phases over the whole list: numbers, transactions, arrears rows, ledger
// legs. The returned numbers stand in the order of the rows. On an error, failed holds the index
// of the row at fault, or the first row of the batch when the exact one is not known. Row accounts
// are used as they stand, with no contract lookup, so the caller has to resolve them first. Rows
// already written are left to the caller's rollback.
core::Result<std::vector<int64_t>> ArrearsImportRows(
    db::Tx& tx, std::string_view portal, std::string_view username, std::string_view debit_coa,
    std::string_view credit_coa, std::string_view type, std::span<const ArrearsImportRow> rows,
    size_t& failed) {
  // Stays 0 when the locking or numbering step fails, since no particular row is to blame there.
  failed = 0;
  std::vector<int64_t> ids(rows.size(), 0);
  if (rows.empty()) return ids;
  std::string arrears_type(type);
  std::string coa(credit_coa);
  if (arrears_type.empty()) {
    arrears_type = kDefaultArrearsType;
    coa = kDefaultArrearsCreditCOA;
  }

  // The accounts in key order: their customers' rows are locked first (as a
  // single row's write does), then their highest numbers are read once.
  std::vector<std::string> accounts;
  accounts.reserve(rows.size());
  for (const auto& r : rows) accounts.push_back(r.Account);
  // Sorted so that two imports lock shared customers in the same order; otherwise each could wait
  // for a row the other already holds. The removal of duplicates below needs equal accounts side
  // by side as well.
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  std::unordered_map<std::string, int64_t> next;
  next.reserve(accounts.size());
  db::Params p;
  // Example: 1200 distinct accounts are handled in batches of 500, 500 and 200.
  for (size_t from = 0; from < accounts.size(); from += kImportAccountsPerStatement) {
    const size_t n = std::min(kImportAccountsPerStatement, accounts.size() - from);
    p.clear();
    // The index i counts within the batch. It comes back with each result row and leads to
    // accounts[from + i].
    for (size_t i = 0; i < n; ++i) AddKeyRow(p, i, {accounts[from + i]});
    // Each key row is an index and one account, hence the width of 2. The same two parameters
    // serve both the lock and the query for the highest numbers.
    p = db::Params{JsonRows(p, 2, tx.pool().zone()), portal};
    if (auto lock = tx.Query(kLockCustomersHead + JsonKeyTable(1) + kLockCustomersTail, p); !lock) {
      return core::Fail(
          core::Wrap(lock.error(), "failed creating specialarrears record for arrears, error"));
    }
    auto max = tx.Query(kMaxArrearsIDsHead + JsonKeyTable(1) + kMaxArrearsIDsTail, p);
    if (!max) {
      return core::Fail(core::Wrap(core::Wrap(max.error(), "failed to add arrears record"),
                                   "failed creating specialarrears record for arrears, error"));
    }
    // Accounts that have no arrears give no result row, so each one starts at 1 before the result
    // is read.
    for (size_t i = 0; i < n; ++i) next[accounts[from + i]] = 1;
    for (const auto& row : *max) {
      uint64_t i = 0;
      std::optional<int64_t> highest;
      if (auto st = row.Scan(i, highest); !st) return core::Fail(st.error());
      // A highest number of 7 makes 8 the next one. The bound keeps an unexpected index from
      // reaching past the batch.
      if (i < n) next[accounts[from + i]] = highest.value_or(0) + 1;
    }
  }
  // Each use moves the account's counter on, so rows of one account get consecutive numbers in
  // file order: with 7 as the highest so far, two rows get 8 and 9. This relies on the customer
  // locks taken above still being held.
  for (size_t k = 0; k < rows.size(); ++k) ids[k] = next[rows[k].Account]++;

  // Read once, because all rows belong to the same portal.
  const std::string cash_currency = GetPortalCurrencyText(tx, portal);
  const date::time_zone* zone = tx.pool().zone();
  const std::string payplan_default(kDefaultPayPlan);
  std::vector<int64_t> trans(rows.size(), 0);
  // Runs parallel to rows; an entry stays 0 where nothing was paid and is then not used.
  std::vector<int64_t> cash(rows.size(), 0);
  // Transactions in row order: each row's arrears transaction, then its
  // cash one; the keys they drew are read back.
  db::BulkRows bulk = ImportTransactionRows();
  for (size_t from = 0; from < rows.size(); from += kImportRowsPerInsert) {
    const size_t n = std::min(kImportRowsPerInsert, rows.size() - from);
    const core::TimePoint now = std::chrono::system_clock::now();
    bulk.Clear();
    for (size_t k = from; k < from + n; ++k) {
      const ArrearsImportRow& r = rows[k];
      if (auto st = AppendImportTransaction(
              bulk, portal, username, {&r.Account, kTransTypeArrears, kCurrencyArrears, r.Amount},
              now);
          !st) {
        failed = k;
        return core::Fail(
            core::Wrap(core::Wrap(st.error(), "failed to create transaction record for arrears"),
                       "failed creating transaction record for arrears, error"));
      }
      // A row without a payment adds one transaction and a paid row adds two, so a batch of 1000
      // rows can hold up to 2000 transactions.
      if (!r.Paid.IsPositive()) continue;
      if (auto st = AppendImportTransaction(
              bulk, portal, username, {&r.Account, kTransTypeCash, cash_currency, r.Paid}, now);
          !st) {
        failed = k;
        return core::Fail(
            core::Wrap(core::Wrap(st.error(), "failed to create transaction record for arrears"),
                       "failed creating transaction record for arrears payment, error"));
      }
    }
    auto keys = tx.QueryBulk(kInsertImportTransactionKeys, bulk);
    if (!keys) {
      // The database refused the batch as a whole, so its first row stands for it.
      failed = from;
      return core::Fail(
          core::Wrap(core::Wrap(keys.error(), "failed to create transaction record for arrears"),
                     "failed creating transaction record for arrears, error"));
    }
    size_t read_keys = 0;
    // Takes the next returned key. It is false when the keys have run out, when one cannot be read
    // and when one is 0.
    auto key_of = [&](int64_t& out) {
      if (read_keys >= keys->size()) return false;
      const bool read = (*keys)[read_keys++].Scan(out).has_value();
      return read && out != 0;
    };
    for (size_t k = from; k < from + n; ++k) {
      // Reads the keys in the order in which the transactions were appended, with a cash key only
      // for a paid row. Example: a paid row followed by an unpaid one with keys 11, 12, 13 gets
      // trans 11 and cash 12, and the second row gets trans 13. Using another condition than the
      // append loop would shift every later key.
      if (key_of(trans[k]) && (!rows[k].Paid.IsPositive() || key_of(cash[k]))) continue;
      failed = from;
      return core::Fail("failed creating transaction record for arrears, error");
    }
  }

  // The issuing and payment rows; a batch the database refuses (a start date
  // it does not take, say) goes again row by row to name the failing row.
  auto arrears_rows = [&](size_t from, size_t n, db::BulkRows& out) -> core::Status {
    out.Clear();
    for (size_t k = from; k < from + n; ++k) {
      const ArrearsImportRow& r = rows[k];
      const std::string& payplan = r.PayPlan.empty() ? payplan_default : r.PayPlan;
      if (auto st = AppendImportArrear(out, portal, username, r.Account, r.StartDate, payplan,
                                       arrears_type, r.Amount, trans[k], ids[k], zone);
          !st) {
        failed = k;
        return core::Fail(core::Wrap(core::Wrap(st.error(), "failed to add arrears record"),
                                     "failed creating specialarrears record for arrears, error"));
      }
      if (!r.Paid.IsPositive()) continue;
      // The payment row refers to the cash transaction but keeps the arrears number of the issuing
      // row.
      if (auto st =
              AppendImportArrear(out, portal, username, r.Account, r.StartDate, kPayPlanPayment,
                                 arrears_type, r.Paid, cash[k], ids[k], zone);
          !st) {
        failed = k;
        return core::Fail(
            core::Wrap(core::Wrap(st.error(), "failed to add arrears record"),
                       "failed creating specialarrears record for arrears payment, error"));
      }
    }
    return {};
  };
  // The buffer is replaced because the arrears insert has other columns than the transaction
  // insert.
  bulk = ImportArrearRows();
  // Holds a single row at a time when a refused batch is repeated.
  db::BulkRows one = ImportArrearRows();
  for (size_t from = 0; from < rows.size(); from += kImportRowsPerInsert) {
    const size_t n = std::min(kImportRowsPerInsert, rows.size() - from);
    if (auto st = arrears_rows(from, n, bulk); !st) return core::Fail(st.error());
    // Set just before each bulk insert. A savepoint of the same name replaces the previous one, so
    // a rollback goes back to the start of this batch and not further.
    if (auto st = tx.Exec(kBulkSavepoint); !st) return core::Fail(st.error());
    if (tx.ExecBulk(kInsertImportArrear, bulk)) continue;
    // Removes whatever part of the batch was already written; without it the repeat below could
    // insert rows twice.
    if (auto st = tx.Exec(kBulkRollback); !st) return core::Fail(st.error());
    // If every row goes through on its own, the batch counts as written and the import goes on.
    for (size_t k = from; k < from + n; ++k) {
      // These same values passed through arrears_rows for this batch without an error, so the
      // result of appending them again is not looked at.
      const ArrearsImportRow& r = rows[k];
      const std::string& payplan = r.PayPlan.empty() ? payplan_default : r.PayPlan;
      // The issuing row alone first, as a single row's write would.
      one.Clear();
      (void)AppendImportArrear(one, portal, username, r.Account, r.StartDate, payplan, arrears_type,
                               r.Amount, trans[k], ids[k], zone);
      // The first row that the database refuses ends the import and is the one named in failed.
      if (auto st = tx.ExecBulk(kInsertImportArrear, one); !st) {
        failed = k;
        return core::Fail(core::Wrap(core::Wrap(st.error(), "failed to add arrears record"),
                                     "failed creating specialarrears record for arrears, error"));
      }
      if (!r.Paid.IsPositive()) continue;
      one.Clear();
      (void)AppendImportArrear(one, portal, username, r.Account, r.StartDate, kPayPlanPayment,
                               arrears_type, r.Paid, cash[k], ids[k], zone);
      if (auto st = tx.ExecBulk(kInsertImportArrear, one); !st) {
        failed = k;
        return core::Fail(
            core::Wrap(core::Wrap(st.error(), "failed to add arrears record"),
                       "failed creating specialarrears record for arrears payment, error"));
      }
    }
  }

  // The ledger legs: per row the pair, then the payment's.
  static const std::string kZero = "0";
  static const std::string kIssued = "Outstanding arrears amounts imported";
  // A row makes two legs, or four when something was paid, so a quarter of the row limit keeps a
  // batch within it: 250 rows give at most 1000 legs.
  const size_t gl_per = kImportRowsPerInsert / 4;
  bulk = ImportGLRows();
  for (size_t from = 0; from < rows.size(); from += gl_per) {
    const size_t n = std::min(gl_per, rows.size() - from);
    const core::TimePoint now = std::chrono::system_clock::now();
    bulk.Clear();
    // Appends the debit leg and then the credit leg of one amount. The legs differ only in the
    // ledger account and in the side that holds the amount.
    auto pair = [&](const std::string& account, std::string_view debit, std::string_view credit,
                    const std::string& description, const currency::Money& amount, int64_t t,
                    int64_t id) {
      const std::string ts = std::to_string(t);
      const std::string arrear = std::to_string(id);
      const std::string value = amount.DecimalText();
      bulk.Text(portal).Text(username).Text(account).Time(now).Text(kImportSource).Text(ts);
      bulk.Text(debit).Text(value).Text(kZero).Text(description).Text(arrear);
      bulk.Text(portal).Text(username).Text(account).Time(now).Text(kImportSource).Text(ts);
      bulk.Text(credit).Text(kZero).Text(value).Text(description).Text(arrear);
    };
    for (size_t k = from; k < from + n; ++k) {
      const ArrearsImportRow& r = rows[k];
      // The issuing legs refer to the arrears transaction, and the payment legs below to the cash
      // one; both name the same arrears number.
      pair(r.Account, debit_coa, coa, kIssued, r.Amount, trans[k], ids[k]);
      if (!r.Paid.IsPositive()) continue;
      pair(r.Account, kPaymentDebitCOA, kPaymentCreditCOA,
           "ArrearsID: " + std::to_string(ids[k]) + " Original: " + r.Amount.Display(), r.Paid,
           cash[k], ids[k]);
    }
    if (auto st = tx.ExecBulk(kInsertImportGL, bulk); !st) {
      // The legs are not repeated row by row, so the first row of the batch is reported.
      failed = from;
      return core::Fail(
          core::Wrap(core::Wrap(st.error(), "failed to add GL record for the arrears"),
                     "failed creating GL entries for arrears, error"));
    }
  }
  return ids;
}

// Answers in the order of the keys: out[k] belongs to keys[k] and stays empty when no arrear has
// that account and number. A key that appears twice is answered twice, because every position has
// an index of its own.
core::Result<std::vector<std::optional<std::string>>> GetTypesForArrears(
    Database& h, std::span<const std::pair<std::string, int64_t>> keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  db::Params p;
  for (size_t from = 0; from < keys.size(); from += kImportAccountsPerStatement) {
    const size_t n = std::min(kImportAccountsPerStatement, keys.size() - from);
    p.clear();
    for (size_t i = 0; i < n; ++i) {
      const std::string id = std::to_string(keys[from + i].second);
      AddKeyRow(p, i, {keys[from + i].first, id});
    }
    // The width is 3: the index, the account and the arrears number as text.
    p = db::Params{JsonRows(p, 3, h.pool().zone())};
    auto rows = h.Query(kTypesOfArrearsHead + JsonKeyTable(2) + kTypesOfArrearsTail, p);
    if (!rows) return core::Fail(rows.error());
    for (const auto& row : *rows) {
      uint64_t i = 0;
      std::string type;
      if (auto st = row.Scan(i, type); !st) return core::Fail(st.error());
      // Later rows of the same key are ignored, so the type of the row with the lowest uniq stands
      // even when a later row, such as a reversal, has another type.
      if (i < n && !out[from + i]) out[from + i] = std::move(type);
    }
  }
  return out;
}

}  // namespace database
