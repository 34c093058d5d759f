/*
 * Stores rows of the table transactions, reads them back, sums them per batch and marks them
 * reversed. One column list serves the inserts and the full reads, and its order ties the code
 * together: ReadRow walks it when reading, EachTransactionValue when writing, for single and bulk
 * inserts alike. Money travels as decimal text, so a full read or a batch sum also looks up the
 * portal's currency before it parses amounts. Errors come back as results, mostly wrapped with the
 * text of the operation that failed.
 */
#include "database/transactions.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "core/json_writer.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/systemusers.h"

namespace database {
namespace {

// The 71 columns of insert and full read, in this order.
#define VANTU_TRANSACTION_COLUMNS                                                               \
  "portal, login, account, locid, serialnumber, created, type, ccnum, authcode, cctrans, "      \
  "`transaction`, payinfo, source, status, substatus, ststoken, tariff, subtariff, paid, "      \
  "currency, amount, fixed, charges, services, kvademandcharge, fuel, vat, wh, cfw, cfng, "     \
  "other, bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, bt4wh, bt4amt, bt5wh, bt5amt, bt6wh, "   \
  "bt6amt, bt7wh, bt7amt, bt8wh, bt8amt, bt9wh, bt9amt, bt10wh, bt10amt, mgmtfee, mgmtfeetax, " \
  "description, batchnum, vendoraddtransfee, lastmod, vendortrans, vendornumber, wallet, "      \
  "checknum, checkname, bankname, levy, levy2, levy3, govnum, gnt, tid, units, arrears"

// Sizes the reservations only; nothing compares it with the lists. A new column has to be added at
// the same place in the column list, both rows of placeholders, ReadRow and EachTransactionValue.
// The present count is 31 columns up to other, 20 for the ten tiers and 20 after them.
constexpr size_t kColumns = 71;
// Rows of one bulk insert at most.
constexpr size_t kRowsPerInsert = 1000;

constexpr std::string_view kInsert =
    "INSERT INTO transactions (" VANTU_TRANSACTION_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Used by the bulk inserts: last_insert_id is a single number, while RETURNING gives one key for
// each inserted row.
constexpr std::string_view kInsertReturningKey =
    "INSERT INTO transactions (" VANTU_TRANSACTION_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING uniq";
// The key comes first, so it is column 0 and portal is column 1; ReadRow and ReadByKey rely on
// these positions.
constexpr std::string_view kGetByKey =
    "SELECT uniq, " VANTU_TRANSACTION_COLUMNS " FROM transactions WHERE uniq = ?";
constexpr std::string_view kLockByKey =
    "SELECT uniq, " VANTU_TRANSACTION_COLUMNS " FROM transactions WHERE uniq = ? FOR UPDATE";
// Rows created in the same instant are ordered by uniq, which makes the order the same on every
// run.
constexpr std::string_view kGetByDateRange =
    "SELECT uniq, " VANTU_TRANSACTION_COLUMNS
    " FROM transactions WHERE portal = ? AND created BETWEEN ? AND ? ORDER BY created, uniq";
// The test for a non-empty token also drops NULL tokens, since a comparison with NULL is never
// true. Between rows of the same created, the higher key wins.
constexpr std::string_view kLastWithToken =
    "SELECT uniq FROM transactions WHERE account = ? AND serialnumber = ? AND ststoken <> '' "
    "ORDER BY created DESC, uniq DESC LIMIT 1";
// Without GROUP BY, SUM gives one row even when nothing matches, holding NULL. The caller
// therefore sees an empty sum and not a missing row.
constexpr std::string_view kBatchTotal =
    "SELECT SUM(amount) FROM transactions WHERE portal = ? AND login = ? AND batchnum = ? "
    "AND type NOT IN ('VC', 'CC', 'MGMT')";
// Here an empty batch gives no rows at all, so the result is an empty list where kBatchTotal
// yields zero.
constexpr std::string_view kBatchTotalByType =
    "SELECT type, SUM(amount) FROM transactions WHERE portal = ? AND login = ? AND batchnum = ? "
    "AND type NOT IN ('VC', 'CC', 'MGMT') GROUP BY type";
constexpr std::string_view kTokenOf = "SELECT ststoken FROM transactions WHERE uniq = ?";
constexpr std::string_view kReverse =
    "UPDATE transactions SET substatus = 'REVERSED', ststoken = ? WHERE uniq = ?";

#undef VANTU_TRANSACTION_COLUMNS

constexpr std::string_view kDefaultCurrency = "USD";
constexpr std::string_view kReversedToken = "00000000000000000000";
constexpr std::string_view kErrDetails = "failed to get transaction details";
constexpr std::string_view kErrList = "failed to get list of transactions";

// NULL created and lastmod read as 1970-01-01 00:00:01 in the machine's zone.
core::TimePoint NullTime() {
  // Worked out once, on first use, so that reading many NULL times does not repeat the zone
  // lookup. If the zone is not found, FromCivil is given a null zone.
  static const core::TimePoint t = [] {
    auto zone = core::LocateZone("Local");
    return core::FromCivil(core::CivilTime{1970, 1, 1, 0, 0, 1, 0}, zone ? *zone : nullptr);
  }();
  return t;
}

// Absent money becomes "0" and not NULL, because ReadRow fails on NULL in the money columns that
// it does not read as nullable.
db::Param MoneyParam(const OptMoney& m) {
  return db::Decimal{m ? m->DecimalText() : std::string("0")};
}

// Reads the columns of a row one after another, stopping at the first failure.
class ColumnReader {
 public:
  // Keeps a reference to the row and a view of the code, so both must outlive the reader.
  ColumnReader(const db::Row& row, std::string_view code) : row_(row), code_(code) {}

