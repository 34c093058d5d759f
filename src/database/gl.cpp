/*
 * Stores general ledger legs in table gl, reads back those of one transaction and renders a leg as
 * JSON or as a log object. SQL columns pair with bound and scanned values by position alone, so a
 * column added or moved in a statement must change in AddGLEntry or in the Scan call of
 * GetTransactionGLs as well. Rows hold amounts without a currency, so the reading path first looks
 * up the transaction's portal and takes the currency code from there.
 */
#include "database/gl.h"

#include <charconv>

#include "core/json_writer.h"
#include "database/portals.h"
#include "database/transactions.h"

namespace database {
namespace {

// lastmod is not among the columns here or in the SELECT below, so a leg read back keeps the
// default LastMod.
constexpr std::string_view kInsertGL =
    "INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, credit, "
    "description, arrearid, batch, exported, expinvnum, artrans, vendortrans, vendornumber) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The key is bound as a number, so the text column is compared as a number.
constexpr std::string_view kTransactionGLs =
    "SELECT portal, login, account, created, source, `transaction`, coa, debit, credit, "
    "description, arrearid, batch, exported, expinvnum, artrans, vendortrans, vendornumber "
    "FROM gl WHERE account = ? AND `transaction` = ?";

// A missing amount is written as 0, so after a round trip it can't be told from a real zero.
db::Param MoneyParam(const std::optional<currency::Money>& m) {
  return db::Decimal{m ? m->DecimalText() : std::string("0")};
}

// NULL, empty or anything but a decimal integer gives 0.
int64_t ParseArrearID(const std::string& text) {
  int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but no plus, so "+42" is stepped past its sign to give 42.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The end check rejects trailing characters: "12a" stops at the "a" and gives 0, not 12. A
  // number too large for int64_t sets ec and gives 0 too.
  if (ec != std::errc() || ptr != last) return 0;
  return v;
}

// Empty text becomes a zero amount in the given currency rather than nullopt, so a leg read
// successfully has both Debit and Credit set. On a parse error out is left as it was.
core::Status ReadMoney(const std::string& text, const std::string& code,
                       std::optional<currency::Money>& out) {
  if (text.empty()) {
    out = currency::Money(0, code);
    return {};
  }
  auto m = currency::ParseDecimal(text, code);
  if (!m) return core::Fail(m.error());
  out = std::move(*m);
  return {};
}

void LogMoney(core::JsonWriter& w, std::string_view key, const std::optional<currency::Money>& v) {
  w.Key(key);
  if (v) {
    v->WriteJson(w);
  } else {
    w.Null();
  }
}

}  // namespace

// The created, last_mod and exported keys are written whatever their value; the others go through
// OmitEmpty.
void GL::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "login", Login);
  OmitEmpty(w, "account", Account);
  w.Field("created", Created);
  OmitEmpty(w, "source", Source);
  OmitEmpty(w, "trans_id", TransID);
  OmitEmpty(w, "coa", COA);
  OmitEmpty(w, "debit", Debit);
  OmitEmpty(w, "credit", Credit);
  OmitEmpty(w, "description", Description);
  w.Field("last_mod", LastMod);
  OmitEmpty(w, "arrear_id", ArrearID);
  OmitEmpty(w, "batch", Batch);
  w.Field("exported", Exported);
  OmitEmpty(w, "exp_inv_num", ExpInvNum);
  OmitEmpty(w, "ar_trans", int64_t{ARTrans});
  OmitEmpty(w, "vendor_trans", int64_t{VendorTrans});
  OmitEmpty(w, "vendor_number", VendorNumber);
  w.EndObject();
}

// Unlike WriteJson, keeps every key, with null for a missing amount, and spells several keys
// differently ("COA", "arrears ID").
std::string GL::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("login", Login)
      .Field("account", Account)
      .Field("created", Created)
      .Field("source", Source)
      .Field("transaction ID", TransID)
      .Field("COA", COA);
  LogMoney(w, "debit", Debit);
  LogMoney(w, "credit", Credit);
  w.Field("description", Description)
      .Field("lastmod", LastMod)
      .Field("arrears ID", ArrearID)
      .Field("batch", Batch)
      .Field("exported", Exported)
      .Field("exported invoice number", ExpInvNum)
      .Field("AR trans", int64_t{ARTrans})
      .Field("vendor trans", int64_t{VendorTrans})
      .Field("vendor number", VendorNumber)
      .EndObject();
  return w.Take();
}

core::Status AddGLEntry(Database& h, const GL& leg) {
  return RunQuery(h, kInsertGL,
                  {leg.Portal, leg.Login, leg.Account, leg.Created, leg.Source, leg.TransID,
                   leg.COA, MoneyParam(leg.Debit), MoneyParam(leg.Credit), leg.Description,
                   std::to_string(leg.ArrearID), leg.Batch, leg.Exported, leg.ExpInvNum,
                   int{leg.ARTrans}, int{leg.VendorTrans}, leg.VendorNumber});
}

core::Result<GLs> GetTransactionGLs(Database& h, const Transaction& t) {
  auto portal = GetPortal(h, t.Portal);
  if (!portal) {
    return core::Fail(core::Wrap(portal.error(), "failed to look up portal for GL records, err"));
  }
  const std::string& code = portal->Currency.MnyTxt;
  auto rows = h.Query(kTransactionGLs, {t.Account, t.Uniq});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get GL info"));
  GLs out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    GL g;
    std::string debit, credit, arrear_id;
    auto st = row.Scan(g.Portal, g.Login, g.Account, db::OrZero(g.Created), g.Source, g.TransID,
                       g.COA, db::OrZero(debit), db::OrZero(credit), db::OrZero(g.Description),
                       db::OrZero(arrear_id), g.Batch, db::OrZero(g.Exported),
                       db::OrZero(g.ExpInvNum), g.ARTrans, g.VendorTrans, g.VendorNumber);
    // Each step runs only if the one before succeeded, so st keeps the first error. One unreadable
    // row fails the whole call, and no partial list is returned.
    if (st) st = ReadMoney(debit, code, g.Debit);
    if (st) st = ReadMoney(credit, code, g.Credit);
    if (!st) return core::Fail(core::Wrap(st.error(), "failed to parse GL info"));
    g.ArrearID = ParseArrearID(arrear_id);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace database
