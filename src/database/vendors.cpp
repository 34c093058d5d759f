/*
 * Builds and runs the SQL behind vendor groups, their balance rows and their payment rows, and
 * turns the records into JSON and log text. Functions that need the vend mode first load the group
 * through getVendor, then pick a row by cashier login for "Credit" or the shared "*" row for
 * "PrePaid". Amounts travel as decimal text and become money values in the portal's currency,
 * which is why reads of money also load the portal. A writer that changes a group's money starts
 * with LockVendorGroup inside a transaction, reads the balance, then writes it back by the row's
 * uniq.
 */
#include "database/vendors.h"

#include <optional>

#include "core/json_writer.h"
#include "database/portals.h"
#include "database/systemusers.h"

namespace database {
namespace {

// The column order is bound to the Scan call in getVendor by position, so a column added or moved
// here needs the same change there. Portal and vendor number are not selected, because the caller
// already has them.
constexpr std::string_view kGetVendor =
    "SELECT parentvendor, vendorname, contact, vendmode, deposit, vendorlimit, overage, "
    "percentagefee, addtransfee, tax, transfeedesc, comments, lastmod, selfclearbalance, "
    "receiptcomment, vendoraddress1, vendoraddress2, vendoraddress3, vendorcity, vendorstate, "
    "vendorpostal, email, phone, sms1, active, loclat, loclong, `external` "
    "FROM vendors WHERE portal = ? AND vendornumber = ?";
// Serves only as an existence test for the group row; the uniq it returns is not used.
constexpr std::string_view kGroupBalanceRow =
    "SELECT uniq FROM vendorbalance WHERE portal = ? AND login = ? AND vendornumber = ?";
// The close time is not among the columns, so a new row gets whatever default the table gives it.
constexpr std::string_view kInsertBalance =
    "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) "
    "VALUES (?, ?, ?, ?, ?)";

// The parent vendor, name, last change time and location are not in the SET list, so edits to
// those fields of a Vendor are not stored. The placeholders are filled by position in
// UpdateVendor.
constexpr std::string_view kUpdateVendor =
    "UPDATE vendors SET contact = ?, vendmode = ?, deposit = ?, vendorlimit = ?, overage = ?, "
    "percentagefee = ?, addtransfee = ?, tax = ?, transfeedesc = ?, comments = ?, "
    "selfclearbalance = ?, receiptcomment = ?, vendoraddress1 = ?, vendoraddress2 = ?, "
    "vendoraddress3 = ?, vendorcity = ?, vendorstate = ?, vendorpostal = ?, email = ?, phone = ?, "
    "sms1 = ?, active = ?, `external` = ? WHERE portal = ? AND vendornumber = ?";
constexpr std::string_view kGroupLogins =
    "SELECT login FROM systemusers WHERE portal = ? AND vendornumber = ?";
// There is no ORDER BY, so with several administrators in a group the database decides which one
// is returned.
constexpr std::string_view kGroupAdmin =
    "SELECT login FROM systemusers WHERE portal = ? AND vendornumber = ? AND systemrole = "
    "'VENDORADM' LIMIT 1";
// The row of a "Credit" cashier (by portal and login) and the group row of a
// "PrePaid" group (by portal, "*" and vendor number).
constexpr std::string_view kCashierBalance =
    "SELECT uniq, vendorbalance, batchnum, batchclosed FROM vendorbalance "
    "WHERE portal = ? AND login = ? ORDER BY uniq LIMIT 1";
constexpr std::string_view kGroupBalance =
    "SELECT uniq, vendorbalance, batchnum, batchclosed FROM vendorbalance "
    "WHERE portal = ? AND login = ? AND vendornumber = ? ORDER BY uniq LIMIT 1";
// Uses the same filter, order and limit as kCashierBalance, so the batch number comes from the
// same row as the balance even if a cashier has more than one.
constexpr std::string_view kCashierBatch =
    "SELECT batchnum FROM vendorbalance WHERE portal = ? AND login = ? ORDER BY uniq LIMIT 1";
constexpr std::string_view kGroupBatch =
    "SELECT batchnum FROM vendorbalance WHERE portal = ? AND login = ? AND vendornumber = ? "
    "ORDER BY uniq LIMIT 1";
// Sets absolute values on whatever rows match the three keys, so a change made by another writer
// between the caller's read and this write is overwritten.
constexpr std::string_view kUpdateBalance =
    "UPDATE vendorbalance SET vendorbalance = ?, batchnum = ?, batchclosed = ? "
    "WHERE portal = ? AND login = ? AND vendornumber = ?";
constexpr std::string_view kUpdateBalanceRow =
    "UPDATE vendorbalance SET vendorbalance = ?, batchnum = ?, batchclosed = ? WHERE uniq = ?";
// The database does the addition on the current value. If a row holds 100.00 and two writers add
// 5.00 and -20.00, it ends at 85.00 in either order, where two absolute writes would lose one
// change.
constexpr std::string_view kAddToBalanceRow =
    "UPDATE vendorbalance SET vendorbalance = vendorbalance + ? WHERE uniq = ?";
constexpr std::string_view kRemoveCashierBalance =
    "DELETE FROM vendorbalance WHERE portal = ? AND login = ?";
constexpr std::string_view kRemoveGroupBalance =
    "DELETE FROM vendorbalance WHERE portal = ? AND login = ? AND vendornumber = ?";
// Matches vendorlogin, the cashier the payment is for, and not login, the user who recorded it.
constexpr std::string_view kRemoveCashierPayments =
    "DELETE FROM vendorpayments WHERE portal = ? AND vendorlogin = ?";
constexpr std::string_view kRemoveGroupPayments =
    "DELETE FROM vendorpayments WHERE portal = ? AND vendorlogin = ? AND vendornumber = ?";
constexpr std::string_view kOutstandingLogins =
    "SELECT login FROM vendorbalance WHERE portal = ? AND vendornumber = ? AND vendorbalance > 0";
// SUM over no rows is NULL, and COALESCE turns that into 0 so a group that owes nothing still
// gives a readable amount. Negative balances do not offset positive ones: rows of 30, -10, 0 and
// 45 total 75.
constexpr std::string_view kOutstandingTotal =
    "SELECT COALESCE(SUM(vendorbalance), 0) FROM vendorbalance "
    "WHERE portal = ? AND vendornumber = ? AND vendorbalance > 0";
// By the group's key, so that other groups' rows stay unlocked.
constexpr std::string_view kLockGroupBalances =
    "SELECT uniq FROM vendorbalance FORCE INDEX (vendorbalance_portal_number) "
    "WHERE portal = ? AND vendornumber = ? ORDER BY uniq FOR UPDATE";
constexpr std::string_view kLockVendor =
    "SELECT uniq FROM vendors WHERE portal = ? AND vendornumber = ? FOR UPDATE";
constexpr std::string_view kAddPayment =
    "INSERT INTO vendorpayments (portal, login, vendornumber, vendorlogin, amount, comments, "
    "fromip, created, batch, type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE amount = amount + VALUES(amount)";

constexpr std::string_view kErrFetchVendor = "failed to fetch vendor information";
constexpr std::string_view kErrUsersForVendor = "failed to get users for vendor group";
constexpr std::string_view kErrOutstanding = "failed to get list of users with outstanding balance";

// The clause is appended at the very end, after any ORDER BY and LIMIT, where MySQL expects it. A
// statement passed here must therefore not already end in a locking clause or a semicolon.
std::string WithLock(std::string_view sql, Lock lock) {
  std::string out(sql);
  if (lock == Lock::kForUpdate) out += " FOR UPDATE";
  return out;
}

// Wraps the exact decimal text for use as a statement parameter, so the amount does not pass
// through a floating-point value on its way to the database.
db::Decimal Major(const currency::Money& m) { return db::Decimal{m.DecimalText()}; }

// Absent and empty are treated alike here, unlike in LogOptional. A plain std::string is accepted
// too, through conversion to the optional.
void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.Key(key).String(*v);
}
// A stored 0 is left out just like a NULL, so a reader of the JSON cannot tell the two apart.
void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  if (v && *v != 0) w.Key(key).Double(*v);
}
void OmitEmpty(core::JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(v);
}

