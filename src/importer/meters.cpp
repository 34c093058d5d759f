// Meter rows: import (new meters with their STS data, links, notes and
// opening reads) and update (STS data and settings of existing meters, a
// switch of communication type, re-linking).
//
// Import applies runs of plain rows (rows that pass their checks, link
// nothing and whose serial number no earlier row of the run has) with one
// look for existing serial numbers and one insert each of meters, notes and
// opening reads per run; every other row goes through the single-row steps.
// Both give the same rows, answers and texts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "clog/clog.h"
#include "core/quote.h"
#include "core/strconv.h"
#include "database/com.h"
#include "database/life.h"
#include "database/meter_import.h"
#include "database/meterreads.h"
#include "database/trinity.h"
#include "db/db.h"
#include "importer/internal.h"
#include "life/life.h"

namespace importer {
namespace {

using database::kUnassigned;

// Column positions of a meters row.
enum MeterColumn : size_t {
  kSerial = 0,
  kDeviceID = 1,
  kComType = 2,
  kTariff = 3,
  kSGC = 4,
  kTI = 5,
  kKeyRev = 6,
  kKeyExp = 7,
  kBaseDate = 8,
  kStsVersion = 9,
  kMaxPower = 10,
  kAddActiveRead = 11,
  kServer = 12,
  kWallet = 13,
  kContract = 14,
  kLocName = 15,
};

constexpr std::string_view kComNone = "none";
constexpr std::string_view kComSTS = "STS";
constexpr size_t kRunRows = 4096;  // rows of a run at most
constexpr std::string_view kRunSavepoint = "SAVEPOINT importer_meter_run";
constexpr std::string_view kRunRollback = "ROLLBACK TO SAVEPOINT importer_meter_run";

std::string OnLine(int64_t line) { return "error on line " + std::to_string(line); }

// A whole number of the file: an empty text, or one that is no whole number,
// is 0; a whole number outside the bits' range is an error.
core::Result<int64_t> WholeNumber(std::string_view text, int bits) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return int64_t{0};
  for (char c : digits) {
    if (c < '0' || c > '9') return int64_t{0};
  }
  return core::ParseInt(text, bits);  // only the range can fail here
}

// A decimal number of the file; NaN, infinities and values whose scale
// leaves the finite range do not read as one.
core::Result<double> DecimalNumber(std::string_view text, double scale = 1) {
  auto v = core::ParseFloat(text, 64);
  if (!v) return v;
  if (!std::isfinite(*v) || !std::isfinite(*v * scale)) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "strconv.ParseFloat: parsing " + core::Quote(text) + ": not a finite number");
  }
  return v;
}

// The whole numbers of a row (keyrev, keyexp, basedate, sts_version).
struct WholeNumbers {
  int64_t KeyRev = 0;
  int64_t KeyExp = 0;
  int8_t BaseDate = 0;
  int8_t Version = 0;
};

core::Result<WholeNumbers> ReadWholeNumbers(const Row& row) {
  WholeNumbers n;
  auto keyrev = WholeNumber(row[kKeyRev], 64);
  if (!keyrev) return core::Fail(keyrev.error());
  auto keyexp = WholeNumber(row[kKeyExp], 64);
  if (!keyexp) return core::Fail(keyexp.error());
  auto basedate = WholeNumber(row[kBaseDate], 8);
  if (!basedate) return core::Fail(basedate.error());
  auto version = WholeNumber(row[kStsVersion], 8);
  if (!version) return core::Fail(version.error());
  n.KeyRev = *keyrev;
  n.KeyExp = *keyexp;
  n.BaseDate = static_cast<int8_t>(*basedate);
  n.Version = static_cast<int8_t>(*version);
  return n;
}

