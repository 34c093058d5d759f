/*
 * Creates system users, reads and updates their profiles, sets their passwords and API tokens, and
 * records those changes as life notes that carry the caller's login. CreateUser is the longest
 * path: user row, note, token and vendor balance are written in one transaction, and
 * UpdateUserPerms grants the first two permissions in a second one after the commit. The profile
 * and password updates load the stored user and prepare the note first, then write both in a
 * transaction and leave the wording of its failure to updateFailed.
 */
#include "systemusers/systemusers.h"

#include <memory>
#include <utility>
#include <vector>

#include "access/access.h"
#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "core/uuid.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "database/vendors.h"
#include "db/db.h"
#include "life/life.h"
#include "systemusers/perms.h"
#include "systemusers/user.h"

namespace systemusers {
namespace {

constexpr std::string_view kUserExists = "a system user with that login already exists";

struct RoleRow {
  std::string_view role;
  RoleDefaults defaults;
};

// Each row gives a role's starting SecLevel and EditData: a new "CSR2" user gets 65 and true, a
// new "Banker" 60 and false.
constexpr RoleRow kRoles[] = {
    {"CSR", {60, true}},       {"CSR2", {65, true}},        {"CSR3", {65, true}},
    {"VENDOR", {60, false}},   {"VENDORADM", {65, false}},  {"Engineer", {60, false}},
    {"Banker", {60, false}},   {"Accounting", {70, false}}, {"ComMGR", {70, true}},
    {"SysAdmin", {70, false}},
};

// The stored user of a portal and login. The login of the built-in identity
// names no stored user, so it is not found here either.
core::Result<database::SystemUser> loadUser(db::Database& h, std::string_view portal,
                                            std::string_view login) {
  if (access_rules::IsSystemLogin(login)) {
    // Some callers pass on just the kind of this error and others wrap its text, so both are set
    // here.
    return core::Fail(core::ErrorKind::kNoRows, std::string(database::kErrInvalidCredentials));
  }
  return database::GetSystemUser(h, portal, login);
}

// Logs a failed rollback after a failed step of a transaction.
void logRollback(const clog::Logger& log, const database::TxFailure& f) {
  // The rollback result is looked at for a failed work step alone; after a failed begin or commit
  // this logs nothing.
  if (f.step == database::TxStep::kWork && !f.rollback) {
    log.Error("failed to roll back the DB transaction", {clog::Err(f.rollback.error())});
  }
}

// The answer of a failed update transaction: each step's failure logged as
// the update always has, wrapped in failed.
core::Status updateFailed(const clog::Logger& log, const database::TxFailure& f,
                          std::string_view failed) {
  switch (f.step) {
    case database::TxStep::kBegin:
      log.Error("failed to start DB transaction", {clog::Err(f.error)});
      break;
    // The callback has logged its own error by then, so what remains to report is a rollback that
    // failed too.
    case database::TxStep::kWork:
      logRollback(log, f);
      break;
    case database::TxStep::kCommit:
      log.Error("failed to commit DB transaction", {clog::Err(f.error)});
      break;
  }
  return core::Fail(core::Wrap(f.error, failed));
}

// A missing limit becomes empty text, which leaves that side of the arrow blank in the note of a
// change.
std::string limitText(const std::optional<currency::Money>& m) {
  return m ? m->Display() : std::string();
}

// Two missing limits are equal, and a missing one differs from a set one, even a limit of zero.
// The currency counts too: the same amount in another currency is a change.
bool sameLimit(const std::optional<currency::Money>& a, const std::optional<currency::Money>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->Amount() == b->Amount() && a->Currency() == b->Currency();
}

// Builds the new user's record from `info` and inserts it on `h`.
core::Result<database::SystemUser> createSystemUser(const core::Context& ctx, db::Database& h,
                                                    const UserInfo& info) {
  database::SystemUser u;
  // A new user starts with the configured initial password, encrypted before it is stored;
  // info.Passwd plays no part in creation.
  u.Passwd = database::SystemUser::EncryptPass(config::FromContext(ctx).UserInitialPassword);
  u.Active = true;
  u.StationIDList = "*";
  u.Portal = info.Portal;
  u.Login = info.Login;
  u.Name = info.Name;
  u.Phone1 = info.Phone1;
  u.Phone2 = info.Phone2;
  u.Sms1 = info.Sms1;
  u.Sms2 = info.Sms2;
  u.Email = info.Email;
  u.SystemRole = info.SystemRole;
  u.Vendor = info.ExtVendor;
  u.VendorNumber = info.VendorNumber;
  u.VendorLimit = info.VendorLimit;
  u.SpecialLimit = info.SpecialLimit;
  u.BlockedAccounts = info.BlockedAccounts;
  u.Created = ctx.Now();
  // Level and edit flag follow from the role, whatever level the request names: "CSR3" gives 65
  // and true even if info.SecLevel is 10. CreateUser copies the level back into its answer.
  const RoleDefaults role = LookupRole(u.SystemRole);
  u.SecLevel = role.SecLevel;
  u.EditData = role.EditData;

  clog::From(ctx).LogLazy(clog::Level::kDebug, "new user to create", [&u] {
    return std::vector<clog::Field>{clog::Raw("new_user", u.LogObject())};
  });
  if (auto st = database::CreateUser(h, u); !st) {
    // Another writer stored the login after the check found none: the
    // portal's login key tells, and the answer is the check's.
    if (db::IsDuplicateKey(st.error())) {
      return core::Fail(core::ErrorKind::kConflict, std::string(kUserExists));
    }
    return core::Fail(core::Wrap(st.error(), "failed to create user"));
  }
  return u;
}

}  // namespace

// The match is exact and case-sensitive. A role outside the table, such as "csr" or an empty one,
// is no error and gets the default RoleDefaults.
RoleDefaults LookupRole(std::string_view role) {
  for (const auto& r : kRoles) {
    if (r.role == role) return r.defaults;
  }
  return {};
}

// Apart from portal and login, a field without a value is left out, so a reader has to take a
// missing "active" as false and a missing "sec_level" as 0. Passwd is not written.
void UserInfo::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("portal", Portal).Field("login", Login);
  OmitEmpty(w, "name", Name);
  OmitEmpty(w, "phone_1", Phone1);
  OmitEmpty(w, "phone_2", Phone2);
  OmitEmpty(w, "sms_1", Sms1);
  OmitEmpty(w, "sms_2", Sms2);
  OmitEmpty(w, "email", Email);
  OmitEmpty(w, "system_role", SystemRole);
  if (SecLevel != 0) w.Field("sec_level", SecLevel);
  if (Active) w.Field("active", true);
  if (ExtVendor) w.Field("external_vendor", true);
  OmitEmpty(w, "vendor_number", VendorNumber);
  OmitEmpty(w, "vendor_name", VendorName);
  if (VendorLimit) {
    w.Key("vending_limit");
    VendorLimit->WriteJson(w);
  }
  if (SpecialLimit) {
    w.Key("special_limit");
    SpecialLimit->WriteJson(w);
  }
  OmitEmpty(w, "blocked_accounts", BlockedAccounts);
  w.EndObject();
}

