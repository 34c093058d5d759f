/*
 * Reads and writes the customers table: single lookups by account, contract or phone number,
 * lookups for many keys at once, inserts and updates, and listings of a portal's keys. SQL column
 * lists, scan helpers and parameter lists are matched by position only, so a change to one has to
 * be made in its partners too. Queries run on the handle they are given and open no transaction
 * here; a caller that needs several calls to succeed together must pass a transaction.
 * InsertCustomer is the one path that also links a location and a meter, through createTrinity.
 */
#include "database/customers.h"

#include <algorithm>
#include <chrono>

#include "core/words.h"
#include "database/trinity.h"

namespace database {
namespace {

// ScanCustomer reads these 33 columns in exactly this order. It is a macro so that it can be
// joined to the neighbouring string literals, and its trailing space separates the last column
// from FROM.
#define VANTU_CUSTOMER_COLUMNS                                                                 \
  "c.uniq, c.account, c.contract, c.portal, c.passwd, c.name, c.phone1, c.phone2, c.sms1, "    \
  "c.sms2, c.email1, c.email2, c.seclevel, c.group1, c.group2, c.group3, c.lastlogin, "        \
  "c.fromip, c.created, c.lastmod, c.address1, c.address2, c.city, c.state, c.postalcode, "    \
  "c.smsnotify, c.emailnotify, c.notifydays, c.maid, c.firstname, c.lastname, c.defaultlang, " \
  "c.fcmnotify "
// Without an ORDER BY the server chooses the row when a key is one customer's account and
// another's contract. GetCustomersByKeys returns no customer for such a key.
constexpr std::string_view kGetCustomer =
    "SELECT " VANTU_CUSTOMER_COLUMNS
    "FROM customers c WHERE c.portal = ? AND (c.account = ? OR c.contract = ?) LIMIT 1";
// The head of one half of GetCustomersByKeys: the key index and the columns.
constexpr const char* kCustomersByKeysHead = "SELECT ks.i, " VANTU_CUSTOMER_COLUMNS "FROM ";
// The same lookup for the key, account number and notice settings only.
// The same for the contract and name only.
constexpr const char* kNamesByKeysHead = "SELECT ks.i, c.uniq, c.contract, c.name FROM ";
constexpr const char* kNoticeKeysByKeysHead =
    "SELECT ks.i, c.uniq, c.account, c.portal, c.sms1, c.sms2, c.smsnotify, c.fcmnotify FROM ";
#undef VANTU_CUSTOMER_COLUMNS
// Binding NULL for invto keeps the stored value; the other columns listed are overwritten with
// whatever is bound. Address, first name and last name columns are not touched.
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
// Brackets around the four phone tests are needed, as AND binds tighter than OR: without them a
// match on phone2, sms1 or sms2 would ignore the portal.
constexpr std::string_view kGetCustomerByPhoneInPortal =
    "SELECT uniq, account, contract, portal, passwd, name, phone1, phone2, sms1, sms2, email1, "
    "email2, "
    "seclevel, group1, group2, group3, lastlogin, fromip, created, lastmod "
    "FROM customers WHERE portal = ? AND (phone1 = ? OR phone2 = ? OR sms1 = ? OR sms2 = ?) "
    "LIMIT 1";
constexpr std::string_view kCustomerSerial =
    "SELECT serialnumber FROM meters WHERE portal = ? AND account = ? LIMIT 1";
constexpr std::string_view kCustomerLocID =
    "SELECT locid FROM locations WHERE portal = ? AND account = ? LIMIT 1";

// These 18 columns, the 18 placeholders of kInsertCustomerValues and the order in
// AppendCustomerValues belong together.
constexpr std::string_view kInsertCustomerColumns =
    "INSERT INTO customers (portal, contract, account, passwd, name, lastname, firstname, phone1, "
    "phone2, sms1, sms2, email1, address1, address2, city, state, postalcode, created) VALUES ";
constexpr std::string_view kInsertCustomerValues = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The contract is part of the WHERE clause, so this statement cannot change it: a row stored with
// a different contract is simply not matched.
constexpr std::string_view kUpdateCustomerTx =
    "UPDATE customers SET name = ?, lastname = ?, firstname = ?, phone1 = ?, phone2 = ?, sms1 = ?, "
    "sms2 = ?, email1 = ?, address1 = ?, address2 = ?, city = ?, state = ?, postalcode = ? "
    "WHERE portal = ? AND account = ? AND contract = ?";
// The key checks of an import name both keys' indexes: within a file's own
// transaction the table's statistics still count the rows from before it, so
// the server would read every row for each check of a table the file filled
// (a file's time growing with its square).
#define VANTU_CUSTOMER_KEYS "customers FORCE INDEX (customers_account, customers_contract)"
// There is no portal condition, so a key used in any portal counts.
constexpr std::string_view kCountWithKey =
    "SELECT COUNT(uniq) FROM " VANTU_CUSTOMER_KEYS " WHERE account = ? OR contract = ?";
constexpr std::string_view kFindCustomerKeys =
    "SELECT account, contract FROM customers WHERE portal = ? AND (account = ? OR contract = ?) "
    "LIMIT 1";
constexpr std::string_view kCustomerKeys =
    "SELECT account, contract FROM customers WHERE portal = ?";
// The same rows in the byte order of the account, the last row of an
// account being the one a read in index order meets last.
constexpr std::string_view kCustomerKeysInOrder =
    "SELECT account, contract FROM customers WHERE portal = ? "
    "ORDER BY CAST(IFNULL(account, '') AS BINARY), uniq";
// Each key is bound twice, once for account and once for contract, so a full batch carries 1000
// parameters here and 2000 with kKeysPerAny.
constexpr size_t kKeysPerCount = 500;
constexpr size_t kKeysPerAny = 1000;

// Puts quotes around a value for error messages. Quotes inside the value are not escaped, so the
// result is not fit for SQL text.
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
    // Only a missing row becomes the placeholder value; other failures are passed on, so a
    // database error is not mistaken for an unlinked customer.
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
  // An empty key would match a customer whose contract is stored empty, so it is refused before
  // the query.
  if (key.empty()) return core::Fail(core::ErrorKind::kInvalid, "no user login provided");
  auto row = h.QueryRow(kGetCustomer, {portal, key, key});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      // Keeps the kind kNoRows, which lets callers tell an unknown customer from a failing
      // database.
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

namespace {

// GetCustomersByKeys with the columns of head (after "SELECT ks.i, "), read
// by scan.
core::Result<std::vector<std::optional<Customer>>> CustomersByKeys(
    Database& h, std::string_view portal, const std::vector<std::string>& keys,
    std::string_view head, core::Status (*scan)(const db::Row&, Customer&)) {
  std::vector<std::optional<Customer>> out(keys.size());
  if (keys.empty()) return out;
  // One half matches the accounts, the other the contracts; a row found by
  // both is one customer. In each the keys lead and every key is looked up by
  // its index, whatever the table's statistics say: with few rows counted
  // per portal (many portals, or statistics older than the portal's rows) the
  // server reads the whole portal for every batch instead, a cost that grows
  // with the portal's customers.
  const std::string table = JsonKeyTable(1);
  // UNION ALL may return one customer twice for a key, when account and contract are both equal to
  // it; the loop over the rows merges the two by Uniq.
  std::string sql = std::string(head) + table +
                    " STRAIGHT_JOIN customers c FORCE INDEX (customers_portal_account) ON "
                    "c.portal = ? AND c.account = ks.k0 UNION ALL ";
  sql += std::string(head) + table +
         " STRAIGHT_JOIN customers c FORCE INDEX (customers_portal_contract) ON c.portal = ? AND "
         "c.contract = ks.k0";
  db::Params list;
  list.reserve(2 * keys.size());
  // Each key adds two values, its index and its text, which is why JsonRows is told to cut the
  // list into rows of 2. The index comes back as ks.i and leads each result row to its place in
  // out.
  for (size_t i = 0; i < keys.size(); ++i) AddKeyRow(list, i, {keys[i]});
  const std::string json = JsonRows(list, 2, h.pool().zone());
  list.clear();
  // In each half the key table stands before the join condition, hence the JSON first and the
  // portal second, twice over.
  auto rows = h.Query(sql, {json, portal, json, portal});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to lookup customer information"));
  std::vector<bool> ambiguous(keys.size(), false);
  for (const auto& row : *rows) {
    uint64_t i = 0;
    Customer c;
    if (auto st = row.Slice(0, 1).Scan(i); !st) return core::Fail(st.error());
    if (i >= keys.size()) continue;
    if (auto st = scan(row.Slice(1, row.size() - 1), c); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to lookup customer information"));
    }
    // Say key "100" is the account of uniq 7 and the contract of uniq 9: the second row differs
    // from the first and the key is marked. If both rows are uniq 7, it stays a plain match. The
    // mark is kept apart from out because out[i] is overwritten by each further row.
    if (out[i] && out[i]->Uniq != c.Uniq) ambiguous[i] = true;
    out[i] = std::move(c);
  }
  // Cleared only after all rows are read, since a later row of a marked key would otherwise fill
  // the entry again. Empty keys are cleared too, in line with GetCustomer, which refuses them.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (ambiguous[i] || keys[i].empty()) out[i].reset();
  }
  return out;
}

// Reads the columns of kNamesByKeysHead that follow ks.i. The rest of the Customer keeps its
// default values.
core::Status ScanNames(const db::Row& row, Customer& c) {
  return row.Scan(c.Uniq, db::OrZero(c.Contract), c.Name);
}

// Reads the columns of kNoticeKeysByKeysHead that follow ks.i, in that order.
core::Status ScanNoticeKeys(const db::Row& row, Customer& c) {
  return row.Scan(c.Uniq, c.Account, c.Portal, c.Sms1, c.Sms2, c.SMSNotify, c.PhoneNotify);
}

}  // namespace

// Entry i of the result answers keys[i]. It is empty when the key is empty, matches nobody, or
// matches two different customers, and the result does not tell these cases apart.
core::Result<std::vector<std::optional<Customer>>> GetCustomersByKeys(
    Database& h, std::string_view portal, const std::vector<std::string>& keys) {
  return CustomersByKeys(h, portal, keys, kCustomersByKeysHead, ScanCustomer);
}

// Unlike GetCustomersByKeys, this tells a missing key (matches 0) from one that is not unique
// (matches 2). The contract and name of the first row stay in the entry when a second customer
// turns up, so matches has to be checked before they are used.
core::Result<std::vector<CustomerNames>> GetCustomerNamesByKeys(
    Database& h, std::string_view portal, const std::vector<std::string>& keys) {
  std::vector<CustomerNames> out(keys.size());
  if (keys.empty()) return out;
  // As CustomersByKeys: one half matches the accounts, the other the
  // contracts; a row found by both is one customer.
  const std::string table = JsonKeyTable(1);
  std::string sql = std::string(kNamesByKeysHead) + table +
                    " JOIN customers c ON c.portal = ? AND c.account = ks.k0 UNION ALL ";
  sql += std::string(kNamesByKeysHead) + table +
         " JOIN customers c ON c.portal = ? AND c.contract = ks.k0";
  db::Params list;
  list.reserve(2 * keys.size());
  for (size_t i = 0; i < keys.size(); ++i) AddKeyRow(list, i, {keys[i]});
  const std::string json = JsonRows(list, 2, h.pool().zone());
  list.clear();
  auto rows = h.Query(sql, {json, portal, json, portal});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to lookup customer information"));
  std::vector<int64_t> uniq(keys.size(), 0);
  for (const auto& row : *rows) {
    uint64_t i = 0;
    if (auto st = row.Slice(0, 1).Scan(i); !st) return core::Fail(st.error());
    if (i >= keys.size() || keys[i].empty()) continue;
    Customer c;
    // A row that does not read is for GetCustomer to answer (and fail).
    if (auto st = ScanNames(row.Slice(1, row.size() - 1), c); !st) {
      out[i].matches = 2;
      continue;
    }
    // The same customer found by account and by contract has the same uniq and stays at 1. A
    // different uniq raises the entry to 2, and no later row lowers it.
    if (out[i].matches > 0) {
      if (uniq[i] != c.Uniq) out[i].matches = 2;
      continue;
    }
    out[i] = CustomerNames{1, std::move(c.Contract), std::move(c.Name)};
    uniq[i] = c.Uniq;
  }
  return out;
}

// The customers returned are partial: beyond the key, account, portal, SMS numbers and two notice
// settings, fields hold their defaults. Passing one to UpdateCustomer would write those defaults
// over stored data.
core::Result<std::vector<std::optional<Customer>>> GetCustomerNoticeKeysByKeys(
    Database& h, std::string_view portal, const std::vector<std::string>& keys) {
  return CustomersByKeys(h, portal, keys, kNoticeKeysByKeysHead, ScanNoticeKeys);
}

// Writes the whole set of columns from c, so c should come from a full read such as GetCustomer
// and then be changed. The row is found by account and portal. An update that matches no row is
// still reported as success.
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
  // The SET placeholder comes first in the statement, so the new value is bound ahead of portal
  // and account, unlike the order of the function's arguments. The two setters below follow the
  // same pattern, and all three succeed even when no such customer exists.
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

namespace {

// Shared by both phone lookups. The given sql must select the 20 columns scanned below, in that
// order, and params must fit its placeholders. Addresses and notice settings are not read and keep
// their defaults.
core::Result<Customer> CustomerByPhone(Database& h, std::string_view sql, db::Params params) {
  auto row = h.QueryRow(sql, params);
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      // The message leaves out the number that was asked for, whereas GetCustomer names the key;
      // the kind is kNoRows in both.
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

}  // namespace

core::Result<Customer> GetCustomerByPhone(Database& h, std::string_view number) {
  // An empty number would match any customer with one of the four phone columns left empty, and
  // return a stranger's account.
  if (number.empty()) return core::Fail(core::ErrorKind::kInvalid, "no phone number provided");
  // One number is bound four times, once for each of phone1, phone2, sms1 and sms2.
  return CustomerByPhone(h, kGetCustomerByPhone, {number, number, number, number});
}

core::Result<Customer> GetCustomerByPhoneInPortal(Database& h, std::string_view portal,
                                                  std::string_view number) {
  if (number.empty()) return core::Fail(core::ErrorKind::kInvalid, "no phone number provided");
  return CustomerByPhone(h, kGetCustomerByPhoneInPortal, {portal, number, number, number, number});
}

// The meter and the location are read by separate queries, and each falls back to the unassigned
// value by itself, so a customer with a meter but no location still gets a result. Only a failing
// query makes the call fail.
core::Result<CustomerLinks> GetCustomerMeterAndLocID(Database& h, std::string_view portal,
                                                     std::string_view account) {
  auto serial = LinkedValue(h, kCustomerSerial, portal, account);
  if (!serial) return core::Fail(serial.error());
  auto locid = LinkedValue(h, kCustomerLocID, portal, account);
  if (!locid) return core::Fail(locid.error());
  return CustomerLinks{std::move(*serial), std::move(*locid)};
}

// Leaves out the password, uniq, security level, groups, last login and origin address, which a
// reader of this output therefore never sees. "master_account" appears only when MAID is set.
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

// Carries more than WriteJson, such as uniq, security level and groups, but the password stays out
// of this form as well. Keep it that way when adding fields, since this text is meant for logs.
std::string Customer::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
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

// The last word becomes the last name and the words before it the first name: "Mary Ann Smith"
// gives "Mary Ann" and "Smith". A single word is taken as the last name with an empty first name,
// and a name without words leaves both empty.
NameParts SplitName(std::string_view name) {
  const auto words = core::Words(name);
  NameParts parts;
  if (words.empty()) return parts;
  parts.LastName = words.back();
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (i > 0) parts.FirstName += ' ';
    parts.FirstName.append(words[i]);
  }
  return parts;
}

namespace {

// Appends the 18 values of one row in the order of kInsertCustomerColumns. Note that the contract,
// cell 0 of the row, goes before the account, which is not taken from the row at all.
void AppendCustomerValues(db::Params& params, std::string_view portal, std::string_view account,
                          std::string_view pin, std::string_view last_name,
                          std::string_view first_name, const CustomerRow& row,
                          core::TimePoint now) {
  params.emplace_back(portal);
  params.emplace_back(row.at(0));
  params.emplace_back(account);
  params.emplace_back(pin);
  params.emplace_back(row.at(1));
  params.emplace_back(last_name);
  params.emplace_back(first_name);
  // Cells 2 to 11 fill the ten columns from phone1 to postalcode, so their order in the row must
  // follow the column list.
  for (size_t i = 2; i <= 11; ++i) params.emplace_back(row.at(i));
  params.emplace_back(now);
}

}  // namespace

// Adds the customers row alone, with the name parts the caller has already split; linking a
// location and meter is left to InsertCustomer.
core::Result<int64_t> insertCustomer(Database& h, std::string_view portal, std::string_view account,
                                     std::string_view pin, std::string_view last_name,
                                     std::string_view first_name, const CustomerRow& row) {
  db::Params params;
  params.reserve(18);
  AppendCustomerValues(params, portal, account, pin, last_name, first_name, row,
                       std::chrono::system_clock::now());
  std::string sql(kInsertCustomerColumns);
  sql += kInsertCustomerValues;
  auto res = h.Exec(sql, params);
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to add new customer record"));
  return static_cast<int64_t>(res->rows_affected);
}

// Account i belongs to row i, so both lists need the same length. All rows go into a single
// statement with 18 parameters each, 18000 for 1000 rows, and the caller decides how many to pass
// at once. The rows share one creation time and get an empty password.
core::Result<int64_t> insertCustomers(Database& h, std::string_view portal,
                                      const std::vector<const CustomerRow*>& rows,
                                      const std::vector<std::string>& accounts) {
  if (rows.empty()) return int64_t{0};
  const auto now = std::chrono::system_clock::now();
  std::string sql(kInsertCustomerColumns);
  db::Params params;
  params.reserve(rows.size() * 18);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ',';
    sql += kInsertCustomerValues;
    const NameParts parts = SplitName(rows[i]->at(1));
    AppendCustomerValues(params, portal, accounts.at(i), "", parts.LastName, parts.FirstName,
                         *rows[i], now);
  }
  auto res = h.Exec(sql, params);
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to add new customer record"));
  return static_cast<int64_t>(res->rows_affected);
}