// The new meter of an import row; Account and LocID hold the row's contract
// and locname as they are.
database::Meter NewMeterOf(const Row& row, std::string_view portal, const WholeNumbers& n) {
  database::Meter m;
  m.Portal = std::string(portal);
  m.SerialNumber = row[kSerial];
  m.ID = row[kDeviceID];
  m.Com = row[kComType];
  m.Tariff = row[kTariff];
  m.SGC = row[kSGC];
  m.STSTI = row[kTI];
  m.STSKeyRev = n.KeyRev;
  m.STSExpNum = n.KeyExp;
  m.STSBaseDate = n.BaseDate;
  m.STSVersion = n.Version;
  m.Server = row[kServer];
  m.AMIWallet = row[kWallet];
  m.Account = row[kContract];
  m.LocID = row[kLocName];
  return m;
}

// Communication types of import rows: "none" or a type of table com, each
// name looked up once per file.
class ComCheck {
 public:
  bool Valid(db::Tx& tx, const std::string& com) {
    if (com == kComNone) return true;
    auto it = known_.find(com);
    if (it != known_.end()) return it->second;
    return known_.emplace(com, database::ValidateComTypeTx(tx, com)).first->second;
  }

 private:
  std::unordered_map<std::string, bool> known_;
};

// The opening read of a meter (kWh as read from the file).
database::MeterRead FirstReadOf(const database::Meter& m, double kwh, core::TimePoint now) {
  database::MeterRead r;
  r.Portal = m.Portal;
  r.Account = m.Account;
  r.LocID = m.LocID;
  r.MeterName = m.Name;
  r.SerialNumber = m.SerialNumber;
  r.DeviceID = m.ID;
  r.BillingTimestamp = now;
  r.Multiplier = 1;
  r.Source = "initial";
  r.SumForwardActive = kwh * 1000;
  return r;
}

void LogFirstRead(const clog::Logger& log, const database::Meter& m, const database::MeterRead& r) {
  log.LogLazy(clog::Level::kInfo, "creating first read for meter",
              [&] { return std::vector<clog::Field>{clog::Raw("meter", m.LogObject())}; });
  log.LogLazy(clog::Level::kInfo, "inserting meter read",
              [&] { return std::vector<clog::Field>{clog::Raw("meterread", r.LogObject())}; });
}

// The opening read's value of an import row, or none (comtype "STS", or no
// value given). An unreadable value is 0.
std::optional<double> OpeningKWh(const Row& row) {
  const std::string& text = row[kAddActiveRead];
  if (row[kComType] == kComSTS || text.empty()) return std::nullopt;
  return DecimalNumber(text, 1000).value_or(0.0);
}

// The same, with a warning for an unreadable value.
std::optional<double> OpeningKWh(const clog::Logger& log, const Row& row) {
  const std::string& text = row[kAddActiveRead];
  if (row[kComType] == kComSTS || text.empty()) return std::nullopt;
  auto v = DecimalNumber(text, 1000);
  if (v) return *v;
  log.Warn("value given for addactiveread is invalid, falling back to 0",
           {clog::StrCut("addactiveread", text), clog::Err(v.error())});
  return 0.0;
}

// Whether a device ID of a row is another meter's serial number (as the
// database compares them): the serial number would always win, and the
// device ID name no meter. own is the meter's key (0 for a new meter); an
// empty device ID (the serial number once stored) is never another's.
core::Result<bool> SerialOfAnother(db::Tx& tx, std::string_view id, int64_t own) {
  if (id.empty()) return false;
  auto other = database::GetMeter(tx, id, "");
  if (other) return other->Uniq != 0 && other->Uniq != own;  // "unassigned": no row
  if (other.error().Is(core::ErrorKind::kNoRows)) return false;
  return core::Fail(other.error());
}

core::Error DeviceIDTaken(std::string_view id) {
  return core::Error(core::ErrorKind::kInvalid,
                     "device ID " + std::string(id) + " is the serial number of another meter");
}

core::Status RowRefused(const clog::Logger& log, const core::Error& err, int64_t line) {
  log.Error("row failed data validation", {clog::Int("row", line - 1), clog::Err(err)});
  return core::Fail(core::Wrap(err, OnLine(line)));
}

// ---- One import row at a time.

// Whether an insert was refused by the unique key of serial numbers.
bool IsSerialTaken(const core::Error& err) {
  return db::IsDuplicateKey(err) &&
         err.message().find("meters_serialnumber_unique") != std::string::npos;
}

