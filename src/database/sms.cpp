#include "database/sms.h"

#include <array>
#include <chrono>

#include "core/json_writer.h"

namespace database {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO sms (portal, account, serialnumber, action, apiid, tonum, created, reply, "
    "`transaction`, login, coupon, type, fromnum) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kQueued =
    "SELECT uniq, apiid, tonum, reply, created, lastmod, error_count, action, account, "
    "serialnumber, fromnum, momsgid, text, `transaction`, login, coupon, type FROM sms "
    "WHERE portal = ? AND (action = 'SEND' OR (action = 'ERRORWITHRETRY' AND "
    "lastmod + INTERVAL ? MINUTE < ?)) ORDER BY uniq LIMIT 1";
// The claim: one due row, or a row still "SENDING" whose claim's lease has
// ended (its instance stopped or died; no lease end at all: an earlier
// version of the service picked it up), locked without waiting on rows that
// another instance is claiming at the same time. The last two columns tell
// a taken-over row whose gateway call may have gone out: marked so by its
// claim, or left by an earlier version, which kept no mark.
constexpr std::string_view kClaimable =
    "SELECT uniq, apiid, tonum, reply, created, lastmod, error_count, action, account, "
    "serialnumber, fromnum, momsgid, text, `transaction`, login, coupon, type, "
    "action = 'SENDING' AND data_sent <> 0, action = 'SENDING' AND claim_until IS NULL FROM sms "
    "WHERE portal = ? AND (action = 'SEND' OR (action = 'ERRORWITHRETRY' AND "
    "lastmod + INTERVAL ? MINUTE < ?) OR (action = 'SENDING' AND "
    "(claim_until IS NULL OR claim_until < UTC_TIMESTAMP(6)))) "
    "ORDER BY uniq LIMIT 1 FOR UPDATE SKIP LOCKED";
constexpr std::string_view kClaim =
    "UPDATE sms SET action = 'SENDING', data_sent = 0, taken_from = '', claimed_by = ?, "
    "claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND WHERE uniq = ?";
// A taken-over row ended without a new attempt. One recorded as sent on its
// lapsed claim's mark names that claim in taken_from (set before claimed_by
// changes), so that its sender may hand it back if nothing went out.
constexpr std::string_view kSettle =
    "UPDATE sms SET action = ?, momsgid = ?, lastmod = ?, "
    "taken_from = IF(? <> 0, claimed_by, ''), claimed_by = ?, claim_until = NULL WHERE uniq = ?";
// The mark that the request is going out, only while the claim is still
// this one's and its lease has not ended.
constexpr std::string_view kGoingOut =
    "UPDATE sms SET data_sent = 1 WHERE uniq = ? AND claimed_by = ? AND action = 'SENDING' "
    "AND claim_until >= UTC_TIMESTAMP(6)";
constexpr std::string_view kSetAction = "UPDATE sms SET action = ? WHERE uniq = ?";
constexpr std::string_view kUpdateRecord =
    "UPDATE sms SET action = ?, apiid = ?, momsgid = ?, error_count = ?, lastmod = ? "
    "WHERE uniq = ?";

constexpr std::array<std::string_view, 8> kWords = {
    "SEND", "IN", "SENDING", "SENT", "ERROR", "ERRORWITHRETRY", "INVALID", "UNKNOWN",
};

}  // namespace

std::string_view String(SMSAction a) {
  const auto i = static_cast<size_t>(a);
  return i < kWords.size() ? kWords[i] : kWords.back();
}

SMSAction ParseSMSAction(std::string_view text) {
  for (size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == text) return static_cast<SMSAction>(i);
  }
  return SMSAction::kUnknown;
}

std::string SMS::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portal", Portal)
      .Field("account", Account)
      .Field("serial number", SerialNumber)
      .Field("action", String(Action))
      .Field("api id", APIID)
      .Field("from num", FromNum)
      .Field("to num", ToNum)
      .Field("created", Created)
      .Field("moms gid", MomsGID)
      .Field("text", Text)
      .Field("reply", Reply)
      .Field("transaction", Transaction)
      .Field("login", Login)
      .Field("coupon", Coupon)
      .Field("type", Type)
      .Field("last mod", LastMod)
      .Field("error count", int64_t{ErrorCount})
      .EndObject();
  return w.Take();
}

core::Status InsertSMS(Database& h, SMS& m) {
  auto r =
      h.Exec(kInsert, {m.Portal, m.Account, m.SerialNumber, String(m.Action), m.APIID, m.ToNum,
                       m.Created, m.Reply, m.Transaction, m.Login, m.Coupon, m.Type, m.FromNum});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to add new SMS record"));
  m.Uniq = static_cast<int64_t>(r->last_insert_id);
  return {};
}

core::Result<SMS> GetQueuedMessages(Database& h, std::string_view portal, int8_t retry) {
  return GetQueuedMessagesAt(h, portal, retry, std::chrono::system_clock::now());
}