// Changes the caller's row: the location name cell is replaced by what lookupByLocname returns, or
// by the unassigned value, and an empty serial number becomes unassigned too. createTrinity then
// links these cells to the account.
core::Result<InsertedCustomer> InsertCustomer(Database& h, std::string_view portal,
                                              std::string_view account, CustomerRow& row) {
  // A failed lookup links no location.
  row.at(kCustomerRowLocName) =
      lookupByLocname(h, portal, row.at(kCustomerRowLocName)).value_or(std::string(kUnassigned));
  if (row.at(kCustomerRowSerial).empty()) row[kCustomerRowSerial] = kUnassigned;
  const NameParts parts = SplitName(row.at(1));
  auto inserted = insertCustomer(h, portal, account, "", parts.LastName, parts.FirstName, row);
  if (!inserted) return core::Fail(inserted.error());
  // The customer row is already inserted at this point. If linking fails, it goes away again only
  // when h is a transaction that the caller rolls back.
  if (auto st =
          createTrinity(h, portal, account, row[kCustomerRowLocName], row[kCustomerRowSerial]);
      !st) {
    return core::Fail(st.error());
  }
  return InsertedCustomer{*inserted, std::string(account)};
}

// Name parts are derived from c.Name and written back into c, so a LastName or FirstName set by
// the caller is lost. Portal, account and contract only select the row and must hold their stored
// values.
core::Result<int64_t> UpdateCustomerTx(Database& h, Customer& c) {
  NameParts parts = SplitName(c.Name);
  c.LastName = std::move(parts.LastName);
  c.FirstName = std::move(parts.FirstName);
  auto res = h.Exec(kUpdateCustomerTx, {c.Name, c.LastName, c.FirstName, c.Phone1, c.Phone2, c.Sms1,
                                        c.Sms2, c.Email1, c.Address1, c.Address2, c.City, c.State,
                                        c.PostalCode, c.Portal, c.Account, c.Contract});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to update customer record"));
  return static_cast<int64_t>(res->rows_affected);
}