struct ImportState {
  ComCheck coms;
  // Whether a contract and a locname of "unassigned" are stored so (no
  // customer or location of the portal answers to that key), looked up once.
  std::optional<bool> unassigned_stays;
  // Serial numbers (in their key form) of the run being gathered.
  std::unordered_set<std::string> seen;
  // The largest text of a run so far, to make the next one's room at once.
  size_t run_text = 0;
};

core::Status InsertOne(const core::Context& ctx, db::Tx& tx, const Row& row, int64_t line,
                       std::string_view portal, Data& data, Owed& owed, ImportState& state) {
  const auto& log = clog::From(ctx);
  if (auto st = verifyMeterRow(row); !st) return RowRefused(log, st.error(), line);
  auto numbers = ReadWholeNumbers(row);
  if (!numbers) return RowRefused(log, numbers.error(), line);
  database::Meter m = NewMeterOf(row, portal, *numbers);
  auto not_created = [&](const core::Error& err) -> core::Status {
    LogFailure(log, tx, err, "failed creating new meter entity", {clog::Err(err)});
    return core::Fail(core::Wrap(core::Wrap(err, OnLine(line)), "failed creating new meter"));
  };
  // Only a type of the catalogue (or "none") ever names a connector pipe.
  if (!state.coms.Valid(tx, m.Com)) {
    // A catalogue the database failed to read says nothing of the type.
    if (const core::Error* lost = tx.Lost()) return not_created(*lost);
    return not_created(core::Error(core::ErrorKind::kInvalid, m.Com + " is not a valid com-type"));
  }
  // A serial number names one meter in every portal.
  if (auto existing = database::GetMeter(tx, m.SerialNumber, ""); existing) {
    return not_created(
        core::Error(core::ErrorKind::kConflict, "meter " + m.SerialNumber + " already exists"));
  } else if (!existing.error().Is(core::ErrorKind::kNoRows)) {
    return not_created(existing.error());
  }
  auto taken = SerialOfAnother(tx, m.ID, 0);
  if (!taken) return not_created(taken.error());
  if (*taken) return not_created(DeviceIDTaken(m.ID));
  auto inserted = database::InsertMeter(tx, m, true);
  if (!inserted && IsSerialTaken(inserted.error())) {
    // Another import stored the meter after the look above.
    return not_created(
        core::Error(core::ErrorKind::kConflict, "meter " + m.SerialNumber + " already exists"));
  }
  if (!inserted) return not_created(inserted.error());
  const std::string& contract = row[kContract];
  const std::string& locname = row[kLocName];
  if (m.ID.empty()) m.ID = m.SerialNumber;  // as stored
  if (contract != kUnassigned || locname != kUnassigned) {
    auto linked = [&]() -> core::Status {
      auto stored = database::GetMeter(tx, m.SerialNumber, "");
      if (!stored) return core::Fail(stored.error());
      m.Uniq = stored->Uniq;
      m.Account = stored->Account;
      m.LocID = stored->LocID;
      TrinityDetails details{nullptr, nullptr, &m, {}, &owed};
      details.Keys["account"] = contract;
      details.Keys["locid"] = locname;
      return trinityFromMeter(ctx, tx, details);
    }();
    if (!linked) {
      LogFailure(log, tx, linked.error(), "failed updating meter entity",
                 {clog::Err(linked.error())});
      return core::Fail(
          core::Wrap(core::Wrap(linked.error(), OnLine(line)), "failed to create trinity"));
    }
  }
  auto note = life::NewNote(portal, m.Account, m.LocID, m.SerialNumber, "create");
  if (!note) return core::Fail(core::Wrap(note.error(), "failed to record life note"));
  note->Login = CallerLogin(ctx);
  note->Description = "Meter " + m.SerialNumber + " created via trinity importer";
  if (auto st = life::RecordLifeNote(ctx, tx, *note); !st) {
    LogFailure(log, tx, st.error(), "failed creating life note", {clog::Err(st.error())});
    return core::Fail(core::Wrap(
        core::Error(st.error().kind(), st.error().message() + " on line " + std::to_string(line)),
        "failed to record life note"));
  }
  if (auto kwh = OpeningKWh(log, row)) {
    if (auto st = addFirstRead(ctx, tx, m, *kwh); !st) {
      log.LogLazy(clog::Level::kError, "failed adding first read for meter", [&] {
        return std::vector<clog::Field>{clog::Raw("meter", m.LogObject()), clog::Err(st.error())};
      });
      return core::Fail(
          core::Wrap(core::Wrap(st.error(), OnLine(line)), "failed to record first read"));
    }
  }
  data.Imported += *inserted;
  return {};
}