  template <class T>
  ColumnReader& operator()(T&& target) {
    // Once a read has failed, the later calls of the chain leave their targets alone and st_ keeps
    // the first error.
    if (st_) st_ = row_.ScanOne(i_, std::forward<T>(target));
    ++i_;
    return *this;
  }
  // A decimal column as exact money; a nullable one reads NULL as 0.
  ColumnReader& Money(OptMoney& out, bool nullable = false) {
    if (st_) {
      std::string text;
      // A nullable column reads NULL as empty text; without the wrapper the same NULL is a
      // failure.
      st_ = nullable ? row_.ScanOne(i_, db::OrZero(text)) : row_.ScanOne(i_, text);
      if (st_) {
        // Empty text stands for NULL here and becomes zero money without reaching the parser. A
        // text such as "12.34" is parsed into 1234 hundredths of the given currency.
        if (text.empty()) {
          out = currency::Money(0, code_);
        } else {
          auto m = currency::ParseDecimal(text, code_);
          if (m) {
            out = std::move(*m);
          } else {
            // A text that does not parse counts as a failed read, so it stops the chain just as a
            // failed scan does.
            st_ = core::Fail(m.error());
          }
        }
      }
    }
    ++i_;
    return *this;
  }
  ColumnReader& Time(core::TimePoint& out) {
    if (st_) {
      std::optional<core::TimePoint> t;
      st_ = row_.ScanOne(i_, t);
      // Scanning into an optional tells NULL apart from a real time; NULL then gets the fixed
      // substitute and not kZeroTime.
      if (st_) out = t ? *t : NullTime();
    }
    ++i_;
    return *this;
  }
  const core::Status& status() const { return st_; }

