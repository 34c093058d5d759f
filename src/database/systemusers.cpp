/*
 * Loads, searches and changes rows of systemusers, and compares the secrets that authenticate a
 * user. Both ways of loading share one column list: ScanUser fills the record by position, then
 * SetLimits turns the limit texts into money, which needs the currency of the user's portal.
 * GetSystemUser reads that portal with a second query, while SearchUser gets it from a join and
 * picks the row by comparing secrets in code, not in SQL. The login "system" gets a built-in
 * record in both. The functions that write take portal and login as the key of the row.
 */
#include "database/systemusers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "core/json_writer.h"
#include "database/portals.h"
#include "validation/email.h"
#include "validation/phone.h"

namespace database {
namespace {

// The order is a contract: ScanUser reads these columns by position, and SearchUser takes portal,
// passwd and token from places 0, 2 and 3. A column added here must also be added to ScanUser and
// to kUserColumns. The argument has to be a string literal, since it is joined to the names at
// compile time.
#define VANTU_USER_COLUMNS(u)                                                                      \
  u "portal, " u "login, " u "passwd, " u "token, " u "name, " u "systemrole, " u "seclevel, " u   \
    "active, " u "lastlogin, " u "created, " u "lastmod, " u "editdata, " u "group1, " u           \
    "group2, " u "group3, " u "vendor, " u "vendornumber, " u "vendorlimit, " u "speciallimit, " u \
    "fromip, " u "phone1, " u "phone2, " u "sms1, " u "sms2, " u "email, " u "blockedaccounts"
constexpr std::string_view kGetUser =
    "SELECT " VANTU_USER_COLUMNS("") " FROM systemusers WHERE login = ? AND portal = ?";
// The credential search: every active row of the login with everything the
// caller's record needs, its portal's row included (for the currency of the
// limits and the portal's validity), in one statement.
constexpr std::string_view kSearchUserHead = "SELECT " VANTU_USER_COLUMNS("u.") ", p.uniq, ";
// The LEFT JOIN keeps a user whose portal has no row, so that SearchUser can report the missing
// portal instead of an unknown user. The login is not tied to a portal here, so several rows may
// come back.
constexpr std::string_view kSearchUserTail =
    " FROM systemusers u LEFT JOIN portals p ON p.portal = u.portal "
    "WHERE u.login = ? AND u.active = 1";
#undef VANTU_USER_COLUMNS
// Must equal the number of columns in the macro above. In the search's rows, places 0 to 25 are
// the user, 26 is p.uniq and the portal's columns start at 27.
constexpr size_t kUserColumns = 26;
constexpr std::string_view kCountValidUser =
    "SELECT COUNT(*) FROM systemusers WHERE login = ? AND portal = ? AND active = 1";
// The placeholders are filled by position from the list in CreateUser, so both must change
// together.
constexpr std::string_view kCreateUser =
    "INSERT INTO systemusers (portal, login, name, passwd, phone1, phone2, sms1, sms2, email, "
    "systemrole, "
    "active, vendor, vendornumber, vendorlimit, speciallimit, seclevel, blockedaccounts, "
    "stationidlist, "
    "created, editdata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateUser =
    "UPDATE systemusers SET name = ?, phone1 = ?, phone2 = ?, sms1 = ?, sms2 = ?, email = ?, "
    "active = ?, "
    "vendorlimit = ?, speciallimit = ?, systemrole = ? WHERE portal = ? AND login = ?";
constexpr std::string_view kUpdatePasswd =
    "UPDATE systemusers SET passwd = ? WHERE portal = ? AND login = ?";
constexpr std::string_view kSetToken =
    "UPDATE systemusers SET token = ? WHERE portal = ? AND login = ?";
constexpr std::string_view kGetToken =
    "SELECT token FROM systemusers WHERE portal = ? AND login = ?";

// GetSystemUser answers this login without a row, but SearchUser still wants an active row with a
// matching secret.
constexpr std::string_view kSystemLogin = "system";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view s) {
  Digest d{};
  // The digest's implementation is looked up once and its context kept per
  // thread: every authenticated request compares secrets, and a look-up and
  // a fresh context each time cost more than the hashing of a short text.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // One context per thread needs no lock; it is freed when the thread ends.
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx t;
  unsigned int n = 0;
  // Each initialisation resets the kept context, so neither an earlier text nor a failed attempt
  // leaks into this digest.
  if (md == nullptr || t.ctx == nullptr || EVP_DigestInit_ex2(t.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(t.ctx, s.data(), s.size()) != 1 ||
      EVP_DigestFinal_ex(t.ctx, d.data(), &n) != 1) {
    // The one-shot call takes over when the fetch, the context or a step failed. Without it the
    // digest could stay all zero, and two different texts would then compare as equal.
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  }
  return d;
}

// An absent limit is stored as 0, never as NULL.
db::Decimal LimitDecimal(const std::optional<currency::Money>& limit) {
  return db::Decimal{limit ? limit->DecimalText() : std::string("0")};
}

// The key is written even without a limit, with null as its value, so readers can count on it
// being there.
void WriteLimit(core::JsonWriter& w, std::string_view key,
                const std::optional<currency::Money>& limit) {
  w.Key(key);
  if (limit) {
    limit->WriteJson(w);
  } else {
    w.Null();
  }
}

}  // namespace

// Each byte gives two characters, high half first: 0xa5 becomes "a5", and 20 bytes make 40
// characters. The same password always gives the same text, which lets SearchUser compute it once
// and compare it with every row.
std::string SystemUser::EncryptPass(std::string_view password) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// Judges by form alone, length first. SearchUser uses the answer to choose whether a row is
// compared with the password's digest or with the password itself.
bool IsPasswordDigest(std::string_view stored) {
  if (stored.size() != 2 * SHA_DIGEST_LENGTH) return false;
  for (char c : stored) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Hashes both sides on each call and keeps nothing; StoredSecretEqual is the variant for a stored
// value that is compared repeatedly. CRYPTO_memcmp needs equal lengths, which the digests provide.
bool SecretEqual(std::string_view a, std::string_view b) {
  // Comparing fixed-size digests keeps the time independent of where the
  // texts differ and of their lengths.
  Digest da = Sha256(a), dbb = Sha256(b);
  return CRYPTO_memcmp(da.data(), dbb.data(), da.size()) == 0;
}

namespace {

// SecretEqual with the stored side first: the digest of the stored value
// that this thread compared last is kept, so a caller who comes again (the
// usual case) costs one digest, not two. Whether the kept one serves depends
// on the stored value alone, never on the text given.
bool StoredSecretEqual(std::string_view stored, std::string_view given) {
  // One entry per thread, so no lock is needed. The flag tells a fresh entry from a kept empty
  // text; without it an empty stored value would be paired with the all-zero starting digest.
  struct Kept {
    std::string stored;
    Digest digest{};
    bool set = false;
  };
  thread_local Kept kept;
  // Compared in constant time as well: both sides are stored secrets.
  const bool same = kept.set && kept.stored.size() == stored.size() &&
                    CRYPTO_memcmp(kept.stored.data(), stored.data(), stored.size()) == 0;
  // A changed password or token differs from the kept text and is hashed anew, so the entry cannot
  // go stale. Comparing another user's value, or the same user's token after the password,
  // replaces it.
  if (!same) {
    kept.stored.assign(stored);
    kept.digest = Sha256(stored);
    kept.set = true;
  }
  const Digest dg = Sha256(given);
  return CRYPTO_memcmp(kept.digest.data(), dg.data(), dg.size()) == 0;
}

}  // namespace

// Fields without a column are written as well, with whatever the record holds; for a user loaded
// from the table that is their default.
void SystemUser::WriteJson(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("portal", Portal).Field("login", Login).Field("name", Name);
  w.Field("phone_1", Phone1).Field("phone_2", Phone2).Field("sms_1", Sms1).Field("sms_2", Sms2);
  w.Field("vend_phone_cid", VendPhoneCID).Field("email", Email).Field("location", Location);
  w.Field("system_role", SystemRole).Field("sec_level", SecLevel).Field("active", Active);
  w.Field("edit_data", EditData)
      .Field("group_1", Group1)
      .Field("group_2", Group2)
      .Field("group_3", Group3);
  w.Field("time_out", TimeOut).Field("vendor", Vendor).Field("vendor_number", VendorNumber);
  WriteLimit(w, "vendor_limit", VendorLimit);
  WriteLimit(w, "special_limit", SpecialLimit);
  w.Field("blocked_accounts", BlockedAccounts).Field("station_id_list", StationIDList);
  w.Field("stale_days", StaleDays).Field("notes", Notes);
  w.Field("last_login", LastLogin)
      .Field("from_ip", FromIP)
      .Field("created", Created)
      .Field("last_mod", LastMod);
  w.EndObject();
}

// Keys are spelled with spaces where WriteJson has underscores, so the two forms are not
// interchangeable.
std::string SystemUser::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  w.Field("portal", Portal)
      .Field("login", Login)
      .Field("name", Name)
      .Field("system role", SystemRole);
  w.Field("sec level", SecLevel).Field("active", Active).Field("edit data", EditData);
  w.Field("group 1", Group1).Field("group 2", Group2).Field("group 3", Group3);
  w.Field("vendor", Vendor).Field("vendor number", VendorNumber);
  w.Field("last login", LastLogin).Field("from IP", FromIP);
  WriteLimit(w, "vendor limit", VendorLimit);
  WriteLimit(w, "special limit", SpecialLimit);
  w.EndObject();
  return w.Take();
}

// Stops at the first number that fails. Numbers before it have already been replaced by their
// digits, so after an error the record may be partly changed. Portal must be set beforehand, since
// it is handed to the check of each number.
core::Status SystemUser::ValidatePhone(const core::Context& ctx) {
  struct Number {
    std::string* value;
    std::string_view context;
  };
  const Number numbers[] = {{&Phone1, "failed to validate phone number"},
                            {&Phone2, "failed to validate phone number"},
                            {&Sms1, "failed to validate sms number"},
                            {&Sms2, "failed to validate sms number"}};
  for (const auto& n : numbers) {
    if (n.value->empty()) continue;
    auto digits = validation::ValidatePhoneNum(ctx, Portal, *n.value);
    if (!digits) return core::Fail(core::Wrap(digits.error(), n.context));
    *n.value = std::move(*digits);
  }
  return {};
}

core::Status SystemUser::ValidateEmail() const {
  if (Email.empty() || validation::ValidateEmail(Email)) return {};
  return core::Fail(core::ErrorKind::kInvalid, "\"" + Email + "\" is not a valid email address");
}

namespace {

// The record of the built-in "system" login.
SystemUser SystemLoginUser(std::string_view portal) {
  // Everything not set here keeps its default: Active is false, PortalUniq is 0 and both limits
  // are absent, which WriteJson shows as null.
  SystemUser u;
  u.Portal = std::string(portal);
  u.Login = std::string(kSystemLogin);
  u.SecLevel = 99;
  return u;
}

// A systemusers row (the columns of kGetUser); the limits stay as text.
core::Status ScanUser(const db::Row& row, SystemUser& u, std::optional<std::string>& vendor_limit,
                      std::optional<std::string>& special_limit) {
  // The targets must stand in the order of the column macro. The limits are left as optional text
  // because their currency is not known until the portal has been read.
  return row.Scan(u.Portal, u.Login, u.Passwd, u.Token, u.Name, u.SystemRole, u.SecLevel, u.Active,
                  db::OrZero(u.LastLogin), db::OrZero(u.Created), db::OrZero(u.LastMod), u.EditData,
                  db::OrZero(u.Group1), db::OrZero(u.Group2), db::OrZero(u.Group3), u.Vendor,
                  u.VendorNumber, vendor_limit, special_limit, u.FromIP, db::OrZero(u.Phone1),
                  db::OrZero(u.Phone2), db::OrZero(u.Sms1), db::OrZero(u.Sms2), db::OrZero(u.Email),
                  db::OrZero(u.BlockedAccounts));
}

// The limits as money in the currency of the user's portal.
core::Status SetLimits(SystemUser& u, const Portal& p,
                       const std::optional<std::string>& vendor_limit,
                       const std::optional<std::string>& special_limit) {
  // A portal without a currency text gets its limits in USD.
  const std::string code = p.Currency.MnyTxt.empty() ? std::string("USD") : p.Currency.MnyTxt;
  auto limit = [&](const std::optional<std::string>& text) -> core::Result<currency::Money> {
    // NULL becomes a zero amount, not an absent limit, so a user loaded from the table has both
    // limits set.
    if (!text) return currency::Money(0, code);
    return currency::ParseDecimal(*text, code);
  };
  // Both texts are parsed before either is stored, so an error leaves the record's limits
  // untouched.
  auto vl = limit(vendor_limit);
  if (!vl) return core::Fail(core::Wrap(vl.error(), "failed to get user information"));
  auto sl = limit(special_limit);
  if (!sl) return core::Fail(core::Wrap(sl.error(), "failed to get user information"));
  u.VendorLimit = std::move(*vl);
  u.SpecialLimit = std::move(*sl);
  return {};
}

// Put together on first use and then shared, because the portal's columns come from a function and
// not from a constant. The order is the user's columns, p.uniq, the portal's columns, as
// SearchUser slices them.
const std::string& SearchUserSql() {
  static const std::string text = std::string(kSearchUserHead) +
                                  std::string(JoinedPortalColumns()) + std::string(kSearchUserTail);
  return text;
}

}  // namespace

// Does not look at the active flag, so inactive users are loaded too, and leaves PortalUniq at 0.
// Unlike SearchUser it checks no secret.
core::Result<SystemUser> GetSystemUser(Database& h, std::string_view portal,
                                       std::string_view login) {
  if (login.empty()) return core::Fail(core::ErrorKind::kInvalid, std::string(kErrNoLogin));
  if (login == kSystemLogin) return SystemLoginUser(portal);
  // Login comes before portal here, as in kCountValidUser; the token and update statements take
  // portal first. Both are texts, so a swap would compile and simply find no row.
  auto row = h.QueryRow(kGetUser, {login, portal});
  if (!row) {
    // Only a missing row gets the credentials text. Other failures keep their own error, so a
    // database fault is not mistaken for an unknown user.
    if (row.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::ErrorKind::kNoRows, std::string(kErrInvalidCredentials));
    }
    return core::Fail(core::Wrap(row.error(), "failed to get user information"));
  }
  SystemUser u;
  std::optional<std::string> vendor_limit, special_limit;
  auto st = ScanUser(*row, u, vendor_limit, special_limit);
  if (!st) return core::Fail(core::Wrap(st.error(), "failed to get user information"));