namespace {

// Whether a taken-over row may already have gone out, and why.
struct TakenOver {
  bool marked = false;   // its claim marked the gateway call as going out
  bool earlier = false;  // left "SENDING" by an earlier version of the service
};

core::Result<SMS> ReadQueued(Database& h, std::string_view sql, std::string_view portal,
                             int8_t retry, core::TimePoint now, TakenOver* taken = nullptr) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed to get queued SMS messages"));
  };
  auto rows = h.Query(sql, {portal, int64_t{retry}, now});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return SMS{};
  SMS m;
  std::optional<core::TimePoint> created, lastmod;
  std::string action;
  const db::Row& row = rows->front();
  int64_t marked = 0, earlier = 0;
  auto st = taken ? row.Scan(m.Uniq, m.APIID, m.ToNum, m.Reply, created, lastmod, m.ErrorCount,
                             action, m.Account, m.SerialNumber, m.FromNum, m.MomsGID, m.Text,
                             m.Transaction, m.Login, m.Coupon, m.Type, marked, earlier)
                  : row.Scan(m.Uniq, m.APIID, m.ToNum, m.Reply, created, lastmod, m.ErrorCount,
                             action, m.Account, m.SerialNumber, m.FromNum, m.MomsGID, m.Text,
                             m.Transaction, m.Login, m.Coupon, m.Type);
  if (!st) return fail(st.error());
  if (taken) *taken = TakenOver{marked != 0, earlier != 0};
  m.Created = created.value_or(now);
  m.LastMod = lastmod.value_or(now);
  m.Action = ParseSMSAction(action);
  return m;
}

}  // namespace

core::Result<SMS> GetQueuedMessagesAt(Database& h, std::string_view portal, int8_t retry,
                                      core::TimePoint now) {
  return ReadQueued(h, kQueued, portal, retry, now);
}

core::Status UpdateMessageAction(Database& h, const SMS& m, SMSAction action) {
  auto r = h.Exec(kSetAction, {String(action), m.Uniq});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to update SMS action"));
  return {};
}

core::Result<SMS> GetQueuedMessageForSending(db::Pool& pool, std::string_view portal, int8_t retry,
                                             const Claim& claim) {
  SMS m;
  const int64_t lease_us =
      std::chrono::duration_cast<std::chrono::microseconds>(claim.lease).count();
  auto done = database::InTx(pool, [&](db::Database& tx) -> core::Status {
    TakenOver taken;
    const core::TimePoint now = std::chrono::system_clock::now();
    auto got = ReadQueued(tx, kClaimable, portal, retry, now, &taken);
    if (!got) return core::Fail(got.error());
    m = std::move(*got);
    if (m.Uniq == 0) return {};
    if (taken.marked || taken.earlier) {
      // Its request may have reached the gateway: never sent a second time.
      // A call marked as going out counts as sent (the gateway had it, as a
      // rule, when its instance died); a row of an earlier version, which
      // kept no mark, is given up.
      m.Action = taken.marked ? SMSAction::kSent : SMSAction::kInvalid;
      m.MomsGID = taken.marked ? std::string(kSentUnconfirmed) : std::string(kLeftByEarlier);
      m.LastMod = now;
      m.Settled = true;
      if (auto r = tx.Exec(kSettle, {String(m.Action), m.MomsGID, now,
                                     int64_t{taken.marked ? 1 : 0}, claim.by, m.Uniq});
          !r) {
        return core::Fail(core::Wrap(r.error(), "failed to update SMS action"));
      }
      return {};
    }
    if (auto r = tx.Exec(kClaim, {claim.by, lease_us, m.Uniq}); !r) {
      return core::Fail(core::Wrap(r.error(), "failed to update SMS action"));
    }
    m.ClaimedBy = claim.by;
    return {};
  });
  if (!done) return core::Fail(done.error().error);
  return m;
}

core::Result<bool> MarkSMSGoingOut(db::Pool& pool, const SMS& m) {
  bool held = false;
  auto done = database::InTx(pool, [&](db::Database& tx) -> core::Status {
    auto r = tx.Exec(kGoingOut, {m.Uniq, m.ClaimedBy});
    if (!r) return core::Fail(core::Wrap(r.error(), "failed to mark SMS as going out"));
    held = r->rows_affected == 1;
    return {};
  });
  if (!done) return core::Fail(done.error().error);
  return held;
}

core::Status UpdateSMSRecord(Database& h, const SMS& m) {
  // An outcome outside a transaction still goes through the transaction
  // helper: a deadlock with another instance's claim runs it again instead
  // of leaving the row to be sent once more after its lease.
  auto write = [&](Database& d) -> core::Status {
    auto r = d.Exec(kUpdateRecord, {String(m.Action), m.APIID, m.MomsGID, int64_t{m.ErrorCount},
                                    m.LastMod, m.Uniq});
    if (!r) return core::Fail(r.error());
    return {};
  };
  if (h.InTx()) return write(h);
  auto done = database::InTx(h.pool(), write);
  if (!done) return core::Fail(done.error().error);
  return {};
}

}  // namespace database