// ---- Runs of plain rows.

bool AsciiOnly(const Row& row) {
  for (const std::string& cell : row) {
    for (char c : cell) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

// Whether a row whose contract and locname are "unassigned" stores them so
// (no customer or location of the portal answers to "unassigned").
bool UnassignedStays(db::Tx& tx, std::string_view portal, ImportState& state) {
  if (!state.unassigned_stays) {
    auto account = database::lookupByContract(tx, portal, kUnassigned);
    auto locid = database::lookupByLocname(tx, portal, kUnassigned);
    state.unassigned_stays = account && *account == kUnassigned && locid && *locid == kUnassigned;
  }
  return *state.unassigned_stays;
}

// The plain rows from rows[from] on (at most kRunRows).
size_t PlainPrefix(db::Tx& tx, Rows rows, size_t from, std::string_view portal,
                   ImportState& state) {
  std::unordered_set<std::string>& seen = state.seen;
  seen.clear();
  const size_t end = std::min(rows.size(), from + kRunRows);
  size_t i = from;
  for (; i < end; ++i) {
    const Row& row = rows[i];
    if (!verifyMeterRow(row) || !ReadWholeNumbers(row)) break;
    if (row[kContract] != kUnassigned || row[kLocName] != kUnassigned) break;
    // Texts with other bytes than ASCII are bound as they are, one row at a time.
    if (!AsciiOnly(row)) break;
    if (!state.coms.Valid(tx, row[kComType])) break;
    // "unassigned" stands for no meter: the single-row steps refuse it.
    if (row[kSerial] == kUnassigned) break;
    auto form = KeyForm(row[kSerial]);
    if (!form || seen.contains(*form)) break;
    // A device ID that is the serial number of an earlier row of the run:
    // the single-row steps refuse it.
    if (!row[kDeviceID].empty()) {
      auto id_form = KeyForm(row[kDeviceID]);
      if (!id_form || (*id_form != *form && seen.contains(*id_form))) break;
    }
    seen.insert(*form);
  }
  if (i > from && !UnassignedStays(tx, portal, state)) return 0;
  return i - from;
}

// The log lines of a run row's opening read, with the records made only for
// the lines that are written.
void LogRunRead(const clog::Logger& log, const Row& row, std::string_view portal,
                const WholeNumbers& n, double kwh, core::TimePoint now) {
  auto meter = [&] {
    database::Meter m = NewMeterOf(row, portal, n);
    if (m.ID.empty()) m.ID = m.SerialNumber;
    return m;
  };
  log.LogLazy(clog::Level::kInfo, "creating first read for meter",
              [&] { return std::vector<clog::Field>{clog::Raw("meter", meter().LogObject())}; });
  log.LogLazy(clog::Level::kInfo, "inserting meter read", [&] {
    const database::Meter m = meter();
    return std::vector<clog::Field>{clog::Raw("meterread", FirstReadOf(m, kwh, now).LogObject())};
  });
}

// Applies rows[from, from + n) as plain rows; false when the run must go
// through the single-row steps instead (nothing of it is stored then).
core::Result<bool> ApplyRun(const core::Context& ctx, db::Tx& tx, Rows rows, size_t from, size_t n,
                            std::string_view portal, Data& data, ImportState& state) {
  // The life note of each meter needs a portal; the single-row steps report it.
  if (portal.empty()) return false;
  const auto& log = clog::From(ctx);
  const core::TimePoint now = ctx.Now();
  // The run's rows in one compact text, read by each of the run's statements.
  std::string json;
  json.reserve(state.run_text);
  json += '[';
  for (size_t i = 0; i < n; ++i) {
    const Row& row = rows[from + i];
    const WholeNumbers numbers = *ReadWholeNumbers(row);
    database::MeterRunRow r;
    r.serial = row[kSerial];
    r.id = row[kDeviceID].empty() ? row[kSerial] : row[kDeviceID];
    r.com = row[kComType];
    r.tariff = row[kTariff];
    r.sgc = row[kSGC];
    r.ti = row[kTI];
    r.keyrev = numbers.KeyRev;
    r.keyexp = numbers.KeyExp;
    r.basedate = numbers.BaseDate;
    r.version = numbers.Version;
    r.server = row[kServer];
    r.wallet = row[kWallet];
    if (auto kwh = OpeningKWh(row)) {
      r.has_read = true;
      r.wh = *kwh * 1000;
    }
    database::AppendMeterRunRow(json, r);
  }
  json += ']';
  state.run_text = std::max(state.run_text, json.size());
  auto any = database::AnyMeterOfRun(tx, json);
  if (!any || *any) return false;  // the single-row steps name the row
  for (size_t i = 0; i < n; ++i) {
    const Row& row = rows[from + i];
    if (auto kwh = OpeningKWh(log, row)) {
      LogRunRead(log, row, portal, *ReadWholeNumbers(row), *kwh, now);
    }
  }
  const database::MeterRunHead head{
      portal, kUnassigned, kUnassigned, CallerLogin(ctx), std::chrono::system_clock::now(), now};
  if (auto st = tx.Exec(kRunSavepoint); !st) return false;
  auto inserted = database::InsertMeterRun(tx, head, std::move(json));
  if (!inserted) {
    log.Info("a run of meter rows goes row by row", {clog::Err(inserted.error())});
    if (auto st = tx.Exec(kRunRollback); !st) return core::Fail(st.error());
    return false;
  }
  data.Imported += *inserted;
  return true;
}

}  // namespace

bool MeterRowReadable(const Row& row) { return verifyMeterRow(row) && ReadWholeNumbers(row); }

core::Status addFirstRead(const core::Context& ctx, db::Database& h, const database::Meter& meter,
                          double kwh) {
  const database::MeterRead read = FirstReadOf(meter, kwh, ctx.Now());
  LogFirstRead(clog::From(ctx), meter, read);
  return database::InsertFirstRead(h, read);
}

core::Status parseMetersInsert(const core::Context& ctx, db::Tx& tx, Rows rows,
                               std::string_view portal, Data& data, Owed& owed,
                               const FileHold& hold) {
  // A serial number found new stays new until its meter is inserted (the
  // unique key holds it too; the claim tells a file that meets another's
  // serial number so at once).
  if (auto st = ClaimKeys(ctx, tx, hold, portal, rows, verifyMeterRow); !st) return st;
  ImportState state;
  size_t i = 0;
  while (i < rows.size()) {
    const size_t plain = PlainPrefix(tx, rows, i, portal, state);
    if (plain > 1) {
      auto applied = ApplyRun(ctx, tx, rows, i, plain, portal, data, state);
      if (!applied) return core::Fail(applied.error());
      if (*applied) {
        i += plain;
        continue;
      }
      // The run goes row by row; its failing row ends the file.
      for (size_t end = i + plain; i < end; ++i) {
        if (auto st = InsertOne(ctx, tx, rows[i], rows.Line(i), portal, data, owed, state); !st) {
          return st;
        }
      }
      continue;
    }
    if (auto st = InsertOne(ctx, tx, rows[i], rows.Line(i), portal, data, owed, state); !st) {
      return st;
    }
    ++i;
  }
  return {};
}

core::Status parseMetersUpdate(const core::Context& ctx, db::Tx& tx, Rows rows,
                               std::string_view portal, Data& data, Owed& owed, const FileHold&) {
  const auto& log = clog::From(ctx);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const int64_t line = rows.Line(i);
    auto refused = [&](const core::Error& err) -> core::Status {
      log.Error(
          "row failed data validation",
          {clog::Int("row", line - 1), clog::Raw("row contents", RowJson(row)), clog::Err(err)});
      return core::Fail(core::Wrap(err, OnLine(line)));
    };
    if (auto st = verifyMeterRow(row); !st) return refused(st.error());
    auto numbers = ReadWholeNumbers(row);
    if (!numbers) return refused(numbers.error());
    const std::string& serial = row[kSerial];
    auto found = database::GetMeter(tx, serial, "");
    if (found && found->Portal != portal && found->Portal != kUnassigned) {
      // Another portal's meter is not found.
      found = core::Fail(core::ErrorKind::kNoRows,
                         "no meter found with serial number: " + serial + " or ID: ");
    }
    if (!found) {
      LogFailure(log, tx, found.error(), "failed looking up existing meter",
                 {clog::StrCut("serialnum", serial), clog::Err(found.error())});
      return core::Fail(core::Wrap(found.error(), OnLine(line)));
    }
    database::Meter& m = *found;
    const std::string former_account = m.Account;
    m.Portal = std::string(portal);
    m.ID = row[kDeviceID];
    m.Tariff = row[kTariff];
    m.SGC = row[kSGC];
    m.STSTI = row[kTI];
    m.STSKeyRev = numbers->KeyRev;
    m.STSExpNum = numbers->KeyExp;
    m.STSBaseDate = numbers->BaseDate;
    m.STSVersion = numbers->Version;
    m.STSPowerMax = DecimalNumber(row[kMaxPower]).value_or(0);
    m.Server = row[kServer];
    m.AMIWallet = row[kWallet];
    auto failed = [&](const core::Error& err) -> core::Status {
      LogFailure(log, tx, err, "failed updating meter entity", {clog::Err(err)});
      return core::Fail(core::Wrap(err, OnLine(line)));
    };
    auto taken = SerialOfAnother(tx, m.ID, m.Uniq);
    if (!taken) return failed(taken.error());
    if (*taken) return refused(DeviceIDTaken(m.ID));
    auto changed = database::UpdateMeterImportTx(tx, m);
    if (!changed) return failed(changed.error());
    int64_t count = *changed;
    const std::string& com = row[kComType];
    const size_t switches_before = owed.switches.switches.size();
    if (com != m.Com) {
      // The record keeps its type below; the switch owes its commands.
      if (auto st = meter::TrinityUpdateCom(ctx, tx, m, com, owed.switches); !st) {
        return failed(st.error());
      }
      if (count == 0) count = 1;
    }
    const std::string& contract = row[kContract];
    const std::string& locname = row[kLocName];
    if (m.Account != contract || m.LocID != locname) {
      TrinityDetails details{nullptr, nullptr, &m, {}, &owed};
      details.Keys["account"] = contract;
      details.Keys["locid"] = locname;
      if (auto st = trinityFromMeter(ctx, tx, details); !st) return failed(st.error());
      if (count == 0) count = 1;
    }
    if (owed.switches.switches.size() > switches_before &&
        owed.switches.switches.back().meter.Com == meter::kComMLPP) {
      // An enrolment (and its credit) is for the customer and location that
      // the row leaves the meter with.
      database::Meter& switched = owed.switches.switches.back().meter;
      switched.Account = m.Account;
      switched.LocID = m.LocID;
    }
    if (locname != m.LocID && locname != kUnassigned) m.LocID = locname;
    const std::string description = "Meter " + serial + " updated";
    if (auto st = RecordNote(ctx, tx, m.Portal, m.Account, m.LocID, serial, "update", description);
        !st) {
      return st;
    }
    if (contract == kUnassigned) {
      if (auto st = RecordNote(ctx, tx, m.Portal, former_account, kUnassigned, kUnassigned,
                               "update", description);
          !st) {
        return st;
      }
    }
    data.Updated += count;
  }
  return {};
}

}  // namespace importer