// Tests only for presence, so a log entry shows an empty text or a 0 that was really stored and
// leaves out just the NULL columns.
void LogOptional(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.Field(key, *v);
}
void LogOptional(core::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.Field(key, *v);
}

// Reads the logins of a one-column result and loads each as a user of the
// portal; GetSystemUser's error ends the list.
core::Result<std::vector<SystemUser>> LoadUsers(Database& h, const db::Rows& rows,
                                                std::string_view portal,
                                                std::string_view parse_error) {
  // Users are loaded one at a time, so a group of 20 costs 20 GetSystemUser calls on top of the
  // list query. The first failure discards the users gathered so far, and the caller gets either
  // the whole list or an error.
  std::vector<SystemUser> out;
  for (const auto& r : rows) {
    std::string login;
    if (auto st = r.Scan(login); !st) return core::Fail(core::Wrap(st.error(), parse_error));
    auto u = GetSystemUser(h, portal, login);
    if (!u) return core::Fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

// The portal's currency code (its mnytext); GetPortal's error unwrapped.
core::Result<std::string> PortalCode(Database& h, std::string_view portal) {
  // The code is returned by value because the portal record it comes from ends with this function.
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  return p->Currency.MnyTxt;
}

}  // namespace

void Vendor::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "parent_vendor", ParentVendor);
  OmitEmpty(w, "number", Number);
  OmitEmpty(w, "name", Name);
  OmitEmpty(w, "contact", Contact);
  OmitEmpty(w, "vend_mode", VendMode);
  // Key must be followed at once by its value, which the money object writes itself. The three
  // money keys and last_mod are written even when they are zero.
  w.Key("deposit");
  Deposit.WriteJson(w);
  w.Key("limit");
  Limit.WriteJson(w);
  w.Key("overage");
  Overage.WriteJson(w);
  // The key's spelling is part of the output, so changing it changes what readers of the JSON see.
  OmitEmpty(w, "percetage_fee", PercetageFee);
  OmitEmpty(w, "add_trans_fee", AddTransFee);
  OmitEmpty(w, "tax", Tax);
  OmitEmpty(w, "trans_fee_desc", TransFeeDesc);
  OmitEmpty(w, "comments", Comments);
  w.Field("last_mod", LastMod);
  OmitEmpty(w, "self_clear_balance", SelfClearBalance);
  OmitEmpty(w, "receipt_comment", ReceiptComment);
  OmitEmpty(w, "address_1", Address1);
  OmitEmpty(w, "address_2", Address2);
  OmitEmpty(w, "address_3", Address3);
  OmitEmpty(w, "city", City);
  OmitEmpty(w, "state", State);
  OmitEmpty(w, "postal", Postal);
  OmitEmpty(w, "email", Email);
  OmitEmpty(w, "phone", Phone);
  OmitEmpty(w, "sms_1", SMS1);
  OmitEmpty(w, "active", Active);
  OmitEmpty(w, "loc_lat", LocLat);
  OmitEmpty(w, "loc_long", LocLong);
  OmitEmpty(w, "external", External);
  w.EndObject();
}

