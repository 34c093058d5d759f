/*
 * Passes token requests through the table stsmq and records the results in transactions and
 * meters. InsertSTSMq stores a request and returns its key; CheckZoduzTokens polls that row until
 * token1 is set and adds the tokens to the STSToken, from which InsertTokenToTransactions then
 * writes a transaction. AnswerSTSMq can fill in the answer from this side, and MarkSTSMqFailed
 * closes a request without one. The remaining functions read or set a meter's columns or remove
 * queue rows.
 */
#include "database/sts.h"

#include <cctype>
#include <cmath>
#include <thread>

#include "core/json_writer.h"
#include "core/strconv.h"

namespace database {
namespace {

constexpr std::string_view kMeterSTSInfo =
    "SELECT sgc, ststi, stskeyrev, stsexpnum, sts_key_type, sts_base_date FROM meters "
    "WHERE serialnumber = ? LIMIT 1";
// Rows without a token_time don't count, because a comparison with NULL is not true. The ten
// minutes are measured on the database's clock.
constexpr std::string_view kRecent =
    "SELECT COUNT(uniq) FROM stsmq WHERE edsn = ? AND token_time > NOW() - INTERVAL 10 MINUTE";
// token1 is not among the columns: the waiting side takes a non-NULL token1 as the sign that the
// answer is there.
constexpr std::string_view kInsert =
    "INSERT INTO stsmq (portal, status, command, edsn, amount, request_dt, key_type, sgc, ti, "
    "krn, ken, base_date, tid) VALUES (?, 'CREATE', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kAnswer = "SELECT token1, token2 FROM stsmq WHERE uniq = ?";
// Leaves token1 as it is, so this status alone does not end a wait in CheckZoduzTokens.
constexpr std::string_view kFailed =
    "UPDATE stsmq SET status = 'FAILED', complete_dt = NOW() WHERE uniq = ?";
// Sets the tokens and the status in one statement, so a reader that finds token1 also finds token2
// of the same answer.
constexpr std::string_view kSelfAnswer =
    "UPDATE stsmq SET status = 'CREATED', token1 = ?, token2 = ?, complete_dt = NOW() "
    "WHERE uniq = ?";
constexpr std::string_view kPurge = "DELETE FROM stsmq WHERE request_dt < NOW() - INTERVAL 1 DAY";
constexpr std::string_view kDeleteMeter = "DELETE FROM stsmq WHERE portal = ? AND edsn = ?";
constexpr std::string_view kInsertToken =
    "INSERT INTO transactions (portal, account, type, status, substatus, amount, cctrans, "
    "authcode, payinfo, description, created, wh, source, arrears, charges, services, ststoken, "
    "paid, currency, serialnumber, login, locid) "
    "VALUES (?, ?, ?, 'APPROVED', ?, 0, '0', '0', '', '', ?, ?, 'web', 0, 0, 0, ?, 0, 'FREE', ?, "
    "?, ?)";
constexpr std::string_view kSetVersion =
    "UPDATE meters SET sts_version = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetKeyData =
    "UPDATE meters SET sgc = ?, ststi = ?, stskeyrev = ?, stsexpnum = ?, sts_key_type = ?, "
    "sts_base_date = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetPowerMax =
    "UPDATE meters SET stspowermax = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetPhaseUnbal =
    "UPDATE meters SET stsphaseunbal = ? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetSubtariff =
    "UPDATE meters SET subtariff = ? WHERE portal = ? AND serialnumber = ?";

struct SubStatus {
  std::string_view command;
  std::string_view substatus;
};
// Commands are matched exactly, in lower case. Two commands may share a substatus, as toprepaid
// and topostpaid do, so the command can't be recovered from it.
constexpr SubStatus kSubStatus[] = {
    {"clear", "CLEAR"},
    {"issue", "FREE"},
    {"ststi", "STSTI"},
    {"tamper", "TAMPER"},
    {"upgrade", "STSUPGRADE"},
    {"maxpower", "MAXPOWER"},
    {"testmeter", "METERTEST"},
    {"toprepaid", "STSVENDMODE"},
    {"topostpaid", "STSVENDMODE"},
    {"changesgc", "SGCCHANGE"},
    {"keychange", "STSKEYCHANGE"},
    {"phaseunbal", "STSPHASE"},
};

// Keeps only success or failure and drops the row count: an UPDATE or DELETE that matches no row
// still counts as success for the callers.
core::Status Changed(const core::Result<db::ExecResult>& r) {
  if (!r) return core::Fail(r.error());
  return {};
}

// The TI text as the 32-bit number the module takes; 0 when it is none.
float TINumber(std::string_view text) {
  auto v = core::ParseFloat(text, 32);
  // Text such as "inf" or "nan" may parse as a number but is no usable TI, so it becomes 0 just
  // like text that doesn't parse.
  if (!v || !std::isfinite(*v)) return 0;
  return static_cast<float>(*v);
}

}  // namespace

// Lets the log show that a token was there, and its length, without the token: one of 20
// characters gives "hidden (20 characters)".
std::string HiddenToken(std::string_view token) {
  return "hidden (" + std::to_string(token.size()) + " characters)";
}

std::string STSToken::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject()
      .Field("portal", Portal)
      .Field("command", Command)
      .Field("serial_number", ID)
      .Field("units", Amount)
      .Field("request_datetime", RequestDateTime)
      .Field("key_type", KeyType)
      .Field("sgc", SGC)
      .Field("ti", TI)
      .Field("krn", KRN)
      .Field("ken", KEN)
      .Field("base_date", BaseDate)
      .Field("tid", TID);
  // The tokens appear only in hidden form, and a request without tokens has neither key.
  if (!Token.empty()) w.Field("token1", HiddenToken(Token[0]));
  if (Token.size() == 2) w.Field("token2", HiddenToken(Token[1]));
  w.EndObject();
  return w.Take();
}

