// Link synchronisation of imported rows: the location's customer and meter,
// the meter's customer and location, and the prepayment enrolment of
// "MultiSpeak_MLPP" meters that a link gives a customer or takes it from.
#include <string>

#include "clog/clog.h"
#include "core/context.h"
#include "core/executor.h"
#include "database/trinity.h"
#include "database/unitwallet.h"
#include "db/db.h"
#include "importer/internal.h"

namespace importer {
namespace {

using database::kUnassigned;

// A missing key and a key stored as empty both come back as an empty string, so callers test only
// for empty.
std::string Key(const TrinityMap& keys, const char* name) {
  auto it = keys.find(name);
  return it == keys.end() ? std::string() : it->second;
}

// Passes success through unchanged, so a step can end with return Wrapped(lastWrite, text): the
// text is added only when that write failed.
core::Status Wrapped(const core::Status& st, std::string_view text) {
  if (st) return {};
  return core::Fail(core::Wrap(st.error(), text));
}

// The account and location come from the meter as it stands at the call, so a caller must set the
// new links in the meter before it asks for a request.
connector::Request RequestFor(const database::Meter& meter, std::string_view command) {
  connector::Request req = connector::New();
  req.Account.push_back(meter.Account);
  req.LocID.push_back(meter.LocID);
  req.Meter.push_back(connector::Meter{meter.SerialNumber, meter.ID, meter.Server});
  req.Cmd = command;
  return req;
}

// One enrolment command for one meter: its mq row in the file's
// transaction, its line owed until the commit. A failed mq row drops the
// command (logged); the linking goes on.
void sendCmd(const core::Context& ctx, db::Tx& tx, Owed* owed, std::string_view portal,
             const database::Meter& meter, std::string_view command) {
  // Without an Owed list there is neither an mq row nor a line: a row alone would have nothing
  // here to send it after the commit.
  if (!owed) return;
  connector::Request req = RequestFor(meter, command);
  // The row is written in the file's transaction, so a rollback takes it away together with the
  // link it belongs to.
  if (auto st = connector::AddToMQTx(tx, req, meter); !st) {
    LogFailure(clog::From(ctx), tx, st.error(), "failed to write request to MQ table",
               {clog::Raw("request", req.LogObject()), clog::Err(st.error())});
    return;
  }
  // The line keeps its own copy of the meter as it is now. Later steps go on changing the caller's
  // meter, and sendDelayedCredit compares the stored meter with this copy.
  owed->lines.push_back(Owed::Line{std::move(req), meter, std::string(portal)});
}

bool Prepaid(const database::Meter& m) { return m.Com == meter::kComMLPP; }

// ---- The eight link writes.

core::Status moveOutCustFromLoc(db::Tx& tx, database::Location& loc) {
  // As in the other link writes, the database comes first and the struct follows only on success.
  // After a failure the struct still shows the old link, and after a success the next steps read
  // the new one from it.
  if (auto st = database::SetLocationAccount(tx, loc.Portal, loc.LocID, kUnassigned); !st) {
    return Wrapped(st, "failed to update location information");
  }
  loc.Account = kUnassigned;
  return {};
}

core::Status moveInCustToLoc(db::Tx& tx, database::Location& loc, const std::string& account) {
  if (auto st = database::SetLocationAccount(tx, loc.Portal, loc.LocID, account); !st) {
    return Wrapped(st, "failed to update location information");
  }
  loc.Account = account;
  return {};
}

core::Status removeMeterFromLoc(db::Tx& tx, database::Location& loc) {
  if (auto st = database::SetLocationSerial(tx, loc.Portal, loc.LocID, kUnassigned); !st) {
    return Wrapped(st, "failed to update location information");
  }
  loc.SerialNumber = kUnassigned;
  return {};
}

core::Status addMeterToLoc(db::Tx& tx, database::Location& loc, const std::string& serial) {
  if (auto st = database::SetLocationSerial(tx, loc.Portal, loc.LocID, serial); !st) {
    return Wrapped(st, "failed to update location information");
  }
  loc.SerialNumber = serial;
  return {};
}

// The meter writes take the linking portal from the location of the link.
struct MeterLink {
  const core::Context& ctx;
  db::Tx& tx;
  // May be null; sendCmd then drops the commands while the link writes still happen.
  Owed* owed;
  std::string portal;

