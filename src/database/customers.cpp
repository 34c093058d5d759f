#include "database/customers.h"

namespace database {
namespace {

#define VANTU_CUSTOMER_COLUMNS                                                                 \
  "c.uniq, c.account, c.contract, c.portal, c.passwd, c.name, c.phone1, c.phone2, c.sms1, "    \
  "c.sms2, c.email1, c.email2, c.seclevel, c.group1, c.group2, c.group3, c.lastlogin, "        \
  "c.fromip, c.created, c.lastmod, c.address1, c.address2, c.city, c.state, c.postalcode, "    \
  "c.smsnotify, c.emailnotify, c.notifydays, c.maid, c.firstname, c.lastname, c.defaultlang, " \
  "c.fcmnotify "
constexpr std::string_view kGetCustomer =
    "SELECT " VANTU_CUSTOMER_COLUMNS
    "FROM customers c WHERE c.portal = ? AND (c.account = ? OR c.contract = ?) LIMIT 1";
// The head of one half of GetCustomersByKeys: the key index and the columns.
constexpr const char* kCustomersByKeysHead = "SELECT ks.i, " VANTU_CUSTOMER_COLUMNS "FROM ";
#undef VANTU_CUSTOMER_COLUMNS
constexpr std::string_view kUpdateCustomer =
    "UPDATE customers SET passwd = ?, name = ?, phone1 = ?, phone2 = ?, sms1 = ?, sms2 = ?, email1 "
    "= ?, "
    "email2 = ?, seclevel = ?, group1 = ?, group2 = ?, group3 = ?, lastlogin = ?, fromip = ?, "
    "created = ?, "
    "lastmod = ?, notifydays = ?, invto = COALESCE(?, invto), emailnotify = ?, smsnotify = ?, "
    "fcmnotify = ? "
    "WHERE account = ? AND portal = ?";
constexpr std::string_view kSetPasswd =
    "UPDATE customers SET passwd = ? WHERE portal = ? AND account = ?";
constexpr std::string_view kSetEmail1 =
    "UPDATE customers SET email1 = ? WHERE portal = ? AND account = ?";
constexpr std::string_view kSetPhoneNotify =
    "UPDATE customers SET fcmnotify = ? WHERE portal = ? AND account = ?";
constexpr std::string_view kGetCustomerByPhone =
    "SELECT uniq, account, contract, portal, passwd, name, phone1, phone2, sms1, sms2, email1, "
    "email2, "
    "seclevel, group1, group2, group3, lastlogin, fromip, created, lastmod "
    "FROM customers WHERE phone1 = ? OR phone2 = ? OR sms1 = ? OR sms2 = ? LIMIT 1";
constexpr std::string_view kCustomerSerial =
    "SELECT serialnumber FROM meters WHERE portal = ? AND account = ? LIMIT 1";
constexpr std::string_view kCustomerLocID =
    "SELECT locid FROM locations WHERE portal = ? AND account = ? LIMIT 1";

constexpr std::string_view kUnassigned = "unassigned";

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

// A single column read by portal and account; "unassigned" when no row.
core::Result<std::string> LinkedValue(Database& h, std::string_view sql, std::string_view portal,
                                      std::string_view account) {
  auto row = h.QueryRow(sql, {portal, account});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) return std::string(kUnassigned);
    return core::Fail(row.error());
  }
  std::string v;
  if (auto st = row->Scan(v); !st) return core::Fail(st.error());
  return v;
}

// The columns of kGetCustomer, in order.
core::Status ScanCustomer(const db::Row& row, Customer& c) {
  return row.Scan(c.Uniq, c.Account, db::OrZero(c.Contract), c.Portal, c.Passwd, c.Name, c.Phone1,
                  c.Phone2, c.Sms1, c.Sms2, c.Email1, c.Email2, c.SecLevel, db::OrZero(c.Group1),
                  db::OrZero(c.Group2), db::OrZero(c.Group3), db::OrZero(c.LastLogin), c.FromIP,
                  db::OrZero(c.Created), db::OrZero(c.LastMod), db::OrZero(c.Address1),
                  db::OrZero(c.Address2), db::OrZero(c.City), db::OrZero(c.State),
                  db::OrZero(c.PostalCode), c.SMSNotify, c.EmailNotify, db::OrZero(c.NotifyDays),
                  db::OrZero(c.MAID), db::OrZero(c.FirstName), db::OrZero(c.LastName),
                  db::OrZero(c.DefaultLang), c.PhoneNotify);
}

}  // namespace