// Unlike WriteJson this writes empty fields too, except the limits. Passwd is left out and must
// stay out, because UpdateUserPasswd logs its whole request, new password included, through this
// method.
std::string UserInfo::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("portal", Portal).Field("login", Login).Field("name", Name);
  w.Field("phone_1", Phone1).Field("phone_2", Phone2).Field("sms_1", Sms1).Field("sms_2", Sms2);
  w.Field("email", Email).Field("role", SystemRole).Field("sec_level", SecLevel);
  w.Field("active", Active).Field("external_vendor", ExtVendor);
  w.Field("vendor_number", VendorNumber).Field("vendor_name", VendorName);
  if (VendorLimit) w.Field("vending_limit", VendorLimit->Display());
  if (SpecialLimit) w.Field("special_limit", SpecialLimit->Display());
  w.Field("blocked_accounts", BlockedAccounts);
  w.EndObject();
  return w.Take();
}

// The token is written in full, so this object is meant for the answer and not for a log line.
void Data::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("portal", Portal).Field("user", User).Field("token", Token).EndObject();
}

// The handle may be a pool or an open transaction. CreateUser passes its transaction, so the token
// is kept or undone together with the new user.
core::Result<Data> GenerateToken(const core::Context& ctx, db::Database& h, std::string_view portal,
                                 std::string_view login) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("User token to generate",
              {clog::StrCut("portal", portal), clog::StrCut("user", login)});
  }

  Data data{std::string(portal), std::string(login), core::NewUUID()};
  if (auto st = database::SetAPIToken(h, portal, login, data.Token); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to generate oauth token for user"));
  }

  // The token is stored at this point, so trouble with the note is logged and the caller still
  // receives the token.
  auto note = life::NewNote(portal, login, "", "", "update");
  if (!note) {
    log.Error("failed to create new life note", {clog::Err(note.error())});
  } else {
    // NewNote was given the user the note is about; Login names the one who acted.
    note->Login = Get(ctx).Login;
    note->Description = "New API token generated for user " + std::string(login);
    (void)life::RecordLifeNote(ctx, h, *note);  // best effort; logged there
  }
  return data;
}