  // The portal is read only for the currency of the limits, yet its failure fails the whole load.
  auto p = GetPortal(h, u.Portal);
  if (!p) return core::Fail(p.error());
  if (auto set = SetLimits(u, *p, vendor_limit, special_limit); !set)
    return core::Fail(set.error());
  return u;
}

// Reads all active rows of the login, compares each row's secrets and builds the record from the
// first that matches. The query sets no order, so if the same secret fits rows in two portals,
// which one wins is up to the database.
core::Result<SystemUser> SearchUser(Database& h, std::string_view login, std::string_view password,
                                    std::string_view token) {
  const bool by_password = !password.empty();
  const bool by_token = !token.empty();
  // An empty login, or no secret at all, is turned away before the database is asked, with the
  // same error as a failed search.
  if (login.empty() || (!by_password && !by_token)) {
    return core::Fail(core::ErrorKind::kNoRows, std::string(kErrNoSuchUser));
  }
  auto rows = h.Query(SearchUserSql(), {login});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to lookup user"));

  // Computed once, before the loop, since it does not depend on the row.
  const std::string digest = by_password ? SystemUser::EncryptPass(password) : std::string();
  for (const db::Row& full : *rows) {
    // All reads below go by position, so a column list that no longer fits kUserColumns ends here
    // instead of putting values into the wrong fields.
    if (full.size() != kUserColumns + 1 + PortalColumnCount()) {
      return core::Fail(core::Error("failed to lookup user: unexpected columns"));
    }
    const db::Row row = full.Slice(0, kUserColumns);
    // Only the two secrets are read before the comparison; the rest of a row is scanned once it
    // has matched.
    std::string stored_pass, stored_token;
    // Columns 2 and 3 (passwd, token) as the search reads them.
    if (auto st = row.ScanOne(2, stored_pass); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to lookup user"));
    }
    if (auto st = row.ScanOne(3, stored_token); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to lookup user"));
    }
    bool match = false;
    // An empty stored password is skipped, so a row without one can be matched by its token only.
    if (by_password && !stored_pass.empty()) {
      // A row that holds a digest is matched by the digest of the password
      // only; the plain comparison serves rows stored undigested.
      match = IsPasswordDigest(stored_pass) ? StoredSecretEqual(stored_pass, digest)
                                            : StoredSecretEqual(stored_pass, password);
    }
    // Either secret is enough when both are given.
    if (by_token && !stored_token.empty()) match = match || StoredSecretEqual(stored_token, token);
    if (!match) continue;

    std::string portal;
    if (auto st = row.ScanOne(0, portal); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to lookup user"));
    }
    // The portal comes from the matched row, the rest from the built-in record. This returns
    // before the portal's own row is looked at, so a missing one is no error for this login.
    if (login == kSystemLogin) return SystemLoginUser(portal);
    SystemUser u;
    std::optional<std::string> vendor_limit, special_limit;
    if (auto st = ScanUser(row, u, vendor_limit, special_limit); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to get user information"));
    }
    // The portal's row came with the user's (all NULL when there is none).
    std::optional<int64_t> uniq;
    if (auto st = full.ScanOne(kUserColumns, uniq); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to lookup user"));
    }
    // A portal's key is NULL only when the join found no portal. The credentials were right in
    // that case, so the error names the portal and not the user.
    if (!uniq) return core::Fail(core::Wrap(core::NoRows(), "failed to parse portal information"));
    auto p = ScanPortal(full.Slice(kUserColumns + 1, PortalColumnCount()));
    if (!p) return core::Fail(p.error());
    if (auto set = SetLimits(u, *p, vendor_limit, special_limit); !set)
      return core::Fail(set.error());
    u.PortalUniq = *uniq;
    return u;
  }
  // An unknown login, an inactive user and a wrong secret all end here, so the caller cannot tell
  // them apart.
  return core::Fail(core::ErrorKind::kNoRows, std::string(kErrNoSuchUser));
}