 private:
  const db::Row& row_;
  std::string_view code_;
  size_t i_ = 0;
  core::Status st_;
};

// uniq followed by the 71 columns.
core::Result<Transaction> ReadRow(const db::Row& row, std::string_view code) {
  Transaction t;
  // Position alone links a column to its field. Two fields of the same type swapped in this chain
  // would read without any error and hold each other's values, so the calls must follow the column
  // list exactly. OrZero and the true flag mark the columns where NULL is accepted.
  ColumnReader r(row, code);
  r(t.Uniq)(t.Portal)(t.Login)(t.Account)(t.LocID)(t.SerialNumber)
      .Time(t.Created)(t.Type)(db::OrZero(t.CreditCard.CCNum))(t.CreditCard.AuthCode)(
          db::OrZero(t.CreditCard.CCTrans))(t.Transaction)(db::OrZero(t.PayInfo))(t.Source)(
          t.Status)(t.SubStatus)(db::OrZero(t.STSToken))(t.Tariff)(t.SubTariff)
      .Money(t.Paid)(t.Currency)
      .Money(t.Amount)
      .Money(t.Fixed)
      .Money(t.Charges)
      .Money(t.Services)
      .Money(t.KVADemandCharge)
      .Money(t.Fuel)
      .Money(t.VAT)(t.Wh)
      .Money(t.Cfw)
      .Money(t.Cfng)
      .Money(t.Other);
  // Each tier takes two columns, energy and then amount. With uniq as column 0, the ten tiers
  // cover columns 32 to 51.
  for (auto& bt : t.BTs) r(db::OrZero(bt.Wh)).Money(bt.Amt, true);
  r.Money(t.MgmtFee)
      .Money(t.MgmtFeeTax)(db::OrZero(t.Description))(db::OrZero(t.BatchNum))
      .Money(t.VendorAddTransFee, true)
      .Time(t.LastMod)(t.VendorTrans)(t.VendorNumber)
      .Money(t.Wallet)(db::OrZero(t.Check.CheckNum))(db::OrZero(t.Check.CheckName))(
          db::OrZero(t.Check.BankName));
  for (auto& levy : t.Levy) r.Money(levy.Amt, true);
  r(db::OrZero(t.GovNum))(db::OrZero(t.Gnt))(db::OrZero(t.TID))(t.Units).Money(t.Arrears);
  // One check is enough for the whole chain, as the reader holds on to its first failure. The
  // half-filled record is dropped.
  if (!r.status()) return core::Fail(r.status().error());
  return t;
}

// Absent money is logged as null and its key is kept, so log objects have the same keys whatever
// the row holds.
void LogMoney(core::JsonWriter& w, std::string_view key, const OptMoney& v) {
  w.Key(key);
  if (v) {
    w.String(v->Display());
  } else {
    w.Null();
  }
}

}  // namespace

// The key order here is independent of the column order: arrears follows fixed, though it is the
// last column of the table.
void Transaction::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  OmitEmpty(w, "uniq", Uniq);
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "login", Login);
  OmitEmpty(w, "account", Account);
  OmitEmpty(w, "loc_id", LocID);
  OmitEmpty(w, "serial_number", SerialNumber);
  w.Field("created", Created);
  OmitEmpty(w, "type", Type);
  w.Key("credit_card").BeginObject();
  OmitEmpty(w, "cc_num", CreditCard.CCNum);
  OmitEmpty(w, "auth_code", CreditCard.AuthCode);
  OmitEmpty(w, "cc_trans", CreditCard.CCTrans);
  w.EndObject();
  OmitEmpty(w, "transaction", Transaction);
  OmitEmpty(w, "pay_info", PayInfo);
  OmitEmpty(w, "source", Source);
  OmitEmpty(w, "status", Status);
  OmitEmpty(w, "sub_status", SubStatus);
  OmitEmpty(w, "sts_token", STSToken);
  OmitEmpty(w, "tariff", Tariff);
  OmitEmpty(w, "sub_tariff", SubTariff);
  OmitEmpty(w, "paid", Paid);
  OmitEmpty(w, "currency", Currency);
  OmitEmpty(w, "amount", Amount);
  OmitEmpty(w, "fixed", Fixed);
  OmitEmpty(w, "arrears", Arrears);
  OmitEmpty(w, "charges", Charges);
  OmitEmpty(w, "services", Services);
  OmitEmpty(w, "kva_demand_charge", KVADemandCharge);
  OmitEmpty(w, "fuel", Fuel);
  OmitEmpty(w, "vat", VAT);
  OmitEmpty(w, "wh", Wh);
  OmitEmpty(w, "cfw", Cfw);
  OmitEmpty(w, "cfng", Cfng);
  OmitEmpty(w, "other", Other);
  w.Key("b_ts").BeginArray();
  // Ten elements are written even if no tier is set; an unset tier is an empty object. Leaving it
  // out would shift the later ones, and element n-1 would no longer be tier n.
  for (const auto& bt : BTs) {
    w.BeginObject();
    OmitEmpty(w, "wh", bt.Wh);
    OmitEmpty(w, "amt", bt.Amt);
    w.EndObject();
  }
  w.EndArray();
  OmitEmpty(w, "mgmt_fee", MgmtFee);
  OmitEmpty(w, "mgmt_fee_tax", MgmtFeeTax);
  OmitEmpty(w, "description", Description);
  OmitEmpty(w, "batch_num", BatchNum);
  OmitEmpty(w, "vendor_add_trans_fee", VendorAddTransFee);
  w.Field("last_mod", LastMod);
  OmitEmpty(w, "vendor_trans", int64_t{VendorTrans});
  OmitEmpty(w, "vendor_number", VendorNumber);
  OmitEmpty(w, "wallet", Wallet);
  w.Key("check").BeginObject();
  OmitEmpty(w, "check_num", Check.CheckNum);
  OmitEmpty(w, "check_name", Check.CheckName);
  OmitEmpty(w, "bank_name", Check.BankName);
  w.EndObject();
  w.Key("levy").BeginArray();
  for (const auto& levy : Levy) {
    w.BeginObject();
    OmitEmpty(w, "amt", levy.Amt);
    w.EndObject();
  }
  w.EndArray();
  OmitEmpty(w, "gov_num", GovNum);
  OmitEmpty(w, "gnt", Gnt);
  OmitEmpty(w, "tid", TID);
  OmitEmpty(w, "units", Units);
  w.EndObject();
}