core::Result<std::string> GetToken(const core::Context& ctx, db::Database& h,
                                   std::string_view portal, std::string_view login) {
  const auto& log = clog::From(ctx);
  log.Info("fetching API token for user",
           {clog::StrCut("portal", portal), clog::StrCut("login", login)});
  auto token = database::GetAPIToken(h, portal, login);
  if (!token) {
    log.Error("failed to fetch API token for user", {clog::Err(token.error())});
    // The error's kind is kept but its text replaced, so the database's wording is found in the
    // log alone.
    return core::Fail(token.error().kind(), "failed to get API token for user");
  }
  return token;
}

core::Result<UserInfo> GetUserInfo(const core::Context& ctx, db::Database& h,
                                   std::string_view portal, std::string_view login) {
  const auto& log = clog::From(ctx);
  log.Info("fetching user info", {clog::StrCut("portal", portal), clog::StrCut("user", login)});

  auto user = loadUser(h, portal, login);
  if (!user) {
    log.Error("failed to fetch information for user", {clog::Err(user.error())});
    return core::Fail(core::Wrap(user.error(), "failed to get user information"));
  }
  // Copied field by field and without Passwd, so the stored password does not leave with the
  // answer.
  UserInfo info;
  info.Portal = user->Portal;
  info.Login = user->Login;
  info.Name = user->Name;
  info.Phone1 = user->Phone1;
  info.Phone2 = user->Phone2;
  info.Sms1 = user->Sms1;
  info.Sms2 = user->Sms2;
  info.Email = user->Email;
  info.SystemRole = user->SystemRole;
  info.SecLevel = user->SecLevel;
  info.Active = user->Active;
  info.ExtVendor = user->Vendor;
  info.VendorNumber = user->VendorNumber;
  info.VendorLimit = user->VendorLimit;
  info.SpecialLimit = user->SpecialLimit;
  info.BlockedAccounts = user->BlockedAccounts;

  // Adds the name of the user's vendor, which the user record is not the source of. If the lookup
  // fails the whole call fails; a half-filled UserInfo is not returned.
  auto group = database::getVendor(h, user->Portal, user->VendorNumber);
  if (!group) {
    log.Error("failed to fetch vendor information", {clog::Err(group.error())});
    return core::Fail(core::Wrap(group.error(), "failed to get vendor information"));
  }
  info.VendorName = group->Name;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("returning with vendor information", {clog::Raw("vendor", info.LogObject())});
  }
  return info;
}

