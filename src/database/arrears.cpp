#include "database/arrears.h"

#include <chrono>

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
constexpr std::string_view kByType = "SELECT " ARREAR_COLUMNS
                                     " FROM specialarrears WHERE portal = ? AND arrearstype = ? "
                                     "ORDER BY startdate, created, uniq";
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
constexpr std::string_view kInsertArrear =
    "INSERT INTO specialarrears (portal, account, serialnumber, arrearsid, created, "
    "`transaction`, arrearstype, payplan, amount, comment, login, startdate, interestcharged, "
    "mgmtfeeable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The import's writers.
constexpr std::string_view kInsertImportTransaction =
    "INSERT INTO transactions (portal, login, account, created, type, source, status, currency, "
    "arrears, description, paid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertImportArrear =
    "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, arrearstype, "
    "payplan, amount, login, startdate) VALUES (?, ?, ?, NOW(), ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertImportGL =
    "INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, credit, "
    "description, arrearid, artrans) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";
// The customer's row first: writers for one account wait for each other
// there, before the highest number is read under a lock of its own.
constexpr std::string_view kLockCustomer =
    "SELECT uniq FROM customers WHERE portal = ? AND account = ? FOR UPDATE";
constexpr std::string_view kMaxArrearsID =
    "SELECT MAX(arrearsid) FROM specialarrears WHERE portal = ? AND account = ? FOR UPDATE";

constexpr std::string_view kImportSource = "import";
constexpr std::string_view kTransTypeArrears = "arrears";
constexpr std::string_view kTransTypeCash = "cash";
constexpr std::string_view kCurrencyArrears = "ARREARS";
constexpr std::string_view kDefaultPayPlan = "100%";
constexpr std::string_view kPaymentDebitCOA = "1010";
constexpr std::string_view kPaymentCreditCOA = "1100";

#undef ARREAR_COLUMNS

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
  a.Amount = *m;
  return {};
}

// processArrearsList: every row of the result in its order.
core::Result<Arrears> ProcessArrearsList(const db::Rows& rows, std::string_view code) {
  Arrears out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Arrear a;
    if (auto st = ScanArrear(row, code, a); !st) {
      return core::Fail(core::Wrap(st.error(), "error during scan"));
    }
    out.push_back(std::move(a));
  }
  return out;
}

core::Status ScanType(const db::Row& row, ArrearsType& t) {
  return row.Scan(t.Portal, t.ArrearsType, db::OrZero(t.Description), db::OrZero(t.COA),
                  db::OrZero(t.LastMod), t.Selectable);
}

template <class T>
std::string ListLog(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i].LogObject();
  }
  out += ']';
  return out;
}

// An amount in major units with six decimals, as printf's %f writes it.
std::string SixDecimals(const currency::Money& m) {
  const int64_t cents = m.Amount();
  const uint64_t abs = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string out = cents < 0 ? "-" : "";
  out += std::to_string(abs / 100);
  out += '.';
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
  std::string description = std::string(portal) + "|" + std::string(username) + "|" +
                            std::string(account) + "|" + SixDecimals(amount);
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
  return static_cast<int64_t>(res->last_insert_id);
}

// createSpecialArrearsRecord: the issuing row (id 0: a new number is drawn)
// or a payment row of arrear id.
core::Result<int64_t> CreateSpecialArrearsRecord(
    Database& h, std::string_view portal, std::string_view username, std::string_view account,
    const std::string& start_date, std::string_view payplan, std::string_view type,
    const currency::Money& amount, int64_t transaction, int64_t id) {
  currency::Money stored = amount;
  if (amount.IsPositive() && payplan != kPayPlanPayment && payplan != kPayPlanWriteOff) {
    auto negative = amount.Negative();
    if (!negative) return core::Fail(core::Wrap(negative.error(), "failed to add arrears record"));
    stored = *negative;
  }
  if (id == 0) {
    auto next = getNextArrearsID(h, portal, account);
    if (!next) return core::Fail(core::Wrap(next.error(), "failed to add arrears record"));
    id = *next;
  }
  auto res = h.Exec(kInsertImportArrear, {portal, account, id, transaction, type, payplan,
                                          DecimalOf(stored), username, StartDateParam(start_date)});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to add arrears record"));
  return id;
}

// createArrearsGLEntries: the debit leg, then the credit leg.
core::Status CreateArrearsGLEntries(Database& h, std::string_view portal, std::string_view username,
                                    std::string_view account, std::string_view debit_coa,
                                    std::string_view credit_coa, std::string_view description,
                                    const currency::Money& amount, int64_t transaction,
                                    int64_t id) {
  const db::Decimal zero{"0"};
  const std::string trans = std::to_string(transaction);
  const std::string arrear = std::to_string(id);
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

std::string Arrear::LogObject() const {
  core::JsonWriter w;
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

std::string ArrearsLog(const Arrears& list) { return ListLog(list); }

void ArrearsTotal::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("portal", Portal).Field("account", Account).Key("amount");
  Amount.WriteJson(w);
  w.EndObject();
}

std::string ArrearsTotal::LogObject() const {
  core::JsonWriter w;
  w.BeginObject().Field("portal", Portal).Field("account", Account).Key("amount");
  Amount.WriteJson(w);
  w.EndObject();
  return w.Take();
}

std::string ArrearsTotalsLog(const ArrearsTotals& list) { return ListLog(list); }

void ArrearsType::WriteJson(core::JsonWriter& w) const {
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
  core::JsonWriter w;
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
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& t : list) t.WriteJson(w);
  w.EndArray();
}

