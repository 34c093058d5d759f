/*
 * Obtains meter tokens through a queue table. NewRequest builds the request, addTokenReq inserts
 * it and waits until the row is answered, and the tokens then go out in Data. For commands other
 * than "vend", the meter's changes and a transactions row are committed together before any token
 * is handed over. The queue row's id links these steps: a failure after the insert tries to mark
 * that row failed. For portals in fake-token mode this code answers the row itself, so the same
 * wait and checks run on made-up tokens.
 */
#include "sts/sts.h"

#include <cmath>
#include <mutex>
#include <random>

#include "clog/clog.h"
#include "config/config.h"
#include "core/caller_text.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "database/meters.h"
#include "db/db.h"

namespace sts {
namespace {

constexpr std::string_view kKnown[] = {"upgrade",   "keychange", "maxpower",   "phaseunbal",
                                       "testmeter", "toprepaid", "topostpaid", "clear",
                                       "tamper",    "vend",      "issue"};

// Rounds half away from zero to `places` decimals, in 32-bit arithmetic.
float RoundTo(float v, float scale) { return std::round(v * scale) / scale; }

// Off unless the portal has its own entry that turns it on; a context without a configuration or
// an unlisted portal gets real tokens.
bool FakeTokens(const core::Context& ctx, const std::string& portal) {
  if (!ctx.config) return false;
  auto it = ctx.config->StsConfig.find(portal);
  return it != ctx.config->StsConfig.end() && it->second.GenFakeTokens;
}

// The token request of "keychange" and "upgrade": everything from the request.
database::STSToken changeRequest(const TokenReq& req, core::TimePoint now) {
  database::STSToken t;
  t.Portal = req.Portal;
  t.Command = req.Command;
  t.ID = req.SerialNumber;
  t.RequestDateTime = now;
  t.SGC = req.SGC;
  t.TI = req.TI;
  t.KRN = req.KRN;
  t.KEN = req.KEN;
  t.KeyType = req.KeyType;
  t.BaseDate = req.BaseDate;
  // TID keeps its default here; only tokenRequest works one out.
  return t;
}

// The token identifier time: now, plus a minute for each of the meter's
// requests answered within the last 10 minutes. A count that cannot be read
// fails the request: a token with a time that may repeat one is no token.
core::Result<core::TimePoint> getTimeWithOffSet(const core::Context& ctx, db::Pool& pool,
                                                const database::STSToken& t) {
  const auto& log = clog::From(ctx);
  const core::TimePoint now = ctx.Now();
  log.Debug("current time for token generation", {clog::Str("time", core::FormatRFC3339(now))});
  auto recent = database::GetRecentSTSTrans(pool, t);
  if (!recent) {
    return core::Fail(
        core::Wrap(recent.error(), "failed counting the meter's recent STS requests"));
  }
  const int64_t n = *recent;
  log.Debug("count of recent transactions for meter", {clog::Int("trans_count", n)});
  // With no recent request the time is used as it is. With three, a request at 12:00 gets 12:03,
  // which keeps it clear of the minutes its predecessors took.
  if (n < 1) return now;
  const core::TimePoint offset = now + std::chrono::minutes(n);
  log.Debug("current time for token after offset",
            {clog::Str("offset_time", core::FormatRFC3339(offset)), clog::Int("offset_value", n)});
  return offset;
}

// The token request of every other command: the meter's own STS parameters.
core::Result<database::STSToken> tokenRequest(const core::Context& ctx, db::Pool& pool,
                                              const TokenReq& req) {
  database::STSToken t;
  t.Portal = req.Portal;
  t.Command = req.Command;
  t.ID = req.SerialNumber;
  t.RequestDateTime = ctx.Now();
  // A meter that cannot be looked up fails here, before anything is queued.
  auto info = database::GetMeterSTSInfo(pool, req.SerialNumber);
  if (!info) return core::Fail(core::Wrap(info.error(), "failed looking up STS meter info"));
  t.SGC = info->SGC;
  t.TI = info->TI;
  t.KRN = info->KRN;
  t.KEN = info->KEN;
  t.KeyType = info->KeyType;
  t.BaseDate = info->BaseDate;
  // Called once t is filled, because the count of recent requests is asked for with the whole
  // token request.
  auto tid = getTimeWithOffSet(ctx, pool, t);
  if (!tid) return core::Fail(tid.error());
  t.TID = *tid;
  return t;
}

// Guards the random generator in FakeToken, which all threads share.
std::mutex g_random_mu;

// Test mode: answers the queue row with two made-up tokens.
void generateFakeTokens(const core::Context& ctx, db::Pool& pool, int64_t uniq) {
  const auto& log = clog::From(ctx);
  std::string tokens[2];
  for (int i = 0; i < 2; ++i) {
    log.Debug("generating token", {clog::Int("offset", i)});
    tokens[i] = FakeToken();
    log.Debug("generated token", {clog::Str("token", database::HiddenToken(tokens[i]))});
  }
  // A failure is only logged: addTokenReq goes on to wait for the row as it would for a real
  // answer, and reports what that wait yields.
  if (auto st = database::AnswerSTSMq(pool, uniq, tokens[0], tokens[1]); !st) {
    log.Error("failed to answer STS request in test mode", {clog::Err(st.error())});
  }
}

// The caller already has an error to return, so a failure to mark the row is logged and does not
// replace it.
void markFailed(const core::Context& ctx, db::Pool& pool, int64_t uniq) {
  if (auto st = database::MarkSTSMqFailed(pool, uniq); !st) {
    clog::From(ctx).Error("failed to mark STS request as failed", {clog::Err(st.error())});
  }
}

// Queues the request, waits for the answer and checks it. On success t
// holds the tokens; *uniq is the queue row (0 before the insert).
core::Status addTokenReq(const core::Context& ctx, db::Pool& pool, database::STSToken& t,
                         float units, const Wait& wait, int64_t& uniq) {
  const auto& log = clog::From(ctx);
  // A scale of 10 keeps one decimal: 1.25 is queued as 1.3. updateSTSParams later reads this
  // rounded amount.
  t.Amount = RoundTo(units, 10);
  auto id = database::InsertSTSMq(pool, t);
  if (!id) {
    log.Error("failed inserting new entry into the STS mq table", {clog::Err(id.error())});
    return core::Fail(core::Wrap(id.error(), "failed adding STS token request to MQ"));
  }
  // Set as soon as the row exists, so that NewRequest can mark it failed if a step after this
  // function goes wrong.
  uniq = *id;
  log.Debug("unique id got back from stsmq", {clog::Int("uniq", uniq)});
  // Has to come before the wait, which then finds the row answered.
  if (FakeTokens(ctx, t.Portal)) generateFakeTokens(ctx, pool, uniq);

  // The budget starts after the insert and runs on the steady clock, so a change of the system
  // time neither shortens nor extends it.
  const auto deadline = std::chrono::steady_clock::now() + wait.budget;
  auto answer = database::CheckZoduzTokens(pool, uniq, t, deadline, wait.pause);
  if (!answer) {
    log.Error("failed getting a response from prism", {clog::Err(answer.error())});
    markFailed(ctx, pool, uniq);
    return core::Fail(core::Wrap(answer.error(), "failed getting token response"));
  }
  // A refused answer carries texts in place of tokens: Token2 is the reason, returned to the
  // caller, and Token1 goes to the log. t.Token is cleared so that neither can pass for a token.
  if (answer->Refused()) {
    std::string msg =
        "invalid parameters passed to prism module, verify SGC, TI, KRN for the meter before "
        "attempting again. error reason: " +
        answer->Token2;
    log.Error(msg, {clog::Str("error", answer->Token1)});
    markFailed(ctx, pool, uniq);
    t.Token.clear();
    return core::Fail(core::ErrorKind::kInvalid, std::move(msg));
  }
  if (t.Token.empty()) {
    // An answer without a token delivers nothing to record or to hand out.
    log.Error("failed getting a response from prism", {clog::Str("error", "empty token")});
    markFailed(ctx, pool, uniq);
    return core::Fail(core::ErrorKind::kInvalid,
                      "failed getting token response: the answer holds no token");
  }
  return {};
}

// Rounds the amount to a whole number and returns a thousandth of it: 2500.4 gives 2.5. The
// arithmetic is in double, so the stored value does not pick up 32-bit rounding.
double Thousandths(float amount) {
  return std::round(static_cast<double>(amount) / 1000 * 1000) / 1000;
}

// Stores what the accepted token changes in the meter row.
core::Status updateSTSParams(db::Database& h, const database::STSToken& t) {
  const std::string& cmd = t.Command;
  // Each write runs only if the one before succeeded. All go through h, the caller's transaction,
  // so a failure at the last one also undoes the first.
  if (cmd == "upgrade") {
    if (auto st = database::SetMeterSTSVersion(h, t.Portal, t.ID, 6); !st) return st;
    if (auto st = database::DeleteMeterSTSMq(h, t.Portal, t.ID); !st) return st;
    return database::SetMeterSTSKeyData(h, t.Portal, t.ID, t);
  }
  if (cmd == "keychange") return database::SetMeterSTSKeyData(h, t.Portal, t.ID, t);
  if (cmd == "maxpower")
    return database::SetMeterSTSPowerMax(h, t.Portal, t.ID, Thousandths(t.Amount));
  if (cmd == "phaseunbal") {
    return database::SetMeterSTSPhaseUnbal(h, t.Portal, t.ID, Thousandths(t.Amount));
  }
  if (cmd == "toprepaid") return database::SetMeterSubtariff(h, t.Portal, t.ID, "PrePaid");
  if (cmd == "topostpaid") return database::SetMeterSubtariff(h, t.Portal, t.ID, "Arrears");
  // The remaining commands, such as "clear" or "tamper", change nothing in the meter row, yet
  // still get a transactions row.
  return {};
}

// Writes the transactions row of the token, with the meter's account and
// location ("unassigned" for a meter the registry does not hold). Links that
// cannot be read fail the row: it is never written without them.
core::Result<int64_t> createTrans(db::Database& h, database::STSToken t, std::string_view login,
                                  float units) {
  auto read = database::GetAccountLocIDFromMeter(h, t.ID);
  // Only a missing meter is tolerated; it goes on with default links. Any other read error stops
  // the row.
  if (!read && !read.error().Is(core::ErrorKind::kNoRows)) {
    return core::Fail(
        core::Wrap(read.error(), "failed looking up the meter's account and location"));
  }
  const database::MeterLinks links = read.value_or(database::MeterLinks{});
  // t is a copy, so replacing the queued amount with the one to record, at two decimals, does not
  // reach the caller's request.
  t.Amount = RoundTo(units, 100);
  auto id = database::InsertTokenToTransactions(h, t, links.Account, login, links.LocID);
  if (!id)
    return core::Fail(core::Wrap(id.error(), "failed to insert tokens into transactions table"));
  return id;
}

}  // namespace

// The match is exact and case-sensitive. NewRequest does not call this, so its caller has to:
// there an unlisted command would be queued like any other.
bool KnownCommand(std::string_view cmd) {
  for (auto k : kKnown) {
    if (k == cmd) return true;
  }
  return false;
}

std::string TokenReq::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("command", Command)
      .Field("serial_number", SerialNumber);
  // Zero units and empty key fields are left out, so the line shows only what the request set.
  if (Units != 0) w.Field("units", Units);
  core::OmitEmpty(w, "key_type", KeyType);
  core::OmitEmpty(w, "sgc", SGC);
  core::OmitEmpty(w, "ti", TI);
  core::OmitEmpty(w, "krn", KRN);
  core::OmitEmpty(w, "ken", KEN);
  core::OmitEmpty(w, "base_date", BaseDate);
  w.EndObject();
  return w.Take();
}

