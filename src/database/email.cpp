#include "database/email.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json_in.h"

namespace database {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO email (created, status, portal, login, account, email, subject, body) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Waiting rows ("ERRORWITHRETRY" ones once their retry_after, UTC like the
// claims' lease ends, has passed), and rows still "SENDING" whose claim's
// lease has ended (the instance that claimed them stopped or died; no lease
// end at all: an earlier version of the service picked them up, the last
// column); rows that another instance is claiming at the same moment are
// skipped, not waited for.
constexpr std::string_view kQueued =
    "SELECT uniq, created, portal, status, login, account, email, subject, body, retrycount, "
    "data_sent, status = 'SENDING' AND claim_until IS NULL FROM email WHERE portal = ? AND "
    "(status = ? OR (status = ? AND (retry_after IS NULL OR retry_after <= UTC_TIMESTAMP(6))) OR "
    "(status = 'SENDING' AND (claim_until IS NULL OR claim_until < UTC_TIMESTAMP(6)))) "
    "ORDER BY created ASC "
    "FOR UPDATE SKIP LOCKED";
// A row left "SENDING" by an earlier version, which kept no mark of a text
// already sent, ended as failed (the count raised as for a failed attempt).
constexpr std::string_view kGiveUp =
    "UPDATE email SET status = 'ERROR', retrycount = retrycount + 1, claimed_by = ? "
    "WHERE uniq = ?";
// A row taken over while "SENDING" whose text was marked as going out,
// recorded as sent without sending it again; the lapsed claim is kept in
// taken_from (set before claimed_by changes), so that its sender, if it
// knows that nothing went out, can still hand it back.
constexpr std::string_view kTakeAsSent =
    "UPDATE email SET status = 'SENT', taken_from = claimed_by, claimed_by = ?, "
    "claim_until = NULL WHERE uniq = ?";
constexpr std::string_view kMarkHead =
    "UPDATE email SET data_sent = 0, taken_from = '', status=?, "
    "claimed_by = ?, claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE (status=? or status=? or status='SENDING') and uniq in (?";
constexpr std::string_view kHold =
    "UPDATE email SET claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, "
    "data_sent = data_sent OR ? WHERE uniq = ? AND claimed_by = ? AND status = 'SENDING'";
// The stamp of a row under this claim, locked until the claim is renewed
// with it. Dates as UTC seconds since 1970 by DATETIME arithmetic alone, so
// no session time zone (and no hour a clock change makes ambiguous) can move
// a stored date.
constexpr std::string_view kStampOf =
    "SELECT message_id, TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', message_date) FROM email "
    "WHERE uniq = ? AND claimed_by = ? AND status = 'SENDING' FOR UPDATE";
constexpr std::string_view kStamp =
    "UPDATE email SET claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, message_id = ?, "
    "message_date = TIMESTAMPADD(SECOND, ?, '1970-01-01 00:00:00') WHERE uniq = ?";
constexpr std::string_view kUpdate =
    "UPDATE email SET status=?, retrycount=?, "
    "retry_after = IF(? > 0, UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, NULL) WHERE uniq=?";

constexpr std::string_view kWords[] = {"SEND",           "SENDING", "SENT",   "ERROR",
                                       "ERRORWITHRETRY", "INVALID", "UNKNOWN"};

// The zone of the service's own clock readings ("Created" of an answer).
const date::time_zone* LocalZone() {
  static const date::time_zone* zone = core::LocateZone("Local").value_or(nullptr);
  return zone;
}

std::string_view GoKind(const core::JsonValue& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

}  // namespace

std::string_view String(EmailAction a) {
  const auto i = static_cast<size_t>(a);
  return i < std::size(kWords) ? kWords[i] : "UNKNOWN";
}

EmailAction ParseEmailAction(std::string_view word) {
  for (size_t i = 0; i < std::size(kWords); ++i) {
    if (kWords[i] == word) return static_cast<EmailAction>(i);
  }
  return EmailAction::UNKNOWN;
}

core::Status DecodeEmailAction(std::string_view json, EmailAction& out) {
  out = EmailAction::UNKNOWN;
  auto doc = core::ParseJson(json, core::JsonStyle::kUnmarshal);
  if (!doc) return core::Fail(doc.error());
  const auto& v = doc->value();
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return core::Fail(
        core::ErrorKind::kInvalid,
        "json: cannot unmarshal " + std::string(GoKind(v)) + " into Go value of type string");
  }
  out = ParseEmailAction(v.get_ref<const std::string&>());
  return {};
}

void Email::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("Uniq", Uniq).Key("Created");
  if (core::IsZeroTime(Created)) {
    w.Time(Created);
  } else {
    w.String(core::FormatRFC3339In(Created, LocalZone()));
  }
  w.Field("Portal", Portal)
      .Field("Status", String(Status))
      .Field("Login", Login)
      .Field("Account", Account)
      .Field("Email", Email)
      .Field("Subject", Subject)
      .Field("Body", Body)
      .Field("RetryCount", RetryCount)
      .EndObject();
}

std::string Email::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("uniq", Uniq)
      .Field("created", Created)
      .Field("portal", Portal)
      .Field("status", String(Status))
      .Field("login", Login)
      .Field("account", Account)
      .Field("email address", Email)
      .Field("subject", Subject)
      .Field("body", Body)
      .Field("retry count", RetryCount)
      .EndObject();
  return w.Take();
}