// info is taken by value because it becomes the answer: the transaction fills in the level and
// active flag actually stored, and the password is cleared at the end.
core::Result<UserInfo> CreateUser(const core::Context& ctx, db::Pool& pool, UserInfo info) {
  const auto& log = clog::From(ctx);
  log.Info("attempting to create new system user", {clog::Raw("user_info", info.LogObject())});

  auto existing = database::GetSystemUser(pool, info.Portal, info.Login);
  if (existing) {
    log.Error("attempt to create system user that already exists");
    return core::Fail(core::ErrorKind::kConflict, std::string(kUserExists));
  }
  // This one text means that the login is free. After any other error it is unknown whether the
  // user exists, so creation stops. The texts are compared whole, so a wrapped error would no
  // longer match.
  if (existing.error().message() != database::kErrInvalidCredentials) {
    log.Error("failed to lookup system users information", {clog::Err(existing.error())});
    return core::Fail(core::Wrap(existing.error(), "failed to get system user information"));
  }

  // The note is prepared first but recorded after the user row, and the token follows. A failure
  // in any of these returns an error and undoes them all; a failed vendor balance is logged and
  // the commit goes ahead.
  auto done = database::InTx(pool, [&](db::Tx& t) -> core::Status {
    auto note = life::NewNote(info.Portal, info.Login, "", "", "create");
    if (!note) {
      log.Error("failed to create new life note", {clog::Err(note.error())});
      return core::Fail(core::Wrap(note.error(), "failed to add new life note"));
    }
    note->Login = Get(ctx).Login;
    note->Description = "User " + info.Login + " created for vendor " + info.VendorNumber;

    auto created = createSystemUser(ctx, t, info);
    if (!created) {
      log.Error("failed to create new system user", {clog::Err(created.error())});
      return core::Fail(created.error());
    }
    // info is captured by reference, so these values outlive the callback and reach the answer.
    info.Active = created->Active;
    info.SecLevel = created->SecLevel;

    // Here a note that cannot be recorded cancels the creation, while GenerateToken ignores the
    // same failure for its own note.
    if (auto st = life::RecordLifeNote(ctx, t, *note); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to record new life note"));
    }

    // This must run on t and not on the pool: other connections do not see the new user row before
    // the commit.
    if (auto token = GenerateToken(ctx, t, created->Portal, created->Login); !token) {
      log.Error("failed to generate API token for new user", {clog::Err(token.error())});
      return core::Fail(token.error());
    }

    // A user whose group keeps no balance row, or who has no group, is still created.
    if (auto st = database::CreateNewVendorBalance(t, *created); !st) {
      log.Error("failed to create new vendor balance record", {clog::Err(st.error())});
    }
    return {};
  });
  if (!done) {
    const database::TxFailure& f = done.error();
    // The answers differ by step: a failed begin keeps the kind under a fixed text, a failed work
    // step returns the callback's error as it is, already worded there, and a failed commit is
    // wrapped.
    switch (f.step) {
      case database::TxStep::kBegin:
        log.Error("failed to start DB transaction", {clog::Err(f.error)});
        return core::Fail(f.error.kind(), "failed to start DB transaction");
      case database::TxStep::kWork:
        logRollback(log, f);
        return core::Fail(f.error);
      case database::TxStep::kCommit:
        log.Error("failed to commit DB transaction", {clog::Err(f.error)});
        return core::Fail(core::Wrap(f.error, "failed to create new user"));
    }
  }

  // UpdateUserPerms looks the user up through the pool and opens its own transaction, so it has to
  // wait for the commit above. An error from here on leaves the created user in place. When all
  // goes well the user has a "create", an "update" (token) and a "permchange" note.
  NewUserPerms grants;
  grants.Portal = info.Portal;
  grants.Login = info.Login;
  grants.VendorNumber = info.VendorNumber;
  grants.Perms = {Perm{"config", "add"}, Perm{"passwd", "add"}};
  if (auto perms = UpdateUserPerms(ctx, pool, grants); !perms) {
    log.Error("failed to add \"config\" perm to user", {clog::Err(perms.error())});
    return core::Fail(perms.error());
  }

  // info came from the request and may hold a password, which must not be echoed in the answer.
  info.Passwd.clear();
  return info;
}

