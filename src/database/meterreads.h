// Table meterreads: one row per register reading of a meter, with the usage
// and plausibility rules that every new reading goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "database/database.h"

namespace core {
struct Context;
}

namespace database {

struct Meter;

// Status words of a reading that the usage rules skip; an empty status is a
// good reading.
inline constexpr std::string_view kReadSuspect = "SUSPECT";
inline constexpr std::string_view kReadInvalid = "INVALID";

// One reading. Registers are watt-hours (var-hours for the reactive ones)
// once stored. MeterName, Reading, Usage and MeterState are never read from
// the table; Usage is written to usagediff by InsertMeterRead.
struct MeterRead {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Account;
  std::string LocID;
  std::string MeterName;
  std::string SerialNumber;
  core::TimePoint BillingTimestamp = core::kZeroTime;
  double Multiplier = 0;
  double Reading = 0;
  double Usage = 0;
  std::string DeviceID;
  std::string Source;
  std::string Status;
  int64_t TimezoneIndex = 0;
  core::TimePoint LastMod = core::kZeroTime;
  double SumForwardActive = 0;
  double SumReverseActive = 0;
  double SumForwardReactive = 0;
  double SumReverseReactive = 0;
  int64_t UsageDiff = 0;
  int64_t TOUBucket1Wh = 0;
  int64_t DemandPeakW = 0;
  int64_t Estimate = 0;
  std::optional<std::string> XML;
  std::string MeterState;  // "connected", "disconnected" or "unknown" on import

