#include "database/fcm.h"

#include <optional>

#include "core/json_writer.h"
#include "database/portals.h"

namespace database {
namespace {

constexpr std::string_view kDeleteDevice = "DELETE FROM fcmdevice WHERE fcmid=?";
// A registration moves the device between customers of one portal only.
constexpr std::string_view kDeletePortalDevice =
    "DELETE FROM fcmdevice WHERE fcmid = ? AND portalID = ?";
constexpr std::string_view kInsertDevice =
    "INSERT INTO fcmdevice (portalID, accountID, fcmid) VALUES (?, ?, ?)";
constexpr std::string_view kDevices =
    "SELECT fcmid FROM fcmdevice WHERE portalID = ? AND accountID = ?";
constexpr std::string_view kInsert =
    "INSERT INTO cloudmessage (portalID, accountID, action, apiid, created, title, body, lastmod, "
    "`transaction`, priority) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdate =
    "UPDATE cloudmessage SET action = ?, lastmod = ? WHERE uniq = ?";
// A queued row, or a row still "SENDING" whose claim's lease has ended (its
// instance stopped or died; no lease end at all: an earlier version of the
// service picked it up); rows another instance is claiming are skipped. The
// last two columns tell a taken-over row whose push request may have gone
// out: marked so by its claim, or left by an earlier version (no mark kept).
constexpr std::string_view kQueued =
    "SELECT uniq, portalID, accountID, apiid, created, title, body, lastmod, `transaction`, "
    "priority, action = 'SENDING' AND data_sent <> 0, action = 'SENDING' AND claim_until IS NULL "
    "FROM cloudmessage WHERE action = 'SEND' OR (action = 'SENDING' AND "
    "(claim_until IS NULL OR claim_until < UTC_TIMESTAMP(6))) ORDER BY uniq LIMIT 1 "
    "FOR UPDATE SKIP LOCKED";
constexpr std::string_view kClaim =
    "UPDATE cloudmessage SET action = 'SENDING', data_sent = 0, taken_from = '', claimed_by = ?, "
    "claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND WHERE uniq = ?";
// One recorded as sent on its lapsed claim's mark names that claim in
// taken_from (set before claimed_by changes), so that its sender may hand it
// back if nothing went out.
constexpr std::string_view kSettle =
    "UPDATE cloudmessage SET action = ?, lastmod = ?, taken_from = IF(? <> 0, claimed_by, ''), "
    "claimed_by = ?, claim_until = NULL WHERE uniq = ?";
constexpr std::string_view kGoingOut =
    "UPDATE cloudmessage SET data_sent = 1 WHERE uniq = ? AND claimed_by = ? AND "
    "action = 'SENDING' AND claim_until >= UTC_TIMESTAMP(6)";

constexpr std::string_view kWords[] = {"SEND", "SENDING", "SENT", "ERROR", "INVALID"};

core::Status Run(Database& h, std::string_view sql, const db::Params& params) {
  auto r = h.Exec(sql, params);
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to run query"));
  return {};
}

}  // namespace

std::string_view String(FCMAction a) { return kWords[static_cast<int>(a)]; }

FCMAction ParseFCMAction(std::string_view word) {
  for (size_t i = 0; i < std::size(kWords); ++i) {
    if (kWords[i] == word) return static_cast<FCMAction>(i);
  }
  return FCMAction::kSend;
}

std::string FCM::ClickAction() const {
  return Transaction <= 0 ? std::string("/") : "/transaction/" + std::to_string(Transaction);
}

std::string FCM::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("portalID", Portal)
      .Field("accountID", Account)
      .Field("action", String(Action))
      .Field("apiid", APIID)
      .Field("created", Created)
      .Field("title", Title)
      .Field("body", Body)
      .Field("last_mod", LastMod)
      .Field("transaction", Transaction)
      .Field("priority", Priority)
      .EndObject();
  return w.Take();
}