// COUNT gives a row even when nothing matches, so an unknown user is 0 and not an error. "system"
// has no special case here and counts only if it has an active row.
core::Result<int64_t> CheckValidSystemUser(Database& h, std::string_view portal,
                                           std::string_view login) {
  auto row = h.QueryRow(kCountValidUser, {login, portal});
  if (!row) return core::Fail(core::Wrap(row.error(), "failed to lookup system user information"));
  int64_t count = 0;
  if (auto st = row->Scan(count); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to lookup system user information"));
  }
  return count;
}

// Passwd goes in unhashed, so the caller must have run EncryptPass on it; UpdateUserPasswd does
// that itself. The API token and the groups are not among the columns.
core::Status CreateUser(Database& h, const SystemUser& u) {
  auto r = h.Exec(kCreateUser, {u.Portal,
                                u.Login,
                                u.Name,
                                u.Passwd,
                                u.Phone1,
                                u.Phone2,
                                u.Sms1,
                                u.Sms2,
                                u.Email,
                                u.SystemRole,
                                u.Active,
                                u.Vendor,
                                u.VendorNumber,
                                LimitDecimal(u.VendorLimit),
                                LimitDecimal(u.SpecialLimit),
                                u.SecLevel,
                                u.BlockedAccounts,
                                u.StationIDList,
                                u.Created,
                                u.EditData});
  if (!r) return core::Fail(r.error());
  return {};
}