  // The import and query form: portal, account, locid, metername,
  // serialnumber, datetime, ... (zero values of the "omitted" keys left out).
  void WriteJson(core::JsonWriter& w) const;
  // The log form ("uniq", "portal", "account", ..., "meterstate").
  std::string LogObject() const;
};

using MeterReads = std::vector<MeterRead>;

// A JSON array of the readings, or null for none.
void WriteJson(core::JsonWriter& w, const MeterReads& reads);

// Stores one reading under the usage and plausibility rules: the usage since
// the previous good reading (with the register's roll-over), "SUSPECT" by the
// limits of the reading's portal (from the context's configuration), then
// the insert. A reading whose (serialnumber, billingtimestamp) is already
// stored is dropped without an error; every other failure of the insert
// (a value too long, out of range ...) is returned as the database gives it.
// An empty portal is taken from the meter registry.
// Errors: the previous-reading lookup's error (only for a forward register
// above 0), "failed to get average usage for meter: %w", the insert's error.
[[nodiscard]] core::Status InsertMeterRead(const core::Context& ctx, Database& h,
                                           const MeterRead& read);

// Stores a meter's opening reading as it is (portal, account, locid,
// serialnumber, deviceid, source, billingtimestamp, multiplier,
// sumforwardactive, usagediff). A duplicate is an error.
[[nodiscard]] core::Status InsertFirstRead(Database& h, const MeterRead& read);
// InsertFirstRead for many readings in one statement (all rows or none).
[[nodiscard]] core::Status InsertFirstReads(Database& h, std::span<const MeterRead> reads);

// Every reading stored under the meter's portal and serial number, in the
// order the database gives them. Errors: "failed to get all reads for meter:
// %w", "failed to parse meter read information: %w".
[[nodiscard]] core::Result<MeterReads> GetAllMeterReads(Database& h, const Meter& m);

// The same with billing times from `from` to `to`, both included. Errors:
// "failed to get list of meter reads for date range: %w", "failed to parse
// meter read information: %w".
[[nodiscard]] core::Result<MeterReads> GetAllMeterReadsDateRange(Database& h, const Meter& m,
                                                                 core::TimePoint from,
                                                                 core::TimePoint to);

// The readings of GetAllMeterReads (`from` the zero time) or of
// GetAllMeterReadsDateRange handed over one at a time as they are read,
// without keeping them. Their errors; a failure of each is passed back as it is.
using MeterReadFn = std::function<core::Status(const MeterRead&)>;
[[nodiscard]] core::Status GetMeterReadsEach(Database& h, const Meter& m, core::TimePoint from,
                                             core::TimePoint to, const MeterReadFn& each);

// The usage of the meter on the account not billed yet, in kWh: the sum of
// usagediff / 1000 over its good readings (empty status, a source other
// than "SUSPECT", usagediff above 0) billed within the last two days of the
// database server's clock. No such reading gives 0.
[[nodiscard]] core::Result<double> GetUnbilledUsage(Database& h, std::string_view serial,
                                                    std::string_view account);

// The largest number with that many decimal digits (10^digits - 1).
double meterMaxRead(int digits);

// Stores many readings with exactly the outcome of passing each to
// InsertMeterRead in time order (readings of one instant in the order
// given), whatever the order of the list, but with one transaction per call
// for the rows: the previous good reading and the seven-day average of each
// meter are read once per writer and carried forward in memory, duplicates
// are found with one query per call, and the rows go out in a few bulk
// executions of the insert. A reading whose row the database is certain to
// refuse (a value its column cannot hold, told from the column types the
// server reports: a text too long or not UTF-8, a number out of range) is
// found as the batch is planned: it fails alone with the refusal, is never
// sent, and the readings after it are measured as if it had not come, so a
// batch with refused readings costs what a clean one does. When the insert
// is refused all the same (a refusal only the database knows, a trigger's
// say; or a row the database dropped that was not known to be a
// duplicate), it is rolled back and the refused
// readings are found by halving: each half of a refused part is tried whole
// and a refused half halved again, down to single readings that go through
// InsertMeterRead on their own (so a failure is reported for its reading
// alone); each reading is stored once, in time order, measured against the
// one stored before it, and tried in a logarithm of the batch's
// transactions at most however many readings are refused. When planning fails every
// reading goes through InsertMeterRead on its own. A failure of the
// database's own (db::IsDatabaseCause: unreached, lost, a refused
// privilege, a missing table, a read-only or full server) is no reading's
// fault: the batch is not split, and the writer stops for good: every
// reading of that batch and of every later one fails with that error
// unwritten, so no reading is stored after one that is not. With a guard,
// each of its transactions runs the guard last; once the guard says the
// work is no longer the writer's, the writer stops for good in the same way
// with NotOurs. Readings stored by other writers while a writer lives are
// not seen by its carried-forward state (as two single inserts at the same
// moment do not see each other).
class MeterReadWriter {
 public:
  MeterReadWriter(const core::Context& ctx, db::Pool& pool, WriteGuard guard = {});
  ~MeterReadWriter();
  MeterReadWriter(const MeterReadWriter&) = delete;
  MeterReadWriter& operator=(const MeterReadWriter&) = delete;

  // One status per reading, in the order of the list.
  std::vector<core::Status> Store(const MeterReads& reads);

  // Store in steps, so that the next batch is made ready while one is
  // written: Submit plans the readings in the calling thread and hands the
  // rows to the writer's own thread, after the batch before it is written;
  // a batch's statuses (one per reading, in the order of its list) go to its
  // `done` in the calling thread, batch after batch in the order given, from
  // a later Submit or from Flush. A batch whose write is refused is stored
  // as Store does before the next one is written, and the next one is
  // planned again. Flush waits for the batch being written and tells its
  // done; a writer that ends with a batch being written waits for the write
  // without telling its done. `progress`, the caller's position after the
  // batch, goes to the guard of the transaction that stores the whole batch
  // at once (none where the batch is stored in parts or one by one).
  using Done = std::function<void(const MeterReads& reads, std::vector<core::Status>& statuses)>;
  void Submit(MeterReads reads, Done done, std::optional<int64_t> progress = std::nullopt);
  void Flush();
  // Reads what is stored of these meters (serial numbers as stored) that
  // the writer does not know yet, ahead of their first batch. A failure is
  // left for their batch to meet.
  void Preload(const std::vector<std::string>& serials);
  // An empty list to fill for a next Submit: the memory of a batch already
  // told, so that a large list is not made afresh for every batch.
  MeterReads Spare();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace database