std::string Vendor::LogObject() const {
  // Uses the log form of the writer and keys with spaces, so this text is not interchangeable with
  // the output of WriteJson.
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("portal", Portal);
  LogOptional(w, "parent vendor", ParentVendor);
  w.Field("vendor number", Number).Field("vendor name", Name);
  LogOptional(w, "contact", Contact);
  w.Field("vend mode", VendMode);
  w.Key("deposit");
  Deposit.WriteJson(w);
  w.Key("limit");
  Limit.WriteJson(w);
  w.Key("overage");
  Overage.WriteJson(w);
  LogOptional(w, "percetage fee", PercetageFee);
  LogOptional(w, "add trans fee", AddTransFee);
  LogOptional(w, "tax", Tax);
  LogOptional(w, "trans fee desc", TransFeeDesc);
  LogOptional(w, "comments", Comments);
  w.Field("lastmod", LastMod).Field("self clear balance", SelfClearBalance);
  w.Field("receipt comment", ReceiptComment);
  LogOptional(w, "address1", Address1);
  LogOptional(w, "address2", Address2);
  LogOptional(w, "address3", Address3);
  LogOptional(w, "city", City);
  LogOptional(w, "state", State);
  LogOptional(w, "postal", Postal);
  LogOptional(w, "email", Email);
  LogOptional(w, "phone", Phone);
  LogOptional(w, "SMS1", SMS1);
  w.Field("active", Active).Field("latitude", LocLat).Field("Longitude", LocLong);
  w.Field("external", External);
  w.EndObject();
  return w.Take();
}