  // A meter put at a location that has no customer is not enrolled here. The enrolment comes when
  // moveInCustToMeter gives it an account.
  void Enrol(const database::Meter& m) const {
    if (!Prepaid(m) || m.Account == kUnassigned) return;
    sendCmd(ctx, tx, owed, portal, m, connector::kEnrollPPM);
  }
  // Unlike Enrol this does not look at the account: callers have already set it to kUnassigned, so
  // such a test would suppress each command.
  void Unenrol(const database::Meter& m) const {
    if (!Prepaid(m)) return;
    sendCmd(ctx, tx, owed, portal, m, connector::kUnenrollPPM);
  }

  core::Status moveOutCustFromMeter(database::Meter& m) const {
    if (auto st = database::SetMeterAccount(tx, portal, m.SerialNumber, kUnassigned); !st) {
      return Wrapped(st, "failed to update meter information");
    }
    m.Account = kUnassigned;
    Unenrol(m);
    return {};
  }
  // Changes the account only and leaves the meter's location alone; addLocToMeter is the write
  // that sets both.
  core::Status moveInCustToMeter(database::Meter& m, const std::string& account) const {
    if (auto st = database::SetMeterAccount(tx, portal, m.SerialNumber, account); !st) {
      return Wrapped(st, "failed to update meter information");
    }
    m.Account = account;
    Enrol(m);
    return {};
  }
  // Taking the location away also takes the customer away, in one write, so the meter never keeps
  // an account without the location it came through.
  core::Status removeLocFromMeter(database::Meter& m) const {
    if (auto st =
            database::SetMeterAccountLocID(tx, portal, m.SerialNumber, kUnassigned, kUnassigned);
        !st) {
      return Wrapped(st, "failed to update meter information");
    }
    m.Account = kUnassigned;
    m.LocID = kUnassigned;
    Unenrol(m);
    return {};
  }
  core::Status addLocToMeter(database::Meter& m, const std::string& account,
                             const std::string& locid) const {
    if (auto st = database::SetMeterAccountLocID(tx, portal, m.SerialNumber, account, locid); !st) {
      return Wrapped(st, "failed to add location to meter");
    }
    m.Account = account;
    m.LocID = locid;
    Enrol(m);
    return {};
  }
};

// ---- The three steps.

core::Status updateLocation(const MeterLink& link, database::Location& loc, database::Meter& m,
                            const std::string& key) {
  clog::From(link.ctx).Debug("updateLocation called");
  // Unassigned undoes the link from both sides, the location's serial number first and then the
  // meter's account and location. A failure in the second write is returned as an error after the
  // first was made, so the caller has to roll the transaction back.
  if (key == kUnassigned) {
    if (auto st = removeMeterFromLoc(link.tx, loc); !st) {
      return Wrapped(st, "failed to remove meter from location");
    }
    return Wrapped(link.removeLocFromMeter(m), "failed to remove location from meter");
  }
  // Only a key given as a location ID can match here. A location name goes on to the lookup, even
  // when both records are already linked.
  if (loc.LocID == key && m.LocID == key) return {};
  auto found = database::FindLocationKeys(link.tx, link.portal, key);
  if (!found) {
    return core::Fail(found.error().kind(),
                      "failed to find location information for LocID or LocName: " + key);
  }
  // From here loc stands for the location the key named. The account and ID are replaced even when
  // no link is written below, because updateCustomer runs next and writes to the location that loc
  // then names.
  loc.Account = found->Account;
  loc.LocID = found->LocID;
  // Only a meter marked unassigned is linked. One that already has a location keeps it, and so
  // does one whose LocID is empty.
  if (m.LocID == kUnassigned) {
    if (auto st = addMeterToLoc(link.tx, loc, m.SerialNumber); !st) {
      return Wrapped(st, "failed to add meter to location");
    }
    return Wrapped(link.addLocToMeter(m, loc.Account, loc.LocID),
                   "failed to add location to meter");
  }
  return {};
}

core::Status updateMeter(const MeterLink& link, database::Location& loc, database::Meter& m,
                         const std::string& key) {
  const auto& log = clog::From(link.ctx);
  log.Debug("updateMeter called");
  if (key == kUnassigned) {
    if (auto st = removeMeterFromLoc(link.tx, loc); !st) {
      return Wrapped(st, "failed to remove meter from location");
    }
    return Wrapped(link.removeLocFromMeter(m), "failed to remove location from meter");
  }
  // These two assignments change the structs only. They stay in place on the early return below,
  // where nothing is written to the database.
  m.Account = loc.Account;
  loc.SerialNumber = key;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("meter record", {clog::Raw("meter", m.LogObject())});
    log.Debug("location record", {clog::Raw("location", loc.LogObject())});
  }
  // Here an empty LocID counts as no location, as kUnassigned does, while updateLocation links on
  // kUnassigned alone.
  if (m.LocID != kUnassigned && !m.LocID.empty()) return {};
  if (auto st = addMeterToLoc(link.tx, loc, key); !st) {
    return Wrapped(st, "failed to add meter to location");
  }
  // The com type decides whether Enrol sends a command, so it has to be read for the meter the key
  // names; m may be a different record.
  auto com = database::FindMeterCom(link.tx, link.portal, key);
  if (!com) {
    return core::Fail(com.error().kind(), "failed to look up com type for meter: " + key);
  }
  // The link is written through a separate record, so m keeps its own serial number and location
  // for updateCustomer.
  database::Meter named;
  named.Portal = link.portal;
  named.SerialNumber = key;
  named.Com = *com;
  return Wrapped(link.addLocToMeter(named, loc.Account, loc.LocID),
                 "failed to add location to meter");
}

core::Status updateCustomer(const MeterLink& link, database::Location& loc, database::Meter& m,
                            const std::string& key) {
  const auto& log = clog::From(link.ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("updateCustomer called",
              {clog::Raw("location", loc.LogObject()), clog::Raw("meter", m.LogObject())});
  }
  // Both sides are cleared without the tests for an absent record that the move-in below makes.
  if (key == kUnassigned) {
    if (auto st = moveOutCustFromLoc(link.tx, loc); !st) {
      return Wrapped(st, "failed to move customer out of current location");
    }
    return Wrapped(link.moveOutCustFromMeter(m), "failed to move customer out of current meter");
  }
  auto found = database::FindCustomerKeys(link.tx, link.portal, key);
  if (!found) {
    return core::Fail(
        found.error().kind(),
        "failed to find customer account with matching account ID or contract: " + key);
  }
  // An empty LocID together with an unassigned account is the mark of no location, and nothing is
  // written for it. A location with an ID but no customer yet passes the test and gets the
  // customer.
  if (!(loc.LocID.empty() && loc.Account == kUnassigned)) {
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("moving customer to location", {clog::Raw("location", loc.LogObject())});
    }
    // Uses the account the lookup found and not the key, since the key may be a contract.
    if (auto st = moveInCustToLoc(link.tx, loc, found->Account); !st) {
      return Wrapped(st, "failed to move customer into new location");
    }
  }
  // The same test for the meter: an empty serial number with an unassigned account means there is
  // no meter to move the customer to.
  if (!(m.SerialNumber.empty() && m.Account == kUnassigned)) {
    if (log.Enabled(clog::Level::kDebug)) {
      log.Debug("moving customer to meter", {clog::Raw("meter", m.LogObject())});
    }
    if (auto st = link.moveInCustToMeter(m, found->Account); !st) {
      return Wrapped(st, "failed to move customer into new meter");
    }
  }
  return {};
}