void Data::WriteJson(core::JsonWriter& w) const {
  w.BeginObject()
      .Field("trans_id", TransID)
      .Field("sts_command", Command)
      .Field("serialnumber", SerialNumber);
  // The stored error text passes through CallerText here, so ErrorMsg itself can keep the full
  // wording.
  core::OmitEmpty(w, "error_message", std::string(core::CallerText(ErrorMsg)));
  core::OmitEmpty(w, "token1", Token1);
  core::OmitEmpty(w, "token2", Token2);
  w.EndObject();
}

void Data::WriteLogJson(core::JsonWriter& w) const {
  // Works on a copy, so the real tokens stay in this object. Empty tokens are not masked, which
  // lets WriteJson still omit them.
  Data hidden = *this;
  if (!hidden.Token1.empty()) hidden.Token1 = database::HiddenToken(Token1);
  if (!hidden.Token2.empty()) hidden.Token2 = database::HiddenToken(Token2);
  hidden.WriteJson(w);
}

std::string FakeToken() {
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  std::string token = "T";
  // Held over all the draws, since each one changes the shared generator. The result has 20
  // characters: the "T" and 19 digits, so it never reads as an all-digit token.
  std::lock_guard lock(g_random_mu);
  for (int i = 0; i < 19; ++i) token.push_back(static_cast<char>('0' + digit(gen)));
  return token;
}