core::Result<Customer> GetCustomer(Database& h, std::string_view portal, std::string_view key) {
  if (key.empty()) return core::Fail(core::ErrorKind::kInvalid, "no user login provided");
  auto row = h.QueryRow(kGetCustomer, {portal, key, key});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::ErrorKind::kNoRows, "invalid account or contract number given " +
                                                      Quoted(key) + " for portal " +
                                                      Quoted(portal));
    }
    return core::Fail(core::Wrap(row.error(), "failed to lookup customer information"));
  }
  Customer c;
  if (auto st = ScanCustomer(*row, c); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to lookup customer information"));
  }
  return c;
}

core::Result<std::vector<std::optional<Customer>>> GetCustomersByKeys(
    Database& h, std::string_view portal, const std::vector<std::string>& keys) {
  std::vector<std::optional<Customer>> out(keys.size());
  if (keys.empty()) return out;
  // One half matches the accounts, the other the contracts; a row found by
  // both is one customer.
  const std::string table = KeyTable(keys.size(), 1);
  std::string sql = kCustomersByKeysHead + table +
                    " JOIN customers c ON c.portal = ? AND c.account = ks.k0 UNION ALL ";
  sql += kCustomersByKeysHead + table + " JOIN customers c ON c.portal = ? AND c.contract = ks.k0";
  db::Params params;
  params.reserve(4 * keys.size() + 2);
  for (int half = 0; half < 2; ++half) {
    for (size_t i = 0; i < keys.size(); ++i) AddKeyRow(params, i, {keys[i]});
    params.emplace_back(portal);
  }
  auto rows = h.Query(sql, params);
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to lookup customer information"));
  std::vector<bool> ambiguous(keys.size(), false);
  for (const auto& row : *rows) {
    uint64_t i = 0;
    Customer c;
    if (auto st = row.Slice(0, 1).Scan(i); !st) return core::Fail(st.error());
    if (i >= keys.size()) continue;
    if (auto st = ScanCustomer(row.Slice(1, row.size() - 1), c); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to lookup customer information"));
    }
    if (out[i] && out[i]->Uniq != c.Uniq) ambiguous[i] = true;
    out[i] = std::move(c);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (ambiguous[i] || keys[i].empty()) out[i].reset();
  }
  return out;
}

core::Status UpdateCustomer(Database& h, const Customer& c) {
  if (c.Account.empty()) return core::Fail(core::ErrorKind::kInvalid, "invalid customer provided");
  auto res = h.Exec(kUpdateCustomer,
                    {c.Passwd,      c.Name,      c.Phone1,      c.Phone2,  c.Sms1,       c.Sms2,
                     c.Email1,      c.Email2,    c.SecLevel,    c.Group1,  c.Group2,     c.Group3,
                     c.LastLogin,   c.FromIP,    c.Created,     c.LastMod, c.NotifyDays, c.InvTo,
                     c.EmailNotify, c.SMSNotify, c.PhoneNotify, c.Account, c.Portal});
  if (!res) return core::Fail(res.error());
  return {};
}

core::Status SetCustomerPasswd(Database& h, std::string_view portal, std::string_view account,
                               std::string_view pin) {
  auto res = h.Exec(kSetPasswd, {pin, portal, account});
  if (!res) return core::Fail(res.error());
  return {};
}

core::Status SetCustomerEmail1(Database& h, std::string_view portal, std::string_view account,
                               std::string_view email) {
  auto res = h.Exec(kSetEmail1, {email, portal, account});
  if (!res) return core::Fail(res.error());
  return {};
}