// Unlike WriteJson, this writes its keys even for empty values. A field added to the record
// appears in log lines only if it is added here too.
std::string Transaction::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("locid", LocID)
      .Field("serial_number", SerialNumber)
      .Field("created", Created)
      .Field("type", Type)
      .Field("Transaction", Transaction)
      .Field("pay_info", PayInfo)
      .Field("source", Source)
      .Field("status", Status)
      .Field("substatus", SubStatus)
      .Field("sts_token", STSToken)
      .Field("tariff", Tariff)
      .Field("sub_tariff", SubTariff);
  LogMoney(w, "paid", Paid);
  w.Field("currency", Currency);
  LogMoney(w, "amount", Amount);
  LogMoney(w, "fixed", Fixed);
  LogMoney(w, "arrears", Arrears);
  LogMoney(w, "charges", Charges);
  LogMoney(w, "services", Services);
  LogMoney(w, "kva_demand_charge", KVADemandCharge);
  LogMoney(w, "fuel", Fuel);
  LogMoney(w, "vat", VAT);
  w.Field("wh", Wh);
  LogMoney(w, "cfw", Cfw);
  LogMoney(w, "cfng", Cfng);
  LogMoney(w, "other", Other);
  // The keys count from 0 while the columns count from 1: bt1wh is logged under block_tier0, and
  // levy2 under levy1.
  for (size_t i = 0; i < BTs.size(); ++i) {
    w.Key("block_tier" + std::to_string(i)).BeginObject().Field("wh", BTs[i].Wh);
    LogMoney(w, "amt", BTs[i].Amt);
    w.EndObject();
  }
  for (size_t i = 0; i < Levy.size(); ++i) {
    w.Key("levy" + std::to_string(i)).BeginObject();
    LogMoney(w, "levy", Levy[i].Amt);
    w.EndObject();
  }
  LogMoney(w, "mgmt_fee", MgmtFee);
  LogMoney(w, "mgmt_fee_tax", MgmtFeeTax);
  w.Field("description", Description).Field("batch_num", BatchNum);
  LogMoney(w, "vendor_add_trans_fee", VendorAddTransFee);
  w.Field("last_mod", LastMod)
      .Field("vendor_trans", int64_t{VendorTrans})
      .Field("vendor_number", VendorNumber);
  LogMoney(w, "wallet", Wallet);
  w.EndObject();
  return w.Take();
}

// Each LogObject is already a complete JSON object, so joining them with commas between brackets
// gives a valid array; an empty list gives "[]".
std::string TransactionsLog(const Transactions& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i].LogObject();
  }
  out += ']';
  return out;
}

void AmountOwedByType::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("type", Type).Field("amount", Amount).EndObject();
}

std::string AmountOwedByType::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  WriteJson(w);
  return w.Take();
}

std::string AmountsOwedByTypeLog(const AmountsOwedByType& list) {
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& a : list) a.WriteJson(w);
  w.EndArray();
  return w.Take();
}

// Only an empty text is replaced by the default; any other text is passed on as it stands. The
// error of GetPortal is returned without added wording, and the callers here keep it that way.
core::Result<std::string> TransactionCurrency(Database& h, std::string_view portal) {
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  if (p->Currency.MnyTxt.empty()) return std::string(kDefaultCurrency);
  return std::move(p->Currency.MnyTxt);
}