// A customer whose account and contract are both equal to the key counts once, as the two tests
// are joined by OR in one row condition.
core::Result<int64_t> CountCustomersWithKey(Database& h, std::string_view key) {
  auto row = h.QueryRow(kCountWithKey, {key, key});
  if (!row) return core::Fail(row.error());
  int64_t n = 0;
  if (auto st = row->Scan(n); !st) return core::Fail(st.error());
  return n;
}

// Gives the same counts as CountCustomersWithKey, in the order of keys, with one query per 500
// keys: 1200 keys take batches of 500, 500 and 200.
core::Result<std::vector<int64_t>> CountCustomersWithKeys(
    Database& h, const std::vector<std::string_view>& keys) {
  std::vector<int64_t> counts(keys.size(), 0);
  for (size_t from = 0; from < keys.size(); from += kKeysPerCount) {
    const size_t n = std::min(kKeysPerCount, keys.size() - from);
    std::string sql;
    db::Params params;
    params.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) sql += " UNION ALL ";
      sql += "SELECT ";
      // The position is selected along with the count because SQL promises no row order for a
      // UNION ALL. It counts from the start of the batch.
      sql += std::to_string(i);
      sql += ", COUNT(uniq) FROM " VANTU_CUSTOMER_KEYS " WHERE account = ? OR contract = ?";
      params.emplace_back(keys[from + i]);
      params.emplace_back(keys[from + i]);
    }
    auto rows = h.Query(sql, params);
    if (!rows) return core::Fail(rows.error());
    for (const auto& row : *rows) {
      int64_t i = 0, count = 0;
      if (auto st = row.Scan(i, count); !st) return core::Fail(st.error());
      if (i < 0 || static_cast<size_t>(i) >= n) continue;
      // Position 3 in the second batch is stored at 500 + 3, entry 503 of the result.
      counts[from + static_cast<size_t>(i)] = count;
    }
  }
  return counts;
}