core::Status NewRequest(const core::Context& ctx, db::Pool& pool, std::string_view login,
                        const TokenReq& req, Data& out, const Wait& wait) {
  const auto& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("STS token to generate", {clog::Raw("token_request", req.LogObject())});
  }
  // Clears what an earlier use left behind. Command and SerialNumber are set at once so that a
  // failure also names them.
  out = Data{};
  out.Command = req.Command;
  out.SerialNumber = req.SerialNumber;
  // Every failure leaves through here, so out then holds the error text and neither tokens nor a
  // transaction id.
  auto fail = [&](core::Error err) -> core::Status {
    log.Error("failed to generate STS token request", {clog::Err(err)});
    out.ErrorMsg = err.message();
    out.Token1.clear();
    out.Token2.clear();
    out.TransID = 0;
    return core::Fail(std::move(err));
  };

  // These two commands bring the key data in the request; the others take it from the meter's
  // stored parameters and also get an identifier time.
  core::Result<database::STSToken> built = (req.Command == "keychange" || req.Command == "upgrade")
                                               ? changeRequest(req, ctx.Now())
                                               : tokenRequest(ctx, pool, req);
  if (!built) return fail(built.error());
  database::STSToken& t = *built;

  const bool credit = req.Command == "vend" || req.Command == "issue";
  // Credit is queued in thousandths of the requested units: 1250 becomes 1.25, which addTokenReq
  // rounds to 1.3. For "issue" the transactions row still records 1250.
  const float units = credit ? req.Units / 1000.0f : req.Units;
  int64_t uniq = 0;
  if (auto st = addTokenReq(ctx, pool, t, units, wait, uniq); !st) return fail(st.error());

  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("token request", {clog::Raw("tq", t.LogObject())});
  }

  // The meter's new parameters and the token's transactions row stand or
  // fall together; the answered queue row is marked failed when they fall.
  // A credit token ("vend") changes neither.
  const bool record = req.Command != "vend";
  // These commands record no units; for "maxpower" and "phaseunbal" the value reaches the meter
  // row through t.Amount instead.
  const float trans_units = (req.Command == "maxpower" || req.Command == "keychange" ||
                             req.Command == "testmeter" || req.Command == "phaseunbal")
                                ? 0.0f
                                : req.Units;
  // Stays 0 for "vend", which therefore returns tokens without a transaction id.
  int64_t trans_id = 0;
  // The lambda's failure is returned through InTx, and trans_id counts only once done holds: an id
  // from an uncommitted insert is dropped by fail.
  auto done = !record ? db::TxResult{} : database::InTx(pool, [&](db::Tx& tx) -> core::Status {
    if (auto st = updateSTSParams(tx, t); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to store the meter's STS parameters"));
    }
    auto id = createTrans(tx, t, login, trans_units);
    if (!id) return core::Fail(id.error());
    trans_id = *id;
    return {};
  });
  if (!done) {
    core::Error err = done.error().error;
    if (done.error().step == database::TxStep::kCommit) {
      err = core::Wrap(err, "failed to commit the token's changes");
    }
    // Runs on the pool after the transaction has ended, so the mark is not undone along with it.
    markFailed(ctx, pool, uniq);
    return fail(std::move(err));
  }

  // Housekeeping only: the token is already accepted and recorded, so a failure here must not
  // withhold it.
  if (auto st = database::PurgeOldSTSMq(pool); !st) {
    log.Error("failed to remove old STS requests", {clog::Err(st.error())});
  }
  out.Token1 = !t.Token.empty() ? t.Token[0] : std::string();
  // An answer may hold a single token; the second then stays empty and is left out of the JSON.
  out.Token2 = t.Token.size() > 1 ? t.Token[1] : std::string();
  out.TransID = trans_id;
  return {};
}

}  // namespace sts
