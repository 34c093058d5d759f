// Runs of new meters of the bulk import written with one statement per
// table: the meters, their "create" life notes and their opening reads, all
// read from one compact JSON text of the run's rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "database/database.h"

namespace database {

// What every meter of a run shares.
struct MeterRunHead {
  std::string_view portal;
  std::string_view account;  // of the meters, their notes and reads
  std::string_view locid;
  std::string_view login;   // of the notes
  core::TimePoint created;  // of the meters and their notes
  core::TimePoint billed;   // of the opening reads
};

// One meter of a run, appended to the run's JSON text (an array of rows;
// begin it with "[" and end it with "]"). id is the device ID as stored (the
// serial number when the file gives none); wh is the opening read in
// watt-hours, or none. The texts must be UTF-8.
struct MeterRunRow {
  std::string_view serial;
  std::string_view id;
  std::string_view com;
  std::string_view tariff;
  std::string_view sgc;
  std::string_view ti;
  int64_t keyrev = 0;
  int64_t keyexp = 0;
  int8_t basedate = 0;
  int8_t version = 0;
  std::string_view server;
  std::string_view wallet;
  bool has_read = false;
  double wh = 0;
};
void AppendMeterRunRow(std::string& json, const MeterRunRow& row);

// Whether a meter of any portal has a serial number of the run, or one of
// the run's device IDs as its serial number (as the database compares them).
[[nodiscard]] core::Result<bool> AnyMeterOfRun(Database& h, std::string_view json);

// Inserts the run's meters (subtariff "PrePaid"), then a "create" note of
// each ("Meter <serial> created via trinity importer") and the opening reads
// (source "initial", multiplier 1), in the rows' order. Gives the number of
// meters inserted; the database's error as it is (nothing of a failed
// statement is stored; the caller undoes the earlier ones).
[[nodiscard]] core::Result<int64_t> InsertMeterRun(Database& h, const MeterRunHead& head,
                                                   std::string json);

}  // namespace database