namespace {

// The 71 values of a row, in column order, each handed to put: a text, a
// time, money (decimal text) or a whole number.
struct MoneyValue {
  // A reference and not a copy, for two reasons: the wrapper type lets the visitors tell money
  // from other values at compile time, and LikeColumnsOf recognises a field by its address.
  const OptMoney& m;
};

// The one place that fixes the order of written values. AppendTransactionParams, TransactionRows,
// AppendTransactionBulk and LikeColumnsOf all go through it, so their columns cannot drift apart.
// Except for VendorTrans, put is given the record's own fields, by reference or through
// MoneyValue.
template <class Put>
void EachTransactionValue(const Transaction& t, Put&& put) {
  put(t.Portal);
  put(t.Login);
  put(t.Account);
  put(t.LocID);
  put(t.SerialNumber);
  put(t.Created);
  put(t.Type);
  put(t.CreditCard.CCNum);
  put(t.CreditCard.AuthCode);
  put(t.CreditCard.CCTrans);
  put(t.Transaction);
  put(t.PayInfo);
  put(t.Source);
  put(t.Status);
  put(t.SubStatus);
  put(t.STSToken);
  put(t.Tariff);
  put(t.SubTariff);
  put(MoneyValue{t.Paid});
  put(t.Currency);
  put(MoneyValue{t.Amount});
  put(MoneyValue{t.Fixed});
  put(MoneyValue{t.Charges});
  put(MoneyValue{t.Services});
  put(MoneyValue{t.KVADemandCharge});
  put(MoneyValue{t.Fuel});
  put(MoneyValue{t.VAT});
  put(t.Wh);
  put(MoneyValue{t.Cfw});
  put(MoneyValue{t.Cfng});
  put(MoneyValue{t.Other});
  for (const auto& bt : t.BTs) {
    put(bt.Wh);
    put(MoneyValue{bt.Amt});
  }
  put(MoneyValue{t.MgmtFee});
  put(MoneyValue{t.MgmtFeeTax});
  put(t.Description);
  put(t.BatchNum);
  put(MoneyValue{t.VendorAddTransFee});
  put(t.LastMod);
  // Widened so that the visitors meet a single integer type. The value is a temporary, so put must
  // not keep its address.
  put(int64_t{t.VendorTrans});
  put(t.VendorNumber);
  put(MoneyValue{t.Wallet});
  put(t.Check.CheckNum);
  put(t.Check.CheckName);
  put(t.Check.BankName);
  for (const auto& levy : t.Levy) put(MoneyValue{levy.Amt});
  put(t.GovNum);
  put(t.Gnt);
  put(t.TID);
  put(t.Units);
  put(MoneyValue{t.Arrears});
}

// Adds to the end of p without clearing it, so p must be empty for a statement that takes just
// these columns.
void AppendTransactionParams(db::Params& p, const Transaction& t) {
  EachTransactionValue(t, [&p]<class V>(const V& v) {
    if constexpr (std::is_same_v<V, MoneyValue>) {
      p.push_back(MoneyParam(v.m));
    } else {
      p.emplace_back(v);
    }
  });
}

// The column types of the bulk insert, as EachTransactionValue gives them.
db::BulkRows TransactionRows() {
  std::vector<db::BulkRows::Type> types;
  types.reserve(kColumns);
  // Its values are never used, only their types. Taking the types from the same walk that fills
  // the rows keeps both in step.
  Transaction none;
  EachTransactionValue(none, [&types]<class V>(const V&) {
    if constexpr (std::is_same_v<V, core::TimePoint>) {
      types.push_back(db::BulkRows::Type::kTime);
    } else if constexpr (std::is_same_v<V, int64_t>) {
      types.push_back(db::BulkRows::Type::kInt);
    } else {
      // Strings end up here and so does MoneyValue, because money is sent as decimal text.
      types.push_back(db::BulkRows::Type::kText);
    }
  });
  return db::BulkRows(std::move(types));
}

// The branches must mirror those of TransactionRows: a value added with Text, Int or Time has to
// meet a column declared with that type. Absent money is "0", as in MoneyParam, so bulk and single
// inserts write the same row.
void AppendTransactionBulk(db::BulkRows& b, const Transaction& t) {
  EachTransactionValue(t, [&b]<class V>(const V& v) {
    if constexpr (std::is_same_v<V, MoneyValue>) {
      if (v.m) {
        b.Text(v.m->DecimalText());
      } else {
        b.Text("0");
      }
    } else if constexpr (std::is_same_v<V, core::TimePoint>) {
      b.Time(v);
    } else if constexpr (std::is_same_v<V, int64_t>) {
      b.Int(v);
    } else {
      b.Text(v);
    }
  });
}

// A base row's values as the bulk insert takes them, one per column, and
// the columns a TransactionLike entry sets.
struct LikeColumns {
  // kBase marks a cell whose stored value is written for each entry; the other marks name the
  // value of the entry that takes its place.
  enum Field : uint8_t { kBase, kAccount, kLocID, kSerial, kTime, kAmount, kWh };
  struct Cell {
    Field field = kBase;
    // Says which one of text, number and time holds the base value; the other two keep their
    // defaults.
    db::BulkRows::Type type = db::BulkRows::Type::kText;
    std::string text;
    int64_t number = 0;
    core::TimePoint time = core::kZeroTime;
  };
  std::vector<Cell> cells;
};

// Prepares the base row once, so that its money is not turned into text again for each entry.
// Fields are recognised by comparing addresses, which works because EachTransactionValue passes
// references into base itself. The cells hold copies, so base need not outlive the call.
LikeColumns LikeColumnsOf(const Transaction& base) {
  LikeColumns out;
  out.cells.reserve(kColumns);
  EachTransactionValue(base, [&]<class V>(const V& v) {
    LikeColumns::Cell c;
    if constexpr (std::is_same_v<V, MoneyValue>) {
      c.text = v.m ? v.m->DecimalText() : std::string("0");
      // These three columns take the entry's amount; the remaining money columns, such as fixed or
      // vat, repeat the base row's value.
      if (&v.m == &base.Paid || &v.m == &base.Amount || &v.m == &base.Other) {
        c.field = LikeColumns::kAmount;
      }
    } else if constexpr (std::is_same_v<V, core::TimePoint>) {
      c.type = db::BulkRows::Type::kTime;
      c.time = v;
      if (&v == &base.Created || &v == &base.LastMod) c.field = LikeColumns::kTime;
    } else if constexpr (std::is_same_v<V, int64_t>) {
      c.type = db::BulkRows::Type::kInt;
      c.number = v;
      // Of the tiers, just the first takes the entry's energy. The energy of tiers 2 to 10 comes
      // from the base row, and so do the other whole numbers, such as batchnum.
      if (&v == &base.Wh || &v == &base.BTs[0].Wh) c.field = LikeColumns::kWh;
    } else {
      c.text = v;
      if (&v == &base.Account) c.field = LikeColumns::kAccount;
      if (&v == &base.LocID) c.field = LikeColumns::kLocID;
      if (&v == &base.SerialNumber) c.field = LikeColumns::kSerial;
    }
    out.cells.push_back(std::move(c));
  });
  return out;
}

// Writes one row in column order. The caller prepares now and amount because each fills several
// columns: created and lastmod get the identical time, and paid, amount and other the identical
// text.
void AppendTransactionLike(db::BulkRows& b, const LikeColumns& cols, const TransactionLike& r,
                           core::TimePoint now, const std::string& amount) {
  for (const LikeColumns::Cell& c : cols.cells) {
    switch (c.field) {
      case LikeColumns::kBase:
        switch (c.type) {
          case db::BulkRows::Type::kText:
            b.Text(c.text);
            break;
          case db::BulkRows::Type::kInt:
            b.Int(c.number);
            break;
          case db::BulkRows::Type::kTime:
            b.Time(c.time);
            break;
          case db::BulkRows::Type::kDouble:
            break;  // no column of the row is one
        }
        break;
      case LikeColumns::kAccount:
        b.Text(r.Account);
        break;
      case LikeColumns::kLocID:
        b.Text(r.LocID);
        break;
      case LikeColumns::kSerial:
        b.Text(r.SerialNumber);
        break;
      case LikeColumns::kTime:
        b.Time(now);
        break;
      case LikeColumns::kAmount:
        b.Text(amount);
        break;
      case LikeColumns::kWh:
        b.Int(r.Wh);
        break;
    }
  }
}

}  // namespace