core::Result<Vendor> getVendor(Database& h, std::string_view portal,
                               std::string_view vendor_number) {
  auto row = h.QueryRow(kGetVendor, {portal, vendor_number});
  if (!row) return core::Fail(core::Wrap(row.error(), kErrFetchVendor));
  Vendor v;
  // The amounts are read as text first because they can only become money once the portal's
  // currency is known.
  std::string deposit, limit, overage;
  // Plain fields need a value, so a NULL in one of them fails the whole read. Optional fields take
  // NULL as absent, and those wrapped in OrZero take it as their zero or empty value.
  auto st = row->Scan(
      v.ParentVendor, v.Name, v.Contact, v.VendMode, deposit, limit, overage, v.PercetageFee,
      v.AddTransFee, v.Tax, v.TransFeeDesc, v.Comments, db::OrZero(v.LastMod), v.SelfClearBalance,
      db::OrZero(v.ReceiptComment), v.Address1, v.Address2, v.Address3, v.City, v.State, v.Postal,
      v.Email, v.Phone, v.SMS1, v.Active, db::OrZero(v.LocLat), db::OrZero(v.LocLong), v.External);
  if (!st) return core::Fail(core::Wrap(st.error(), kErrFetchVendor));

  // Loaded only after the vendor row was found, so a missing group is reported as a vendor error
  // before the portal is looked up.
  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  // Refers into p, which has to stay alive until the amounts below are parsed.
  const std::string& code = p->Currency.MnyTxt;
  // DECIMAL columns come as exact text, so no rounding through a float.
  struct {
    const std::string* text;
    currency::Money* out;
  } money[] = {{&deposit, &v.Deposit}, {&limit, &v.Limit}, {&overage, &v.Overage}};
  // Pairs each text with its target field, so a further money column needs only one more entry.
  // One amount that cannot be parsed fails the whole read, and no partly filled Vendor is
  // returned.
  for (const auto& m : money) {
    auto value = currency::ParseDecimal(*m.text, code);
    if (!value) return core::Fail(core::Wrap(value.error(), kErrFetchVendor));
    *m.out = std::move(*value);
  }
  v.Portal = std::string(portal);
  v.Number = std::string(vendor_number);
  return v;
}

core::Status CreateNewVendorBalance(Database& h, const SystemUser& user) {
  auto group = getVendor(h, user.Portal, user.VendorNumber);
  if (!group) return core::Fail(group.error());

  // Only a view of user.Login or of the constant "*", both of which outlive the insert below.
  std::string_view login;
  if (group->VendMode == kVendModeCredit) {
    login = user.Login;
  } else if (group->VendMode == kVendModePrePaid) {
    auto row = h.QueryRow(kGroupBalanceRow, {user.Portal, kGroupBalanceLogin, user.VendorNumber});
    if (row) return {};  // the group row exists
    // Finding no row is the expected case for the first user of a "PrePaid" group and leads on to
    // the insert; another error ends the call, so a failed lookup is not mistaken for a missing
    // row.
    if (!row.error().Is(core::ErrorKind::kNoRows)) return core::Fail(row.error());
    login = kGroupBalanceLogin;
  } else {
    return {};
  }
  // The row starts with balance 0 and batch 0, the same batch number GetUserBatchNum gives when
  // there is no row.
  auto r = h.Exec(kInsertBalance, {user.Portal, login, 0, 0, user.VendorNumber});
  if (!r) return core::Fail(r.error());
  return {};
}

void VendorBalance::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("portal", Portal).Field("login", Login);
  w.Key("balance");
  Balance.WriteJson(w);
  w.Field("batch_num", BatchNum)
      .Field("vendor_number", VendorNumber)
      .Field("batch_closed", BatchClosed)
      .EndObject();
}

std::string VendorBalance::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("portal", Portal).Field("login", Login);
  w.Key("balance");
  Balance.WriteJson(w);
  w.Field("batch num", BatchNum)
      .Field("vendor number", VendorNumber)
      .Field("batch closed", BatchClosed)
      .EndObject();
  return w.Take();
}

void VendorPayment::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  OmitEmpty(w, "portal", Portal);
  OmitEmpty(w, "login", Login);
  OmitEmpty(w, "from_ip", FromIP);
  OmitEmpty(w, "batch", Batch);
  OmitEmpty(w, "vendor_number", VendorNumber);
  OmitEmpty(w, "vendor_login", VendorLogin);
  // The amount and the fee are dropped when empty, while created and last_mod are written in every
  // case.
  currency::OmitEmpty(w, "amount", Amount);
  OmitEmpty(w, "comments", Comments);
  w.Field("created", Created).Field("last_mod", LastMod);
  OmitEmpty(w, "type", Type);
  currency::OmitEmpty(w, "fee_amt", FeeAmt);
  w.EndObject();
}