std::string ArrearsTypesLog(const ArrearsTypes& list) { return ListLog(list); }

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
  auto row = h.QueryRow(kTypeByCOA, {coa, portal});
  if (!row) {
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

std::string ArrearsTypeLookup(Database& h, std::string_view portal, std::string_view coa) {
  auto t = GetArrearsTypeByCOA(h, portal, coa);
  return t ? t->ArrearsType : std::string();
}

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
    auto st = row.Scan(t.Account, sum);
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse arrears information"));
    auto m = MoneyOf(sum, p->Currency.MnyTxt);
    if (!m) return core::Fail(core::Wrap(m.error(), "failed to parse arrears information"));
    t.Amount = *m;
    out.push_back(std::move(t));
  }
  return out;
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
    if (a.Amount->IsNegative()) out.push_back(std::move(a));
  }
  return out;
}

core::Result<Arrears> ListOfArrearsByType(Database& h, std::string_view portal,
                                          std::string_view type) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "could not fetch portal info"));
  auto rows = h.Query(kByType, {portal, type});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of arrears by type"));
  return ProcessArrearsList(*rows, p->Currency.MnyTxt);
}

core::Result<Arrears> GetAllArrearsForCust(Database& h, std::string_view portal,
                                           const Customer& c) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "could not fetch portal info"));
  auto rows = h.Query(kOfCustomer, {portal, c.Account});
  if (!rows)
    return core::Fail(core::Wrap(rows.error(), "failed to get list of arrears for customer"));
  return ProcessArrearsList(*rows, p->Currency.MnyTxt);
}

core::Result<Arrears> ArrearsForTrans(Database& h, const Transaction& t) {
  auto p = GetPortal(h, t.Portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "could not fetch portal info"));
  auto rows = h.Query(kOfTransaction, {t.Uniq});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get list of all arrears"));
  return ProcessArrearsList(*rows, p->Currency.MnyTxt);
}

// --- Single arrears ---

core::Result<std::string> GetTypeForArrear(Database& h, std::string_view account,
                                           int64_t arrears_id) {
  auto row = h.QueryRow(kTypeOfArrear, {account, arrears_id});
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
  if (auto st = ScanArrear(*row, "", a, true); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to get arrears details"));
  }
  auto p = GetPortal(h, a.Portal);
  if (!p) return core::Fail(core::Wrap(p.error(), "failed to lookup portal information"));
  a.Amount = currency::Money(a.Amount->Amount(), p->Currency.MnyTxt);
  return a;
}

// --- Writing ---

core::Status AddNewSpecialArrearsEntry(Database& h, const Arrear& a) {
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
  if (auto lock = h.Query(kLockCustomer, {portal, account}); !lock) {
    return core::Fail(lock.error());
  }
  auto row = h.QueryRow(kMaxArrearsID, {portal, account});
  if (!row) return core::Fail(row.error());
  std::optional<int64_t> max;
  if (auto st = row->Scan(max); !st) return core::Fail(st.error());
  return max.value_or(0) + 1;
}

core::Result<int64_t> ArrearsImport(Database& h, std::string_view portal, std::string_view username,
                                    std::string_view debit_coa, std::string_view credit_coa,
                                    std::string_view type, bool fkeys,
                                    const ArrearsImportRow& row) {
  std::string key = row.Account;
  if (fkeys) {
    auto account = lookupByContract(h, portal, row.Account);
    if (!account || *account == kUnassigned) {
      return core::Fail(core::ErrorKind::kNotFound,
                        "could not find account with contract ID " + core::Quote(row.Account));
    }
    key = *account;
  }
  auto c = GetCustomer(h, portal, key);
  if (!c) return core::Fail(c.error());
  const std::string& account = c->Account;
  std::string arrears_type(type);
  std::string coa(credit_coa);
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
  if (*trans == 0) return core::Fail("failed creating transaction record for arrears, error");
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
  if (!row.Paid.IsPositive()) return *id;

  auto cash = CreateTransactionRecord(h, portal, username, account, kTransTypeCash,
                                      GetPortalCurrencyText(h, portal), row.Paid);
  if (!cash) {
    return core::Fail(
        core::Wrap(cash.error(), "failed creating transaction record for arrears payment, error"));
  }
  if (*cash == 0) {
    return core::Fail("failed creating transaction record for arrears payment, error");
  }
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

}  // namespace database
