#include "database/vendors.h"

#include "core/json_writer.h"
#include "database/portals.h"
#include "database/systemusers.h"

namespace database {
namespace {

constexpr std::string_view kGetVendor =
    "SELECT parentvendor, vendorname, contact, vendmode, deposit, vendorlimit, overage, "
    "percentagefee, addtransfee, tax, transfeedesc, comments, lastmod, selfclearbalance, "
    "receiptcomment, vendoraddress1, vendoraddress2, vendoraddress3, vendorcity, vendorstate, "
    "vendorpostal, email, phone, sms1, active, loclat, loclong, `external` "
    "FROM vendors WHERE portal = ? AND vendornumber = ?";
constexpr std::string_view kGroupBalanceRow =
    "SELECT uniq FROM vendorbalance WHERE portal = ? AND login = ? AND vendornumber = ?";
constexpr std::string_view kInsertBalance =
    "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) "
    "VALUES (?, ?, ?, ?, ?)";

constexpr std::string_view kErrFetchVendor = "failed to fetch vendor information";

void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.Key(key).String(*v);
}
void OmitEmpty(core::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  if (v && *v != 0) w.Key(key).Double(*v);
}
void OmitEmpty(core::JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(v);
}

void LogOptional(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.Field(key, *v);
}
void LogOptional(core::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.Field(key, *v);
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
  w.Key("deposit");
  Deposit.WriteJson(w);
  w.Key("limit");
  Limit.WriteJson(w);
  w.Key("overage");
  Overage.WriteJson(w);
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
  core::JsonWriter w;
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
  std::string deposit, limit, overage;
  auto st = row->Scan(
      v.ParentVendor, v.Name, v.Contact, v.VendMode, deposit, limit, overage, v.PercetageFee,
      v.AddTransFee, v.Tax, v.TransFeeDesc, v.Comments, db::OrZero(v.LastMod), v.SelfClearBalance,
      db::OrZero(v.ReceiptComment), v.Address1, v.Address2, v.Address3, v.City, v.State, v.Postal,
      v.Email, v.Phone, v.SMS1, v.Active, db::OrZero(v.LocLat), db::OrZero(v.LocLong), v.External);
  if (!st) return core::Fail(core::Wrap(st.error(), kErrFetchVendor));

  auto p = GetPortal(h, portal);
  if (!p) return core::Fail(p.error());
  const std::string& code = p->Currency.MnyTxt;
  // DECIMAL columns come as exact text, so no rounding through a float.
  struct {
    const std::string* text;
    currency::Money* out;
  } money[] = {{&deposit, &v.Deposit}, {&limit, &v.Limit}, {&overage, &v.Overage}};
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

  std::string_view login;
  if (group->VendMode == kVendModeCredit) {
    login = user.Login;
  } else if (group->VendMode == kVendModePrePaid) {
    auto row = h.QueryRow(kGroupBalanceRow, {user.Portal, kGroupBalanceLogin, user.VendorNumber});
    if (row) return {};  // the group row exists
    if (!row.error().Is(core::ErrorKind::kNoRows)) return core::Fail(row.error());
    login = kGroupBalanceLogin;
  } else {
    return {};
  }
  auto r = h.Exec(kInsertBalance, {user.Portal, login, 0, 0, user.VendorNumber});
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace database