// Overwrites all listed columns, so the record should be loaded first: an empty field empties its
// column and an absent limit becomes 0. Password, token, security level and the vendor flag and
// number stay as they are.
core::Status UpdateUser(Database& h, const SystemUser& u) {
  auto r = h.Exec(kUpdateUser, {u.Name, u.Phone1, u.Phone2, u.Sms1, u.Sms2, u.Email, u.Active,
                                LimitDecimal(u.VendorLimit), LimitDecimal(u.SpecialLimit),
                                u.SystemRole, u.Portal, u.Login});
  if (!r) return core::Fail(r.error());
  return {};
}

// Expects the password as typed; a digest passed in would be hashed a second time and no longer
// match. Of the record only Portal and Login are used.
core::Status UpdateUserPasswd(Database& h, const SystemUser& u, std::string_view password) {
  auto r = h.Exec(kUpdatePasswd, {SystemUser::EncryptPass(password), u.Portal, u.Login});
  if (!r) return core::Fail(r.error());
  return {};
}

// The token is stored as given, because SearchUser compares it directly with what the caller
// presents. It replaces the previous one, which stops working, and an empty text leaves the user
// without a usable token.
core::Status SetAPIToken(Database& h, std::string_view portal, std::string_view login,
                         std::string_view token) {
  return RunQuery(h, kSetToken, {token, portal, login});
}

// The active flag is not checked, so the token of an inactive user is returned as well, although
// SearchUser would not find that user.
core::Result<std::string> GetAPIToken(Database& h, std::string_view portal,
                                      std::string_view login) {
  auto row = h.QueryRow(kGetToken, {portal, login});
  if (!row) return core::Fail(row.error());
  std::string token;
  if (auto st = row->Scan(token); !st) return core::Fail(st.error());
  return token;
}

}  // namespace database