// The Uniq of t is ignored, since the database draws the key; the new key is returned and t stays
// unchanged.
core::Result<int64_t> InsertTransaction(Database& h, const Transaction& t) {
  db::Params p;
  p.reserve(kColumns);
  AppendTransactionParams(p, t);
  auto res = h.Exec(kInsert, p);
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to insert new transaction record"));
  return static_cast<int64_t>(res->last_insert_id);
}

namespace {

// The keys one bulk insert gave back (RETURNING uniq), n of them, added to keys.
core::Status TakeKeys(const core::Result<db::Rows>& got, size_t n, std::vector<int64_t>& keys) {
  if (!got) return core::Fail(core::Wrap(got.error(), "failed to insert new transaction record"));
  // Callers match keys to list entries by position. With 999 keys for 1000 rows, an unknown number
  // of entries would be paired with the wrong key, so a differing count fails the whole insert.
  if (got->size() != n) {
    return core::Fail("failed to insert new transaction record: a key was not given back");
  }
  for (const auto& row : *got) {
    int64_t key = 0;
    if (auto st = row.Scan(key); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to insert new transaction record"));
    }
    keys.push_back(key);
  }
  return {};
}

}  // namespace

// Nothing is rolled back here: if a later batch fails, the earlier ones stay in tx until the
// caller ends it, and their keys are not returned. An empty list runs no statement and gives an
// empty result.
core::Result<std::vector<int64_t>> InsertTransactions(db::Tx& tx,
                                                      std::span<const Transaction> list) {
  std::vector<int64_t> keys;
  keys.reserve(list.size());
  db::BulkRows b = TransactionRows();
  // A list of 2500 rows goes out as batches of 1000, 1000 and 500, with from at 0, 1000 and 2000.
  for (size_t from = 0; from < list.size(); from += kRowsPerInsert) {
    const size_t n = std::min(kRowsPerInsert, list.size() - from);
    // Drops the rows of the previous batch, which would otherwise be inserted a second time; the
    // column types stay.
    b.Clear();
    for (size_t i = 0; i < n; ++i) AppendTransactionBulk(b, list[from + i]);
    auto rows = tx.QueryBulk(kInsertReturningKey, b);
    if (auto st = TakeKeys(rows, n, keys); !st) return core::Fail(st.error());
  }
  return keys;
}