// True for "Error: " followed at once by a digit, as in "Error: 12"; "Error: " alone or "Error:
// none" is not a refusal. The size test comes first because it guards the index of the character
// after the prefix.
bool STSAnswer::Refused() const {
  constexpr std::string_view kPrefix = "Error: ";
  return Token1.size() > kPrefix.size() && Token1.starts_with(kPrefix) &&
         std::isdigit(static_cast<unsigned char>(Token1[kPrefix.size()])) != 0;
}

core::Result<MeterSTSInfo> GetMeterSTSInfo(Database& h, std::string_view serial) {
  auto row = h.QueryRow(kMeterSTSInfo, {serial});
  if (!row) return core::Fail(row.error());
  MeterSTSInfo info;
  // The targets must stand in the order of the SELECT: KRN takes stskeyrev and KEN takes
  // stsexpnum. A NULL stskeyrev reads as 0.
  if (auto st =
          row->Scan(info.SGC, info.TI, db::OrZero(info.KRN), info.KEN, info.KeyType, info.BaseDate);
      !st) {
    return core::Fail(st.error());
  }
  return info;
}

core::Result<int64_t> GetRecentSTSTrans(Database& h, const STSToken& t) {
  auto row = h.QueryRow(kRecent, {t.ID});
  if (!row) return core::Fail(row.error());
  int64_t n = 0;
  if (auto st = row->Scan(n); !st) return core::Fail(st.error());
  return n;
}

core::Result<int64_t> InsertSTSMq(Database& h, const STSToken& t) {
  auto r = h.Exec(kInsert, {t.Portal, t.Command, t.ID, t.Amount, t.RequestDateTime, t.KeyType,
                            t.SGC, TINumber(t.TI), t.KRN, t.KEN, t.BaseDate, t.TID});
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to add STS request to MQ"));
  // The key is what the caller later polls with, so an insert that yields none is reported as a
  // failure and not returned as 0.
  if (r->last_insert_id == 0) {
    return core::Fail(core::Error(core::ErrorKind::kInternal,
                                  "failed to add STS request to MQ: no key was assigned"));
  }
  return static_cast<int64_t>(r->last_insert_id);
}