core::Status RegisterFCMID(Database& h, const Customer& c, std::string_view fcmid) {
  auto portal_id = GetPortalUniq(h, c.Portal);
  if (!portal_id) return core::Fail(portal_id.error());
  if (auto st = Run(h, kDeletePortalDevice, {fcmid, *portal_id}); !st) return st;
  return Run(h, kInsertDevice, {*portal_id, c.Uniq, fcmid});
}

core::Status DeleteFCMDevice(Database& h, std::string_view fcmid) {
  return Run(h, kDeleteDevice, {fcmid});
}

core::Result<std::vector<std::string>> GetFCMDevicesForCust(Database& h, int64_t portal_id,
                                                            int64_t account_id) {
  auto rows = h.Query(kDevices, {portal_id, account_id});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to get FCM devices for customer"));
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to parse FCM device information"));
    }
    out.push_back(std::move(id));
  }
  return out;
}

core::Status InsertFCM(Database& h, FCM& m) {
  auto r = h.Exec(kInsert, {m.Portal, m.Account, String(m.Action), m.APIID, m.Created, m.Title,
                            m.Body, m.LastMod, m.Transaction, m.Priority});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to queue FCM message"));
  m.Uniq = static_cast<int64_t>(r->last_insert_id);
  return {};
}

core::Status UpdateFCM(Database& h, const FCM& m) {
  // An outcome outside a transaction still goes through the transaction
  // helper: a deadlock with another instance's claim runs it again instead
  // of leaving the row to be sent once more after its lease.
  auto write = [&](Database& d) -> core::Status {
    auto r = d.Exec(kUpdate, {String(m.Action), m.LastMod, m.Uniq});
    if (!r) return core::Fail(r.error());
    return {};
  };
  if (h.InTx()) return write(h);
  auto done = database::InTx(h.pool(), write);
  if (!done) return core::Fail(done.error().error);
  return {};
}

core::Result<bool> MarkFCMGoingOut(db::Pool& pool, const FCM& m) {
  bool held = false;
  auto done = database::InTx(pool, [&](db::Database& h) -> core::Status {
    auto r = h.Exec(kGoingOut, {m.Uniq, m.ClaimedBy});
    if (!r) return core::Fail(core::Wrap(r.error(), "failed to mark FCM message as going out"));
    held = r->rows_affected == 1;
    return {};
  });
  if (!done) return core::Fail(done.error().error);
  return held;
}

core::Result<FCM> GetQueuedFCM(db::Pool& pool, const Claim& claim) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed to get queued FCM messages"));
  };
  FCM m;
  bool found = false;
  auto done = database::InTx(pool, [&](db::Database& h) -> core::Status {
    found = false;
    auto rows = h.Query(kQueued, {});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return {};
    m = FCM{};
    std::optional<core::TimePoint> created, lastmod;
    int64_t marked = 0, earlier = 0;
    auto st = rows->front().Scan(m.Uniq, m.Portal, m.Account, m.APIID, created, m.Title, m.Body,
                                 lastmod, m.Transaction, m.Priority, marked, earlier);
    if (!st) return fail(st.error());
    if (created) m.Created = *created;
    if (lastmod) m.LastMod = *lastmod;
    found = true;
    if (marked != 0 || earlier != 0) {
      // Its request may have reached the push service: never sent a second
      // time. Marked as going out counts as sent; a row of an earlier
      // version, which kept no mark, is ended as failed.
      m.Action = marked != 0 ? FCMAction::kSent : FCMAction::kError;
      m.LastMod = std::chrono::system_clock::now();
      m.Settled = true;
      auto r = h.Exec(
          kSettle, {String(m.Action), m.LastMod, int64_t{marked != 0 ? 1 : 0}, claim.by, m.Uniq});
      if (!r) return core::Fail(r.error());
      return {};
    }
    m.Action = FCMAction::kSending;
    const int64_t lease_us =
        std::chrono::duration_cast<std::chrono::microseconds>(claim.lease).count();
    if (auto r = h.Exec(kClaim, {claim.by, lease_us, m.Uniq}); !r) return core::Fail(r.error());
    m.ClaimedBy = claim.by;
    return {};
  });
  if (!done) return core::Fail(done.error().error);
  if (!found) return fail(core::NoRows());
  return m;
}

}  // namespace database