core::Result<std::vector<int64_t>> InsertTransactionsLike(db::Tx& tx, const Transaction& base,
                                                          std::span<const TransactionLike> rows) {
  std::vector<int64_t> keys;
  keys.reserve(rows.size());
  // Done before the loop because the base row is the same for all entries.
  const LikeColumns cols = LikeColumnsOf(base);
  db::BulkRows b = TransactionRows();
  std::string amount;
  for (size_t from = 0; from < rows.size(); from += kRowsPerInsert) {
    const size_t n = std::min(kRowsPerInsert, rows.size() - from);
    b.Clear();
    for (size_t i = 0; i < n; ++i) {
      const TransactionLike& r = rows[from + i];
      // The currency is left empty since just the decimal text is used: 1234 hundredths are
      // written as "12.34".
      amount = currency::Money(r.Amount, "").DecimalText();
      // The clock is read for each entry, so rows of one batch may differ slightly in created.
      AppendTransactionLike(b, cols, r, std::chrono::system_clock::now(), amount);
    }
    auto got = tx.QueryBulk(kInsertReturningKey, b);
    if (auto st = TakeKeys(got, n, keys); !st) return core::Fail(st.error());
  }
  return keys;
}

namespace {

// Runs the given statement, finds the currency through the portal in the row, and only then reads
// the whole row. With kLockByKey the row is thus locked before the portal is looked up.
core::Result<Transaction> ReadByKey(Database& h, std::string_view sql, int64_t uniq) {
  auto row = h.QueryRow(sql, {uniq});
  if (!row) return core::Fail(core::Wrap(row.error(), kErrDetails));
  // The portal's currency needs the row's portal, which is column 1.
  std::string portal;
  // Read ahead of the other columns, because money cannot be parsed before the currency is known.
  if (auto st = row->ScanOne(1, portal); !st)
    return core::Fail(core::Wrap(st.error(), kErrDetails));
  auto code = TransactionCurrency(h, portal);
  if (!code) return core::Fail(code.error());
  auto t = ReadRow(*row, *code);
  if (!t) return core::Fail(core::Wrap(t.error(), kErrDetails));
  t->Uniq = uniq;
  return t;
}

}  // namespace

core::Result<Transaction> GetTransaction(Database& h, int64_t uniq) {
  return ReadByKey(h, kGetByKey, uniq);
}

core::Result<Transaction> LockTransaction(Database& h, int64_t uniq) {
  return ReadByKey(h, kLockByKey, uniq);
}

core::Result<Transactions> GetTransactionsByDateRange(Database& h, std::string_view portal,
                                                      core::TimePoint start, core::TimePoint end) {
  auto rows = h.Query(kGetByDateRange, {portal, start, end});
  if (!rows) return core::Fail(core::Wrap(rows.error(), kErrList));
  Transactions out;
  // Returning here means that a range without rows never looks up the portal, so it cannot fail on
  // that lookup.
  if (rows->empty()) return out;
  // Every row is of the one portal asked for, so one lookup gives the code.
  auto code = TransactionCurrency(h, portal);
  if (!code) return core::Fail(code.error());
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto t = ReadRow(row, *code);
    // One unreadable row fails the whole call; the rows read so far are discarded.
    if (!t) return core::Fail(core::Wrap(t.error(), kErrDetails));
    out.push_back(std::move(*t));
  }
  return out;
}

core::Status ForEachTransactionByDateRange(Database& h, std::string_view portal,
                                           core::TimePoint start, core::TimePoint end,
                                           const std::function<core::Status(Transaction&)>& each) {
  std::optional<std::string> code;  // looked up with the first row
  bool from_rows = false;           // a failure came from handling a row, not from the read
  auto st = h.QueryEach(kGetByDateRange, {portal, start, end}, [&](const db::Row& row) {
    // Set before any work on the row and cleared only after each has succeeded. When QueryEach
    // returns, true therefore means that the last row's handling failed.
    from_rows = true;
    if (!code) {
      // Every row is of the one portal asked for, so one lookup gives the code.
      auto c = TransactionCurrency(h, portal);
      if (!c) return core::Status(core::Fail(c.error()));
      code = std::move(*c);
    }
    auto t = ReadRow(row, *code);
    if (!t) return core::Status(core::Fail(core::Wrap(t.error(), kErrDetails)));
    // The record lives for this one call; each may change it or move from it, but must not keep a
    // reference to it.
    auto done = each(*t);  // its failure comes back unchanged
    if (done) from_rows = false;
    return done;
  });
  // If two rows were handled and fetching the third fails, the flag is false and the error gets
  // the list wording. An error from the currency lookup, ReadRow or each already has its final
  // text and goes out as it is.
  if (!st && !from_rows) return core::Fail(core::Wrap(st.error(), kErrList));
  return st;
}