// Answers with the first batch that has a match and sends no further ones, so 2500 new keys cost
// three queries and a match among the first 1000 costs one. An empty list gives false without a
// query.
core::Result<bool> AnyCustomerWithKeys(Database& h, const std::vector<std::string_view>& keys) {
  for (size_t from = 0; from < keys.size(); from += kKeysPerAny) {
    const size_t n = std::min(kKeysPerAny, keys.size() - from);
    std::string list = "?";
    for (size_t i = 1; i < n; ++i) list += ",?";
    const std::string sql = "SELECT 1 FROM " VANTU_CUSTOMER_KEYS " WHERE account IN (" + list +
                            ") OR contract IN (" + list + ") LIMIT 1";
    db::Params params;
    params.reserve(n * 2);
    // All keys are bound for the account list first and then all again for the contract list,
    // matching the two IN lists in the text.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < n; ++i) params.emplace_back(keys[from + i]);
    }
    auto rows = h.Query(sql, params);
    if (!rows) return core::Fail(rows.error());
    if (!rows->empty()) return true;
  }
  return false;
}

// No match comes back as the query's own error, without added text, so the caller can test its
// kind. Either key finds the customer, and both are returned.
core::Result<CustomerKeys> FindCustomerKeys(Database& h, std::string_view portal,
                                            std::string_view key) {
  auto row = h.QueryRow(kFindCustomerKeys, {portal, key, key});
  if (!row) return core::Fail(row.error());
  CustomerKeys keys;
  if (auto st = row->Scan(keys.Account, db::OrZero(keys.Contract)); !st) {
    return core::Fail(st.error());
  }
  return keys;
}