std::string VendorPayment::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("login", Login)
      .Field("from IP", FromIP)
      .Field("batch", Batch)
      .Field("vendor number", VendorNumber)
      .Field("vendor login", VendorLogin);
  w.Key("amount");
  Amount.WriteJson(w);
  w.Field("comments", Comments)
      .Field("created", Created)
      .Field("lastmod", LastMod)
      .Field("type", Type)
      .EndObject();
  return w.Take();
}

core::Status UpdateVendor(Database& h, const Vendor& v) {
  // The values follow the placeholders of kUpdateVendor by position: the SET columns first, then
  // portal and number for the WHERE clause. The affected row count is not checked, so a group that
  // does not exist returns success.
  auto r = h.Exec(kUpdateVendor, {v.Contact,
                                  v.VendMode,
                                  Major(v.Deposit),
                                  Major(v.Limit),
                                  Major(v.Overage),
                                  v.PercetageFee,
                                  v.AddTransFee,
                                  v.Tax,
                                  v.TransFeeDesc,
                                  v.Comments,
                                  v.SelfClearBalance,
                                  v.ReceiptComment,
                                  v.Address1,
                                  v.Address2,
                                  v.Address3,
                                  v.City,
                                  v.State,
                                  v.Postal,
                                  v.Email,
                                  v.Phone,
                                  v.SMS1,
                                  v.Active,
                                  v.External,
                                  v.Portal,
                                  v.Number});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<std::vector<SystemUser>> GetUsersForVendor(Database& h, const Vendor& v) {
  auto rows = h.Query(kGroupLogins, {v.Portal, v.Number});
  if (!rows) return core::Fail(core::Wrap(rows.error(), kErrUsersForVendor));
  // The rows are filtered by group only, so inactive users and administrators are in the list as
  // well.
  return LoadUsers(h, *rows, v.Portal, "failed to parse user information");
}

core::Result<SystemUser> GetVendorGroupAdmin(Database& h, const Vendor& v) {
  auto row = h.QueryRow(kGroupAdmin, {v.Portal, v.Number});
  std::string login;
  if (row) {
    // A failed Scan is moved into row, so that a failed query, a missing administrator and an
    // unreadable login share the one wrapped error below.
    if (auto st = row->Scan(login); !st) row = std::unexpected(st.error());
  }
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to get vendor group admin"));
  return GetSystemUser(h, v.Portal, login);
}

core::Result<std::optional<VendorBalance>> GetVendorBalance(Database& h, const SystemUser& user,
                                                            Lock lock) {
  // The vend mode is read without a lock even when a lock is asked for. A caller that must rely on
  // the mode until it writes should hold the group through LockVendorGroup first.
  auto group = getVendor(h, user.Portal, user.VendorNumber);
  if (!group) return core::Fail(group.error());
  VendorBalance bal;
  bal.Portal = user.Portal;
  bal.VendorNumber = user.VendorNumber;
  core::Result<db::Row> row;
  std::string_view err;
  if (group->VendMode == kVendModeCredit) {
    bal.Login = user.Login;
    // The vendor number is not part of this lookup; the record carries the user's number, not the
    // one stored in the row.
    row = h.QueryRow(WithLock(kCashierBalance, lock), {user.Portal, user.Login});
    err = "failed to get vendor balance";
  } else if (group->VendMode == kVendModePrePaid) {
    bal.Login = kGroupBalanceLogin;
    row = h.QueryRow(WithLock(kGroupBalance, lock),
                     {user.Portal, kGroupBalanceLogin, user.VendorNumber});
    err = "failed to get prepaid vendor balance";
  } else {
    // An empty optional means that no balance applies to this vend mode. It differs from a missing
    // row, which yields a zero record with Uniq 0.
    return std::optional<VendorBalance>();
  }
  // Stays "0" when no row is found, so the parse below still produces a zero amount that carries
  // the portal's currency.
  std::string balance = "0";
  if (row) {
    // A batch that was never closed has a NULL close time, which is read as the zero time and
    // which UpdateVendorBalanceRow turns back into NULL.
    auto st = row->Scan(bal.Uniq, balance, bal.BatchNum, db::OrZero(bal.BatchClosed));
    if (!st) return core::Fail(core::Wrap(st.error(), err));
  } else if (!row.error().Is(core::ErrorKind::kNoRows)) {
    return core::Fail(core::Wrap(row.error(), err));
  }
  auto code = PortalCode(h, user.Portal);
  if (!code) return core::Fail(code.error());
  auto money = currency::ParseDecimal(balance, *code);
  if (!money) return core::Fail(core::Wrap(money.error(), err));
  bal.Balance = std::move(*money);
  return std::optional<VendorBalance>(std::move(bal));
}

core::Status UpdateVendorBalance(Database& h, const VendorBalance& bal) {
  return RunQuery(
      h, kUpdateBalance,
      {Major(bal.Balance), bal.BatchNum, bal.BatchClosed, bal.Portal, bal.Login, bal.VendorNumber});
}

core::Status UpdateVendorBalanceRow(Database& h, const VendorBalance& bal) {
  // A row never closed stays NULL, so that the portal run still leaves it alone.
  // (Made in place in the list: a copy of a named parameter makes GCC 12's
  // optimiser see a text it thinks may be uninitialised.)
  auto r =
      h.Exec(kUpdateBalanceRow,
             {Major(bal.Balance), bal.BatchNum,
              bal.BatchClosed == core::kZeroTime ? db::Param(nullptr) : db::Param(bal.BatchClosed),
              bal.Uniq});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to run query"));
  if (r->rows_affected == 0) {
    return core::Fail(core::ErrorKind::kNoRows,
                      "vendor balance row " + std::to_string(bal.Uniq) + " not found");
  }
  return {};
}

core::Status AddToVendorBalanceRow(Database& h, int64_t uniq, const currency::Money& delta) {
  // A record from GetVendorBalance that found no row has Uniq 0. Stopping here also catches a zero
  // delta for it, which the row count check below would let through.
  if (uniq == 0) return core::Fail(core::ErrorKind::kNoRows, "vendor balance row 0 not found");
  auto r = h.Exec(kAddToBalanceRow, {delta.DecimalText(), uniq});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to run query"));
  // Adding zero changes nothing, so only a real change has to report its row.
  if (r->rows_affected == 0 && !delta.IsZero()) {
    return core::Fail(core::ErrorKind::kNoRows,
                      "vendor balance row " + std::to_string(uniq) + " not found");
  }
  return {};
}

core::Result<int64_t> GetUserBatchNum(Database& h, const SystemUser& user) {
  auto group = getVendor(h, user.Portal, user.VendorNumber);
  if (!group) return core::Fail(group.error());
  core::Result<db::Row> row;
  if (group->VendMode == kVendModeCredit) {
    row = h.QueryRow(kCashierBatch, {user.Portal, user.Login});
  } else if (group->VendMode == kVendModePrePaid) {
    row = h.QueryRow(kGroupBatch, {user.Portal, kGroupBalanceLogin, user.VendorNumber});
  } else {
    // Returns before any balance query, because only the two known vend modes have a row to read.
    return int64_t{0};
  }
  int64_t batch = 0;
  if (row) {
    if (auto st = row->Scan(batch); !st) row = std::unexpected(st.error());
  }
  if (!row) {
    // A missing row counts as batch 0, not as a failure, so a user whose balance row does not
    // exist yet can still be given a number.
    if (row.error().Is(core::ErrorKind::kNoRows)) return int64_t{0};
    return core::Fail(core::Wrap(row.error(), "failed to get users current batch number"));
  }
  return batch;
}

namespace {

// One delete by the vend mode of the user's group: by portal and login for a
// "Credit" cashier, by portal, "*" and vendor number for a "PrePaid" group.
core::Status RemoveByVendMode(Database& h, const SystemUser& user, std::string_view cashier_sql,
                              std::string_view group_sql) {
  // The mode is looked up at the time of the call, so the delete has to run while the user still
  // belongs to the group and the group still has the mode under which the rows were made.
  auto group = getVendor(h, user.Portal, user.VendorNumber);
  if (!group) return core::Fail(group.error());
  // Starts out as a success, so with another vend mode nothing is deleted and the call returns
  // without error.
  core::Result<db::ExecResult> r;
  if (group->VendMode == kVendModeCredit) {
    r = h.Exec(cashier_sql, {user.Portal, user.Login});
  } else if (group->VendMode == kVendModePrePaid) {
    // This row belongs to the whole group, so calling it for one user removes it for the other
    // members too.
    r = h.Exec(group_sql, {user.Portal, kGroupBalanceLogin, user.VendorNumber});
  }
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace

// Deletes whatever balance is left, with no check that it is zero; a caller that cares has to look
// first. Finding no row to delete is no error.
core::Status RemoveVendorBalance(Database& h, const SystemUser& user) {
  return RemoveByVendMode(h, user, kRemoveCashierBalance, kRemoveGroupBalance);
}

core::Status RemoveVendorPayments(Database& h, const SystemUser& user) {
  return RemoveByVendMode(h, user, kRemoveCashierPayments, kRemoveGroupPayments);
}

core::Result<std::vector<SystemUser>> GetVendorsWithOutstandingBal(Database& h, const Vendor& v,
                                                                   bool with_inactive, Lock lock) {
  // With a lock, the rows of inactive users are locked too, since they are filtered out only after
  // loading.
  auto rows = h.Query(WithLock(kOutstandingLogins, lock), {v.Portal, v.Number});
  if (!rows) return core::Fail(core::Wrap(rows.error(), kErrOutstanding));
  auto users = LoadUsers(h, *rows, v.Portal, "failed to parse vendor balance information");
  if (!users) return users;
  std::vector<SystemUser> out;
  for (auto& u : *users) {
    // The active flag belongs to the user and not to the balance row, so it can be tested only
    // once the users are loaded.
    if (u.Active || with_inactive) out.push_back(std::move(u));
  }
  return out;
}

core::Result<currency::Money> GetVendorOutstandingTotal(Database& h, const Vendor& v, Lock lock) {
  // Fetched before the balances, so a portal that cannot be read ends the call before a row lock
  // is taken.
  auto code = PortalCode(h, v.Portal);
  if (!code) return core::Fail(code.error());
  constexpr std::string_view kErr = "failed to get total outstanding balance for user";
  // Inactive users are not left out of this sum, so it can exceed what the list from
  // GetVendorsWithOutstandingBal adds up to without with_inactive.
  auto row = h.QueryRow(WithLock(kOutstandingTotal, lock), {v.Portal, v.Number});
  if (!row) return core::Fail(core::Wrap(row.error(), kErr));
  std::string sum;
  if (auto st = row->Scan(sum); !st) return core::Fail(core::Wrap(st.error(), kErr));
  auto total = currency::ParseDecimal(sum, *code);
  if (!total) return core::Fail(core::Wrap(total.error(), kErr));
  return total;
}

core::Status LockGroupBalances(Database& h, const Vendor& v) {
  // The rows are fetched only for their locks and the result is dropped. A group without balance
  // rows is a success. The statement names an index, which must exist under that name or the query
  // fails.
  auto rows = h.Query(kLockGroupBalances, {v.Portal, v.Number});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to lock vendor balances"));
  return {};
}

core::Status LockVendor(Database& h, std::string_view portal, std::string_view vendor_number) {
  // Unlike the balance rows, the vendors row has to exist: without it there is nothing to lock,
  // and the error keeps the caller from going on unprotected.
  auto row = h.QueryRow(kLockVendor, {portal, vendor_number});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to lock vendor group"));
  return {};
}

core::Result<Vendor> LockVendorGroup(Database& h, std::string_view portal,
                                     std::string_view vendor_number) {
  // Has to come before the read of the group; with the two swapped, another writer could change
  // the vend mode between the read and the lock. If a later step fails, this lock remains until
  // the caller ends the transaction.
  if (auto st = LockVendor(h, portal, vendor_number); !st) return core::Fail(st.error());
  auto group = getVendor(h, portal, vendor_number);
  if (!group) return core::Fail(core::Wrap(group.error(), "failed to lookup vendor group"));
  if (auto st = LockGroupBalances(h, *group); !st) return core::Fail(st.error());
  return group;
}

// The type is part of what identifies a row, so a payment of 50.00 and a return of -50.00 in one
// batch stay two rows instead of cancelling out. Neither the fee nor the last change time is
// passed on.
core::Status AddNewVendorPayment(Database& h, const VendorPayment& p) {
  return RunQuery(h, kAddPayment,
                  {p.Portal, p.Login, p.VendorNumber, p.VendorLogin, Major(p.Amount), p.Comments,
                   p.FromIP, p.Created, p.Batch, p.Type});
}

}  // namespace database