core::Result<Transaction> GetLastTransactionWithToken(Database& h, const Meter& m) {
  auto row = h.QueryRow(kLastWithToken, {m.Account, m.SerialNumber});
  if (!row) {
    // The absence of a row gets a text of its own but keeps the kind kNoRows, so callers can still
    // tell it from a failed query.
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::ErrorKind::kNoRows,
                        "no previous transaction with STS token for account and meter");
    }
    return core::Fail(
        core::Wrap(row.error(), "failed to lookup transaction information for account and meter"));
  }
  int64_t uniq = 0;
  if (auto st = row->Scan(uniq); !st) {
    return core::Fail(
        core::Wrap(st.error(), "failed to lookup transaction information for account and meter"));
  }
  // The first query fetches just the key. The full read goes through GetTransaction, which takes
  // the currency from the portal of the row found.
  return GetTransaction(h, uniq);
}

core::Result<currency::Money> GetTransactionsForBatch(Database& h, const SystemUser& user,
                                                      int64_t batch) {
  // Looked up first, as even a zero total needs a currency; an unknown portal therefore fails
  // although the batch may be empty.
  auto code = TransactionCurrency(h, user.Portal);
  if (!code) return core::Fail(code.error());
  auto row = h.QueryRow(kBatchTotal, {user.Portal, user.Login, batch});
  if (!row) return core::Fail(core::Wrap(row.error(), kErrList));
  std::string sum;
  if (auto st = row->Scan(db::OrZero(sum)); !st) {
    return core::Fail(core::Wrap(st.error(), kErrList));
  }
  // A NULL sum arrives as empty text, when no row matched or the amounts were all NULL.
  if (sum.empty()) return currency::Money(0, *code);
  auto m = currency::ParseDecimal(sum, *code);
  if (!m) return core::Fail(core::Wrap(m.error(), kErrList));
  return m;
}

core::Result<AmountsOwedByType> TransactionBatchAmtByType(Database& h, const SystemUser& user,
                                                          int64_t batch) {
  auto code = TransactionCurrency(h, user.Portal);
  if (!code) return core::Fail(code.error());
  auto rows = h.Query(kBatchTotalByType, {user.Portal, user.Login, batch});
  if (!rows) {
    return core::Fail(
        core::Wrap(rows.error(), "failed to get transaction amount for transaction type"));
  }
  AmountsOwedByType out;
  for (const auto& row : *rows) {
    AmountOwedByType a;
    std::string sum;
    auto st = row.Scan(a.Type, db::OrZero(sum));
    // Starts as zero, which stands if the sum is NULL. The next line parses only after a good
    // scan, so the error chosen below is the scan's if that failed and otherwise the parser's.
    core::Result<currency::Money> m = currency::Money(0, *code);
    if (st && !sum.empty()) m = currency::ParseDecimal(sum, *code);
    if (!st || !m) {
      return core::Fail(
          core::Wrap(st ? m.error() : st.error(), "failed to parse transaction information"));
    }
    a.Amount = m->Display();
    out.push_back(std::move(a));
  }
  return out;
}

core::Status ReverseTransaction(Database& h, int64_t uniq) {
  auto row = h.QueryRow(kTokenOf, {uniq});
  std::string token;
  // A missing row is an error here, so the update below is not reached for a key that does not
  // exist.
  core::Status st = row ? row->Scan(db::OrZero(token)) : core::Status(core::Fail(row.error()));
  if (!st) {
    // The wording has a comma where the others have a colon.
    return core::Fail(
        core::Error(st.error().kind(),
                    "failed to check transacaton for an STS token, " + st.error().message()));
  }
  // A row that never had a token keeps an empty one, so it does not look as if a token had been
  // cancelled. Reversing a row twice gives the same result: twenty zeros are not empty and become
  // twenty zeros again.
  const std::string_view new_token = token.empty() ? std::string_view() : kReversedToken;
  auto res = h.Exec(kReverse, {new_token, uniq});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to reverse transaction record"));
  return {};
}

}  // namespace database