// Polls by key until token1 is no longer NULL, the deadline passes or a query fails. Found tokens
// are appended to t.Token, so it should come in empty: the log and the transaction treat a list of
// exactly two as a pair. A refusal text in token1 is appended as well, so the caller must ask
// Refused() before using t.Token as tokens.
core::Result<STSAnswer> CheckZoduzTokens(Database& h, int64_t uniq, STSToken& t,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::chrono::milliseconds pause) {
  for (;;) {
    // Tested before each query, so a deadline that has already passed fails without reading the
    // row.
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Fail(core::ErrorKind::kUnavailable, std::string(kNoAnswerText));
    }
    auto row = h.QueryRow(kAnswer, {uniq});
    if (!row) return core::Fail(row.error());
    // An empty token1 is an answer too: only NULL means waiting, and empty texts are not appended.
    if (!row->IsNull(0)) {
      STSAnswer a;
      if (auto st = row->Scan(a.Token1, db::OrZero(a.Token2)); !st) return core::Fail(st.error());
      if (!a.Token1.empty()) t.Token.push_back(a.Token1);
      if (!a.Token2.empty()) t.Token.push_back(a.Token2);
      return a;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // Never sleeps past the deadline. Should it pass between the test above and here, left is
    // negative, the sleep returns at once and the next round fails.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  }
}

core::Status MarkSTSMqFailed(Database& h, int64_t uniq) { return Changed(h.Exec(kFailed, {uniq})); }

core::Status AnswerSTSMq(Database& h, int64_t uniq, std::string_view token1,
                         std::string_view token2) {
  return Changed(h.Exec(kSelfAnswer, {token1, token2, uniq}));
}

core::Status PurgeOldSTSMq(Database& h) { return Changed(h.Exec(kPurge)); }

core::Status DeleteMeterSTSMq(Database& h, std::string_view portal, std::string_view serial) {
  return Changed(h.Exec(kDeleteMeter, {portal, serial}));
}

// Gives an empty view for a command that is not in the table.
std::string_view STSSubStatus(std::string_view command) {
  for (const auto& s : kSubStatus) {
    if (s.command == command) return s.substatus;
  }
  return {};
}

core::Result<int64_t> InsertTokenToTransactions(Database& h, const STSToken& t,
                                                std::string_view account, std::string_view login,
                                                std::string_view locid) {
  if (t.Token.empty()) {
    return core::Fail(core::ErrorKind::kInvalid, "no token to record");
  }
  std::string token = t.Token[0];
  // Two tokens share the one ststoken column, joined by a hyphen: "111" and "222" become
  // "111-222".
  if (t.Token.size() == 2) token += "-" + t.Token[1];
  const std::string_view type =
      (t.Command == "freeissue" || t.Command == "specialfreeissue") ? "FREE" : "MGMT";
  // wh holds whole watt-hours: the amount is rounded half away from zero.
  const auto wh = static_cast<int64_t>(std::llround(static_cast<double>(t.Amount)));
  // The ten values follow the placeholders of kInsertToken, where the amounts of money are fixed
  // at 0; only wh carries the size of the issue.
  auto r = h.Exec(kInsertToken, {t.Portal, account, type, STSSubStatus(t.Command),
                                 std::chrono::system_clock::now(), wh, token, t.ID, login, locid});
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->last_insert_id);
}

core::Status SetMeterSTSVersion(Database& h, std::string_view portal, std::string_view serial,
                                int64_t version) {
  return Changed(h.Exec(kSetVersion, {version, portal, serial}));
}

// Stores the key data of t as the meter's own, in the columns GetMeterSTSInfo reads. TI goes in as
// its text here, whereas InsertSTSMq sends it as a number.
core::Status SetMeterSTSKeyData(Database& h, std::string_view portal, std::string_view serial,
                                const STSToken& t) {
  return Changed(
      h.Exec(kSetKeyData, {t.SGC, t.TI, t.KRN, t.KEN, t.KeyType, t.BaseDate, portal, serial}));
}

core::Status SetMeterSTSPowerMax(Database& h, std::string_view portal, std::string_view serial,
                                 double value) {
  return Changed(h.Exec(kSetPowerMax, {value, portal, serial}));
}

core::Status SetMeterSTSPhaseUnbal(Database& h, std::string_view portal, std::string_view serial,
                                   double value) {
  return Changed(h.Exec(kSetPhaseUnbal, {value, portal, serial}));
}

core::Status SetMeterSubtariff(Database& h, std::string_view portal, std::string_view serial,
                               std::string_view subtariff) {
  return Changed(h.Exec(kSetSubtariff, {subtariff, portal, serial}));
}

}  // namespace database