// The credit that follows an enrolment, on the pool: sent only when the
// meter still has the account and location it was enrolled with (a later
// link of the same meter sends its own), with the balance of the account's
// kWh unit wallet (0 without one). A balance that cannot be read sends
// nothing.
void sendDelayedCredit(const core::Context& ctx, db::Pool& pool, const std::string& portal,
                       const database::Meter& enrolled) {
  const auto& log = clog::From(ctx);
  // The meter is read again because this runs after a delay, and its links may have changed since
  // the enrolment.
  auto now = database::GetMeter(pool, enrolled.SerialNumber, "");
  if (!now) {
    log.Error("failed looking up meter for its credit, credit not sent",
              {clog::StrCut("serial_number", enrolled.SerialNumber), clog::Err(now.error())});
    return;
  }
  // For example, a file links a meter to a location of account A, which owes an enrolment with A,
  // and then moves in customer B, which owes a second one. Both jobs find B on the meter: the job
  // for A stops here and only the job for B sends a credit.
  if (now->Account != enrolled.Account || now->LocID != enrolled.LocID || !Prepaid(*now)) {
    log.Info("meter moved since its enrolment, credit not sent",
             {clog::StrCut("serial_number", enrolled.SerialNumber),
              clog::StrCut("account", enrolled.Account)});
    return;
  }
  connector::Request req = RequestFor(*now, connector::kSetCredit);
  auto balance = database::FindUnitWalletBalance(pool, portal, now->Account, "kWh");
  // No wallet row is not a failure: Units is left as the new request has it and the credit still
  // goes out. Any other error ends the job.
  if (balance) {
    req.Units = static_cast<float>(*balance);
  } else if (!balance.error().Is(core::ErrorKind::kNoRows)) {
    log.Error("failed reading the unit wallet, credit not sent",
              {clog::StrCut("serial_number", now->SerialNumber), clog::Err(balance.error())});
    return;
  }
  // The request must be in the mq table before SendQueued is called, so a failed write ends the
  // job unsent.
  if (auto st = connector::AddToMQ(pool, req, *now); !st) {
    log.Error("failed to write request to MQ table",
              {clog::Raw("request", req.LogObject()), clog::Err(st.error())});
    return;
  }
  (void)connector::SendQueued(ctx, pool, req, now->Com);  // failures are logged there
}

}  // namespace