core::Result<Email> InsertEmail(Database& h, Email e) {
  e.Created = std::chrono::system_clock::now();
  e.Status = EmailAction::SEND;
  auto r = h.Exec(kInsert, {e.Created, String(e.Status), e.Portal, e.Login, e.Account, e.Email,
                            e.Subject, e.Body});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to queue new email to send"));
  e.Uniq = static_cast<int64_t>(r->last_insert_id);
  return e;
}

core::Result<std::vector<Email>> GetQueuedEmails(db::Pool& pool, std::string_view portal,
                                                 const Claim& claim) {
  std::vector<Email> out;
  // Read committed: the scan keeps locks only on the rows it takes, so the
  // pick-ups of two portals running side by side never skip each other's
  // rows (repeatable read would hold every row a full scan passed).
  auto done =
      database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Database& h) -> core::Status {
        out.clear();
        auto rows = h.Query(
            kQueued, {portal, String(EmailAction::SEND), String(EmailAction::ERRORWITHRETRY)});
        if (!rows)
          return core::Fail(core::Wrap(rows.error(), "failed to get list of emails to send"));
        out.reserve(rows->size());
        for (const auto& row : *rows) {
          Email e;
          std::string status;
          int64_t data_sent = 0, earlier = 0;
          if (auto st =
                  row.Scan(e.Uniq, db::OrZero(e.Created), e.Portal, status, e.Login, e.Account,
                           e.Email, e.Subject, e.Body, e.RetryCount, data_sent, earlier);
              !st) {
            return core::Fail(core::Wrap(st.error(), "failed to parse email information"));
          }
          e.Status = ParseEmailAction(status);
          e.DataSent = e.Status == EmailAction::SENDING && data_sent != 0;
          if (e.DataSent) {
            if (auto r = h.Exec(kTakeAsSent, {claim.by, e.Uniq}); !r) {
              return core::Fail(core::Wrap(r.error(), "failed to update email status"));
            }
            e.Status = EmailAction::SENT;
            e.Settled = true;
          } else if (earlier != 0) {
            if (auto r = h.Exec(kGiveUp, {claim.by, e.Uniq}); !r) {
              return core::Fail(core::Wrap(r.error(), "failed to update email status"));
            }
            e.Status = EmailAction::ERROR;
            ++e.RetryCount;
            e.Settled = true;
          }
          out.push_back(std::move(e));
        }
        size_t to_mark = 0;
        for (const auto& e : out) to_mark += e.Settled ? 0 : 1;
        if (to_mark == 0) return {};
        std::string sql(kMarkHead);
        db::Params params{
            String(EmailAction::SENDING), claim.by,
            std::chrono::duration_cast<std::chrono::microseconds>(claim.lease).count(),
            String(EmailAction::SEND), String(EmailAction::ERRORWITHRETRY)};
        params.reserve(5 + to_mark);
        for (const auto& e : out) {
          if (e.Settled) continue;
          if (params.size() > 5) sql += ",?";
          params.emplace_back(e.Uniq);
        }
        sql += ")";
        if (auto r = h.Exec(sql, params); !r) {
          return core::Fail(core::Wrap(r.error(), "failed to update email status"));
        }
        return {};
      });
  if (!done) return core::Fail(done.error().error);
  return out;
}

core::Result<bool> HoldEmailClaim(db::Pool& pool, int64_t uniq, const Claim& claim,
                                  bool text_sent) {
  bool held = false;
  auto done = database::InTx(pool, [&](db::Database& h) -> core::Status {
    auto r =
        h.Exec(kHold, {std::chrono::duration_cast<std::chrono::microseconds>(claim.lease).count(),
                       int64_t{text_sent ? 1 : 0}, uniq, claim.by});
    if (!r) return core::Fail(core::Wrap(r.error(), "failed to renew email claim"));
    held = r->rows_affected == 1;
    return {};
  });
  if (!done) return core::Fail(done.error().error);
  return held;
}

core::Result<std::optional<EmailStamp>> HoldEmailStamp(db::Pool& pool, int64_t uniq,
                                                       const Claim& claim,
                                                       const EmailStamp& fresh) {
  std::optional<EmailStamp> held;
  auto done = database::InTx(pool, [&](db::Database& h) -> core::Status {
    held.reset();
    auto rows = h.Query(kStampOf, {uniq, claim.by});
    if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to stamp email"));
    if (rows->empty()) return {};  // another claim's now
    std::optional<std::string> id;
    std::optional<int64_t> secs;
    if (auto st = rows->front().Scan(id, secs); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to stamp email"));
    }
    EmailStamp stamp;
    if (id && !id->empty() && secs) {
      stamp = EmailStamp{core::TimePoint(std::chrono::seconds(*secs)), std::move(*id)};
    } else {
      stamp = EmailStamp{std::chrono::floor<std::chrono::seconds>(fresh.date), fresh.id};
    }
    const int64_t at =
        std::chrono::duration_cast<std::chrono::seconds>(stamp.date.time_since_epoch()).count();
    auto r =
        h.Exec(kStamp, {std::chrono::duration_cast<std::chrono::microseconds>(claim.lease).count(),
                        stamp.id, at, uniq});
    if (!r) return core::Fail(core::Wrap(r.error(), "failed to stamp email"));
    held = std::move(stamp);
    return {};
  });
  if (!done) return core::Fail(done.error().error);
  return held;
}

core::Status UpdateEmail(Database& h, const Email& e) {
  const int64_t delay = e.RetryDelay.count();
  auto r = h.Exec(kUpdate, {String(e.Status), e.RetryCount, delay, delay, e.Uniq});
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace database