core::Status UpdateUserInfo(const core::Context& ctx, db::Pool& pool, const UserInfo& info) {
  const auto& log = clog::From(ctx);
  log.Info("updating user info", {clog::Raw("user_info", info.LogObject())});

  auto loaded = loadUser(pool, info.Portal, info.Login);
  if (!loaded) {
    log.Error("failed to fetch information for user", {clog::Err(loaded.error())});
    return core::Fail(loaded.error().kind(), "failed to fetch information for user");
  }
  database::SystemUser& user = *loaded;

  // What the request asks for; an absent limit means the limit is not being
  // changed. Security level, vendor flag and vendor number never change here:
  // they count as asked for only when given (not 0, false or empty), so that
  // a user naming other values for itself is refused below.
  database::SystemUser wanted = user;
  // Role and active flag have no value for "not given": they are taken as they come, even when
  // empty or false.
  wanted.SystemRole = info.SystemRole;
  wanted.Active = info.Active;
  if (info.VendorLimit) wanted.VendorLimit = info.VendorLimit;
  if (info.SpecialLimit) wanted.SpecialLimit = info.SpecialLimit;
  // With a stored level of 60, a request with 0 leaves wanted at 60, and one with 70 raises it to
  // 70 for the check below. The value is not copied into user, so it is not stored.
  if (info.SecLevel != 0) wanted.SecLevel = info.SecLevel;
  if (info.ExtVendor) wanted.Vendor = true;
  if (!info.VendorNumber.empty()) wanted.VendorNumber = info.VendorNumber;
  // The check compares the stored values with the wanted ones, so it has to run before the steps
  // below overwrite user.
  if (auto allowed = access_rules::ChangeGuardedFields(Get(ctx), user, wanted); !allowed) {
    log.Error("user may not change its own guarded fields, profile update not allowed",
              {clog::StrCut("field", allowed.escalation)});
    return core::Fail(core::ErrorKind::kPermission, allowed.text);
  }

  // A note that cannot be built stops the update here, before anything is written; one that cannot
  // be recorded later does not.
  auto note = life::NewNote(user.Portal, user.Login, "", "", "update");
  if (!note) {
    log.Error("failed to create new life note", {clog::Err(note.error())});
    return core::Fail(core::Wrap(note.error(), "failed to add new life note"));
  }
  note->Login = Get(ctx).Login;

  std::vector<std::string> changes;
  // Notes a change and applies it to the record in memory. The line is built before the assignment
  // because it needs the old value: "CSR" to "CSR2" under "Role" gives "Role: CSR -> CSR2". An
  // empty given text clears the stored one.
  auto text = [&](std::string_view label, std::string& stored, const std::string& given) {
    if (stored == given) return;
    changes.push_back(std::string(label) + ": " + stored + " -> " + given);
    stored = given;
  };
  text("Name", user.Name, info.Name);
  text("Phone1", user.Phone1, info.Phone1);
  text("Phone2", user.Phone2, info.Phone2);
  text("Sms1", user.Sms1, info.Sms1);
  text("Sms2", user.Sms2, info.Sms2);
  text("Email", user.Email, info.Email);
  if (user.Active != wanted.Active) {
    changes.push_back(std::string("Active: ") + (user.Active ? "true" : "false") + " -> " +
                      (wanted.Active ? "true" : "false"));
    user.Active = wanted.Active;
  }
  // Called with the limits of wanted, which fall back to the stored ones, so a limit missing from
  // the request makes no entry and a stored limit cannot be removed this way.
  auto limit = [&](std::string_view label, std::optional<currency::Money>& stored,
                   const std::optional<currency::Money>& given) {
    if (sameLimit(stored, given)) return;
    changes.push_back(std::string(label) + ": " + limitText(stored) + " -> " + limitText(given));
    stored = given;
  };
  limit("Vendor Limit", user.VendorLimit, wanted.VendorLimit);
  limit("Special Limit", user.SpecialLimit, wanted.SpecialLimit);
  // Just the role word changes; LookupRole is not consulted, so SecLevel and EditData stay as
  // loaded.
  text("Role", user.SystemRole, wanted.SystemRole);

  // Phone and email are checked on the merged record, before the transaction starts, so a refused
  // value leaves the database untouched.
  if (auto st = user.ValidatePhone(ctx); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to validate phone number"));
  }
  if (auto st = user.ValidateEmail(); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to validate email address"));
  }

  // Two changes read "Updated user: Active: true -> false, Role: CSR -> CSR2". With none the text
  // ends after the colon and space, and both the update and the note are still written.
  std::string desc = "Updated user: ";
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) desc += ", ";
    desc += changes[i];
  }
  note->Description = std::move(desc);

  constexpr std::string_view kFailed = "failed to update user information";
  auto done = database::InTx(pool, [&](db::Tx& t) -> core::Status {
    if (auto st = database::UpdateUser(t, user); !st) {
      log.Error("failed to update system user information", {clog::Err(st.error())});
      return st;
    }
    (void)life::RecordLifeNote(ctx, t, *note);  // best effort; logged there
    return {};
  });
  if (!done) return updateFailed(log, done.error(), kFailed);
  return {};
}

// Portal and Login find the user and Passwd is the new password; the other fields of info get no
// further than the log line.
core::Status UpdateUserPasswd(const core::Context& ctx, db::Pool& pool, const UserInfo& info) {
  const auto& log = clog::From(ctx);
  log.Info("updating user password", {clog::Raw("user_info", info.LogObject())});

  auto user = loadUser(pool, info.Portal, info.Login);
  if (!user) {
    log.Error("failed to fetch information for user", {clog::Err(user.error())});
    return core::Fail(user.error().kind(), "failed to fetch information for user");
  }

  auto note = life::NewNote(user->Portal, user->Login, "", "", "passwd");
  if (!note) {
    log.Error("failed to create new life note", {clog::Err(note.error())});
    return core::Fail(core::Wrap(note.error(), "failed to add new life note"));
  }
  note->Login = Get(ctx).Login;
  note->Description = "User password updated";

  constexpr std::string_view kFailed = "failed to update user password";
  auto done = database::InTx(pool, [&](db::Tx& t) -> core::Status {
    if (auto st = database::UpdateUserPasswd(t, *user, info.Passwd); !st) {
      log.Error("failed to update user password", {clog::Err(st.error())});
      return st;
    }
    // The note's result decides the transaction: if it cannot be recorded, the password change is
    // undone as well, unlike in UpdateUserInfo.
    return life::RecordLifeNote(ctx, t, *note);
  });
  if (!done) return updateFailed(log, done.error(), kFailed);
  return {};
}

}  // namespace systemusers
