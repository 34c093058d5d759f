/*
 * Reads and changes the permissions granted to one stored user and turns them into JSON for
 * answers and logs. GetPermList and UpdateUserPerms both load the user first and end in
 * getUserPerms, so the list they return is read from the database, not worked out from the
 * request. An update has three stages whose order matters: the changes in a transaction, a fresh
 * read after the commit, then the life note built from that read.
 */
#include "systemusers/perms.h"

#include "access/access.h"
#include "clog/clog.h"
#include "core/json_writer.h"
#include "database/systemusers.h"
#include "life/life.h"
#include "systemusers/user.h"

namespace systemusers {

void Perm::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("name", Name).Field("action", Action).EndObject();
}

std::string Perm::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("perm", Name).Field("action", Action).EndObject();
  return w.Take();
}

std::string NewUserPerms::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject().Field("portal", Portal).Field("login", Login);
  w.Field("perms_count", static_cast<int64_t>(Perms.size()));
  // The cap cuts the "perm" members but not perms_count, so a log reader can tell from the two
  // that a long list was shortened.
  for (size_t i = 0; i < Perms.size() && i < clog::kListHead; ++i) {
    w.Key("perm").Raw(Perms[i].LogObject());
  }
  w.EndObject();
  return w.Take();
}

void UserPermInfo::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("role", Role).Key("perms");
  database::WritePermsJson(w, Perms);
  w.EndObject();
}

core::Result<database::Perms> getUserPerms(const core::Context& ctx, database::Database& h,
                                           const database::SystemUser& user) {
  const auto& log = clog::From(ctx);
  auto perms = database::GetUserPermissions(h, user);
  if (!perms) {
    log.Error("failed fetching the list of permissions for user", {clog::Err(perms.error())});
    return core::Fail(core::Wrap(perms.error(), "failed to get user perms"));
  }
  // Both log objects are built in the argument list, so the level is checked first to spare that
  // work when debug logging is off.
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("permissions list returned", {clog::Raw("user", user.LogObject()),
                                            clog::Raw("perms", database::PermsLogObject(*perms))});
  }
  return perms;
}

core::Result<UserPermInfo> GetPermList(const core::Context& ctx, database::Database& h,
                                       std::string_view portal, std::string_view login) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("fetching all permissions for current user",
              {clog::StrCut("portal", portal), clog::StrCut("login", login)});
  }
  auto user = database::GetSystemUser(h, portal, login);
  if (!user) {
    log.Error("failed to lookup system user info", {clog::Err(user.error())});
    return core::Fail(core::Wrap(user.error(), "failed to lookup user information"));
  }
  auto perms = getUserPerms(ctx, h, *user);
  // getUserPerms has already logged and wrapped this error; wrapping it again would stack a second
  // prefix on the text.
  if (!perms) return core::Fail(perms.error());
  return UserPermInfo{user->SystemRole, std::move(*perms)};
}

core::Result<UserPermInfo> UpdateUserPerms(const core::Context& ctx, db::Pool& pool,
                                           const NewUserPerms& request) {
  const auto& log = clog::From(ctx);
  log.Info("updating user perms", {clog::Raw("new_user_perms", request.LogObject())});

  // The login of the built-in identity names no stored user to hold grants.
  auto user = access_rules::IsSystemLogin(request.Login)
                  ? core::Result<database::SystemUser>(core::Fail(
                        core::ErrorKind::kNoRows, std::string(database::kErrInvalidCredentials)))
                  : database::GetSystemUser(pool, request.Portal, request.Login);
  if (!user) {
    log.Error("failed to lookup system user info", {clog::Err(user.error())});
    return core::Fail(core::Wrap(user.error(), "failed to get user information"));
  }

  // A failed status returned from the callback makes InTx undo the changes before it: if "config"
  // is removed and the next add fails, "config" is still granted afterwards.
  auto done = database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    for (const auto& change : request.Perms) {
      // A new Status means success, so an Action that is neither "add" nor "remove" passes the
      // check below and the loop goes on.
      core::Status st;
      if (change.Action == "add") {
        st = database::AddPermToUser(tx, *user, change.Name);
      } else if (change.Action == "remove") {
        st = database::RemovePermFromUser(tx, *user, change.Name);
      }
      if (!st) {
        log.Error("failed to update user perms", {clog::Err(st.error())});
        return st;
      }
    }
    return {};
  });
  if (!done) {
    // A failed change was logged inside the callback, so for that step a line is added here just
    // when the rollback failed as well. The caller gets f.error, the cause, and not the rollback's
    // error.
    const database::TxFailure& f = done.error();
    if (f.step == database::TxStep::kBegin) {
      log.Error("failed to start DB transaction", {clog::Err(f.error)});
    } else if (f.step == database::TxStep::kCommit) {
      log.Error("failed to commit the DB transaction", {clog::Err(f.error)});
    } else if (!f.rollback) {
      log.Error("failed to roll back the DB transaction", {clog::Err(f.rollback.error())});
    }
    return core::Fail(core::Wrap(f.error, "failed to update user perms"));
  }

  // The changes are committed by now, so an error from this read does not undo them.
  auto perms = getUserPerms(ctx, pool, *user);
  if (!perms) return core::Fail(perms.error());

  auto note = life::NewNote(user->Portal, user->Login, "", "", "permchange");
  if (!note) {
    log.Error("failed to create new life note", {clog::Err(note.error())});
  } else {
    // The note is filed under the changed user, passed to NewNote above; this field names who made
    // the change.
    note->Login = Get(ctx).Login;
    std::string desc;
    // The note tells the resulting set and not the difference: a user who held "config" and is
    // given "passwd" gets "config|passwd". With no permissions left the description is empty.
    for (size_t i = 0; i < perms->size(); ++i) {
      if (i > 0) desc += '|';
      desc += (*perms)[i].Name;
    }
    note->Description = std::move(desc);
    (void)life::RecordLifeNote(ctx, pool, *note);  // logged there; the note is best effort
  }
  // The list is moved out here, so the note has to take its names from it before this line.
  return UserPermInfo{user->SystemRole, std::move(*perms)};
}

}  // namespace systemusers