// Location and Meter must both be set, as they are dereferenced unchecked. The steps update them
// in place, so the caller sees the new links in its own records.
core::Status UpdateAccountLoc(const core::Context& ctx, db::Tx& tx, TrinityDetails& details) {
  const auto& log = clog::From(ctx);
  database::Location& loc = *details.Location;
  database::Meter& m = *details.Meter;
  const std::string account = Key(details.Keys, "account");
  const std::string locid = Key(details.Keys, "locid");
  const std::string sn = Key(details.Keys, "sn");
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("location and meter info to update",
              {clog::Raw("meter", m.LogObject()), clog::Raw("location", loc.LogObject()),
               clog::StrCut("new_account", account), clog::StrCut("new_locid", locid),
               clog::StrCut("new_s/n", sn)});
  }
  const MeterLink link{ctx, tx, details.owed, loc.Portal};
  // A location key wins: when both are given, the serial number is not looked at. With neither,
  // only the customer step runs.
  if (!locid.empty()) {
    if (auto st = updateLocation(link, loc, m, locid); !st) return st;
  } else if (!sn.empty()) {
    if (auto st = updateMeter(link, loc, m, sn); !st) return st;
  }
  // Has to come last, because the step before may have pointed loc at another location. The
  // customer step is not skipped for an empty account; the key is then looked up as it is.
  return updateCustomer(link, loc, m, account);
}

// Belongs after the commit, since the requests refer to mq rows written in the file's transaction.
// Nothing is returned: a failed send or credit does not change the result of the import.
void SendOwed(const core::Context& ctx, db::Pool& pool, const Owed& owed) {
  meter::SendOwedCommands(ctx, pool, owed.switches);
  const auto& log = clog::From(ctx);
  for (const auto& line : owed.lines) {
    (void)connector::SendQueued(ctx, pool, line.req, line.meter.Com);  // logged there
    // Only an enrolment is followed by a credit; an unenrolment is finished once its line is sent.
    if (line.req.Cmd != connector::kEnrollPPM) continue;
    core::Executor* ex = ctx.Rt().executor;
    // The job may run long after this call, so it copies the context, portal and meter out of
    // owed. The pool is held by pointer and must outlive the job.
    auto job = [ctx, pool = &pool, portal = line.portal, meter = line.meter](std::stop_token) {
      sendDelayedCredit(ctx, *pool, portal, meter);
      return core::Status{};
    };
    // Having no executor and a refused job end the same way: the credit is logged as not started,
    // and the loop goes on with the next line.
    if (!ex || !ex->After("delayed credit of meter " + line.meter.SerialNumber,
                          meter::CreditDelay(ctx, line.portal), std::move(job))) {
      log.Error("failed to start the delayed credit of an enrolment",
                {clog::StrCut("serial_number", line.meter.SerialNumber)});
    }
  }
}

}  // namespace importer