// Holds the whole portal in memory, from account to contract. When an account occurs more than
// once, the row read last replaces the earlier ones.
core::Result<std::map<std::string, std::string>> GetCustomerKeys(Database& h,
                                                                 std::string_view portal) {
  auto rows = h.Query(kCustomerKeys, {portal});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get customer keys"));
  std::map<std::string, std::string> keys;
  for (const auto& row : *rows) {
    std::string account, contract;
    if (auto st = row.Scan(db::OrZero(account), db::OrZero(contract)); !st) {
      return core::Fail(
          core::Error(st.error().kind(), "failed to get customer keys " + st.error().message()));
    }
    keys[std::move(account)] = std::move(contract);
  }
  return keys;
}

// Passes the pairs to each one at a time in the byte order of the account, the order in which a
// std::map of strings sorts too: "B" comes before "a". Rows of one account follow each other by
// rising uniq, so a caller keeping the last one ends with the highest uniq.
core::Status ForEachCustomerKey(Database& h, std::string_view portal, const KeyPairFn& each) {
  return ForEachKeyPair(
      h, kCustomerKeysInOrder, {portal}, "failed to get customer keys",
      [](const core::Error& e) {
        return core::Error(e.kind(), "failed to get customer keys " + e.message());
      },
      each);
}

#undef VANTU_CUSTOMER_KEYS

}  // namespace database