core::Status SetCustomerPhoneNotify(Database& h, std::string_view portal, std::string_view account,
                                    bool notify) {
  auto res = h.Exec(kSetPhoneNotify, {notify, portal, account});
  if (!res) return core::Fail(res.error());
  return {};
}

core::Result<Customer> GetCustomerByPhone(Database& h, std::string_view number) {
  if (number.empty()) return core::Fail(core::ErrorKind::kInvalid, "no phone number provided");
  auto row = h.QueryRow(kGetCustomerByPhone, {number, number, number, number});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::ErrorKind::kNoRows, "invalid credentials given");
    }
    return core::Fail(core::Wrap(row.error(), "failed to lookup customer account by phone number"));
  }
  Customer c;
  auto st = row->Scan(c.Uniq, c.Account, db::OrZero(c.Contract), c.Portal, c.Passwd, c.Name,
                      c.Phone1, c.Phone2, c.Sms1, c.Sms2, c.Email1, c.Email2, c.SecLevel, c.Group1,
                      c.Group2, c.Group3, db::OrZero(c.LastLogin), c.FromIP, db::OrZero(c.Created),
                      db::OrZero(c.LastMod));
  if (!st)
    return core::Fail(core::Wrap(st.error(), "failed to lookup customer account by phone number"));
  return c;
}

core::Result<CustomerLinks> GetCustomerMeterAndLocID(Database& h, std::string_view portal,
                                                     std::string_view account) {
  auto serial = LinkedValue(h, kCustomerSerial, portal, account);
  if (!serial) return core::Fail(serial.error());
  auto locid = LinkedValue(h, kCustomerLocID, portal, account);
  if (!locid) return core::Fail(locid.error());
  return CustomerLinks{std::move(*serial), std::move(*locid)};
}

void Customer::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("account", Account)
      .Field("contract", Contract)
      .Field("portal", Portal)
      .Field("name", Name)
      .Field("last_name", LastName)
      .Field("first_name", FirstName)
      .Field("phone_1", Phone1)
      .Field("phone_2", Phone2)
      .Field("sms_1", Sms1)
      .Field("sms_2", Sms2)
      .Field("email_1", Email1)
      .Field("email_2", Email2)
      .Field("address_1", Address1)
      .Field("address_2", Address2)
      .Field("city", City)
      .Field("state", State)
      .Field("postal_code", PostalCode)
      .Field("created", Created)
      .Field("last_mod", LastMod)
      .Field("notify_days", NotifyDays)
      .Field("email_notify", EmailNotify)
      .Field("sms_notify", SMSNotify)
      .Field("phone_notify", PhoneNotify);
  if (!MAID.empty()) w.Field("master_account", MAID);
  w.EndObject();
}

std::string Customer::LogObject() const {
  core::JsonWriter w;
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("contract", Contract)
      .Field("maid", MAID)
      .Field("full name", Name)
      .Field("first name", FirstName)
      .Field("last name", LastName)
      .Field("phone1", Phone1)
      .Field("phone2", Phone2)
      .Field("sms1", Sms1)
      .Field("sms2", Sms2)
      .Field("email1", Email1)
      .Field("email2", Email2)
      .Field("address1", Address1)
      .Field("address2", Address2)
      .Field("city", City)
      .Field("state", State)
      .Field("postal code", PostalCode)
      .Field("sec level", SecLevel)
      .Field("group1", Group1)
      .Field("group2", Group2)
      .Field("group3", Group3)
      .Field("last login", LastLogin)
      .Field("from ip", FromIP)
      .Field("created", Created)
      .Field("last mod", LastMod)
      .Field("notify days", NotifyDays)
      .Field("email notify", EmailNotify)
      .Field("sms notify", SMSNotify)
      .Field("phone notify", PhoneNotify)
      .Field("default_lang", DefaultLang)
      .EndObject();
  return w.Take();
}

}  // namespace database
