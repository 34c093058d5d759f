// The parts of the bulk import: fixed headers and row checks, the row
// processors of each table and mode, and the linking of imported rows.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clog/clog.h"
#include "connector/connector.h"
#include "database/customers.h"
#include "database/locations.h"
#include "database/meters.h"
#include "database/number_holds.h"
#include "importer/importer.h"
#include "meter/comtype.h"

namespace db {
class Tx;
}
namespace clog {
class Logger;
}

namespace importer {

using Row = core::CsvRecord;

// The file's line of data row i (counted from 0 after the header).
inline int64_t LineOf(size_t i) { return static_cast<int64_t>(i) + 2; }

// A run of a file's data rows: base is the index of rows[0] among all of them.
struct Rows : std::span<Row> {
  Rows(std::span<Row> rows, size_t first = 0) : std::span<Row>(rows), base(first) {}
  // The file's line of rows[i].
  int64_t Line(size_t i) const { return LineOf(base + i); }
  size_t base = 0;
};

// ---- Helpers of the row processors.

// The meter installation time of a locations update row: a bare
// year-month-day of the years 1678 to 2261 is midnight UTC of that day; any
// other text is logged as a warning and gives the current time.
core::TimePoint UpdateInstallDate(const core::Context& ctx, std::string_view text);

// text, the line number and tail as one message.
core::Error LineError(std::string_view text, int64_t line, std::string_view tail = {});
// A row, or a pair of texts, as a JSON list for the log, each text cut as
// JsonWriter::ForLog cuts it (a cell may be most of the file).
std::string RowJson(const Row& row);
std::string PairJson(std::string_view a, std::string_view b);
// The info line of a row: its line number and its values, both under "row".
void LogRow(const clog::Logger& log, std::string_view msg, int64_t line, const Row& row);
// Logs a row's or a file's failure at error level; at info level when the
// file's transaction was lost to a conflict or a lock wait (the file runs
// again, and that run decides), and at warning level when another running
// import holds a key of the file (the caller sends the file again).
// h: the file's transaction (or the pool, where the failure is its own).
void LogFailure(const clog::Logger& log, const db::Database& h, const core::Error& err,
                std::string_view msg, std::initializer_list<clog::Field> fields,
                std::source_location loc = std::source_location::current());
// The level of LogFailure's line.
clog::Level FailureLevel(const db::Database& h, const core::Error& err);
// The login of the caller of the request.
const std::string& CallerLogin(const core::Context& ctx);
// Records a life note of the caller with the keys, event and description.
// Errors: "failed to record life note: %w" (making or writing it).
[[nodiscard]] core::Status RecordNote(const core::Context& ctx, db::Database& tx,
                                      std::string_view portal, std::string_view account,
                                      std::string_view locid, std::string_view serial,
                                      std::string_view event, std::string description);
// A key as the database compares it, for keys made of printable ASCII only:
// letters in one case, trailing blanks dropped. Two keys with the same form
// may be equal for the database; keys with other bytes have no form (rows
// holding them go through the single-row steps, which ask the database).
std::optional<std::string> KeyForm(std::string_view key);

// The fixed headers: a file's first record must equal the one of its table,
// name by name.
inline constexpr std::array<std::string_view, 14> customerHeader = {
    "contract", "name",     "phone1", "phone2", "sms1",       "sms2",    "email",
    "address1", "address2", "city",   "state",  "postalcode", "locname", "serialnum"};
inline constexpr std::array<std::string_view, 11> locationHeader = {
    "locname", "locaddr1", "locaddr2",         "loccity",  "locstate", "loczip",
    "loclat",  "loclong",  "meterinstalldate", "contract", "serialnum"};
inline constexpr std::array<std::string_view, 16> meterHeader = {
    "serialnum", "deviceid", "comtype",  "tariff",      "sgc",      "ti",
    "keyrev",    "keyexp",   "basedate", "sts_version", "maxpower", "addactiveread",
    "server",    "wallet",   "contract", "locname"};

// The file's first record against the fixed header of its table; a table
// that is none of the three passes.
// Errors: "column count of CSV file (%d) does not match expected count (%d)",
// "column %d is not %s in CSV file" (columns counted from 1).
[[nodiscard]] core::Status verifyFileHeader(std::string_view table, const Row& header);
[[nodiscard]] core::Status verifyHeader(const Row& header, std::span<const std::string_view> want);

// The required fields of one data row; the message of the first blank one
// ("<column> field cannot be left blank", the wallet's own message). The
// e-mail column of a customers row holds one whole address ("email field is
// not a valid email address").
[[nodiscard]] core::Status verifyCustomerRow(const Row& row);
[[nodiscard]] core::Status verifyLocationRow(const Row& row);
[[nodiscard]] core::Status verifyMeterRow(const Row& row);
// Whether a meters row passes the checks made of it alone, in both modes,
// before anything else: its required fields and its whole numbers' range.
[[nodiscard]] bool MeterRowReadable(const Row& row);

// The commands to meters that a file's changes owe. Their mq rows are
// written in the file's transaction; the lines go to the connector only
// after the commit (SendOwed), and a rolled-back file sends nothing.
struct Owed {
  // The enrolment lines of the linking ("ENROLLPPM", "UNENROLLPPM").
  struct Line {
    connector::Request req;
    database::Meter meter;  // as the link write left it
    std::string portal;     // the linking portal
  };
  std::vector<Line> lines;
  // The switches of communication type of meter rows.
  meter::OwedCommands switches;
};

// Sends what a committed file owes: the switches' commands, the enrolment
// lines, and for every "ENROLLPPM" the delayed "SETCREDIT" on the executor.
void SendOwed(const core::Context& ctx, db::Pool& pool, const Owed& owed);

// A row processor: handles the data rows of a file in order on the file's
// transaction, adds to the result, and stops at the first failing row with
// an error naming its line. The caller rolls the transaction back then.
struct FileHold;

// hold: what an insert file holds (its numbers, its token).
using RowProcessor = core::Status (*)(const core::Context& ctx, db::Tx& tx, Rows rows,
                                      std::string_view portal, Data& data, Owed& owed,
                                      const FileHold& hold);

core::Status parseCustomersInsert(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold& hold);
core::Status parseCustomersUpdate(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold& hold);
core::Status parseLocationsInsert(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold& hold);
core::Status parseLocationsUpdate(const core::Context& ctx, db::Tx& tx, Rows rows,
                                  std::string_view portal, Data& data, Owed& owed,
                                  const FileHold& hold);
core::Status parseMetersInsert(const core::Context& ctx, db::Tx& tx, Rows rows,
                               std::string_view portal, Data& data, Owed& owed,
                               const FileHold& hold);
core::Status parseMetersUpdate(const core::Context& ctx, db::Tx& tx, Rows rows,
                               std::string_view portal, Data& data, Owed& owed,
                               const FileHold& hold);

// Records the opening read of an imported meter: kWh x 1000 Wh, billed now,
// multiplier 1, source "initial", with the meter's portal, account, locid,
// name, serial number and device ID; the insert's error as it is.
[[nodiscard]] core::Status addFirstRead(const core::Context& ctx, db::Database& h,
                                        const database::Meter& meter, double kwh);

// ---- New keys that stay new until their rows are stored.

// What an insert file holds while it runs: the block of numbers of its new
// records (customers: account numbers, locations: location IDs; row i of
// the file takes the block's number i), and the token under which it holds
// the block and the keys its rows check.
struct FileHold {
  const database::NumberHold* numbers = nullptr;  // null: the file draws no numbers
  std::string holder;
  std::string table;
  // Set when a claim of the file's keys waited in vain for another file's
  // key: the file's runs from then on look for who holds its keys first.
  mutable bool met_another = false;
};

// The identifier of data row index (counted from 0 after the header) of a
// file that holds numbers.
std::string NewNumber(const FileHold& hold, size_t index);

// Claims the keys (column 0) of the rows that pass the row check, up to the
// first that fails, in the file's transaction (database/import_keys.h), so
// that the check that each is new holds until the file's records are
// stored. A key that another running file holds makes the claim wait a
// moment and fail, which loses the transaction; the file's run again then
// reads who holds it, without waiting, and fails with HeldByAnother naming
// that file's table and the key, and its portal when it is this file's own
// (or, the other file ended meanwhile, meets its records). The numbers that
// other running files hold count as their keys: a customers key equal to a
// held account number, a locations key equal to a held location ID fails
// the same way ("... holds new account number K ...").
// Errors: HeldByAnother and its like for numbers; the database's as they are.
[[nodiscard]] core::Status ClaimKeys(const core::Context& ctx, db::Tx& tx, const FileHold& hold,
                                     std::string_view portal, Rows rows,
                                     core::Status (*check)(const Row&));

// Deletes the keys that ClaimKeys claimed for these rows, in the file's
// transaction. The database's error as it is.
[[nodiscard]] core::Status ReleaseKeys(db::Tx& tx, const FileHold& hold, Rows rows,
                                       core::Status (*check)(const Row&));
// The row check of a table's rows (verifyCustomerRow, ...); null for none.
using RowCheck = core::Status (*)(const Row&);
RowCheck RowCheckOf(std::string_view table);

// The failure of a file of own_portal that needs a key another running file
// of holder_portal holds: "another import of portal P into T holds K ..."
// when both are one portal, "an import of another portal into T holds K ..."
// when not.
core::Error HeldByAnother(std::string_view holder_portal, std::string_view own_portal,
                          std::string_view table, std::string_view key);

// The steps of an insert file at which tests hold it.
enum class ImportStep {
  kNumbersDrawn,  // its numbers drawn, before its transaction begins
  kBeforeClaim,   // a run of rows' keys about to be claimed
  kKeysClaimed,   // a run of rows' keys claimed, before they are checked
  kRowsWritten,   // every row written, before the keys and the numbers are let go
};
// Called at each step with the table and the portal of the file; tests hold
// imports there. Nothing by default; set only while no import runs.
void SetImportStepHookForTest(
    std::function<void(ImportStep step, std::string_view table, std::string_view portal)> hook);
void AtImportStep(ImportStep step, std::string_view table, std::string_view portal);

// ---- Linking of imported rows.

// The keys of a link ("account", "sn", "locid").
using TrinityMap = std::map<std::string, std::string>;

// The records of one link and its keys.
struct TrinityDetails {
  database::Customer* Customer = nullptr;
  database::Location* Location = nullptr;
  database::Meter* Meter = nullptr;
  TrinityMap Keys;
  Owed* owed = nullptr;  // where the link's commands go
};

// The customer's current meter and location ("unassigned" placeholders when
// it has none). Errors: "failed to get customer: %w", "failed to get meter:
// %w", "failed to get location: %w".
struct MeterLoc {
  database::Meter Meter;
  database::Location Location;
};
[[nodiscard]] core::Result<MeterLoc> getMeterLoc(const core::Context& ctx, db::Database& h,
                                                 const database::Customer& c);

// The meter with that serial number (any portal; "unassigned": the
// placeholder). Error: "failed to get meter: %w".
[[nodiscard]] core::Result<database::Meter> getMeter(db::Database& h, std::string_view serial);
// The portal's location with that ID ("unassigned": the placeholder).
// Error: "failed to get location: %w".
[[nodiscard]] core::Result<database::Location> getLocation(db::Database& h, std::string_view portal,
                                                           std::string_view locid);

// Links a customer row's customer to the location and meter its row names
// (keys: the row's locname and serialnum). The customer's own meter and
// location records (details) are given by getMeterLoc.
[[nodiscard]] core::Status trinityFromCustomer(const core::Context& ctx, db::Tx& tx,
                                               TrinityDetails& details,
                                               const std::vector<std::string>& keys);
// Links a location row's location to the customer and meter of its keys,
// loading the meter that the location holds.
[[nodiscard]] core::Status trinityFromLocation(const core::Context& ctx, db::Tx& tx,
                                               TrinityDetails& details);
// Links a meter row's meter to the customer and location of its keys,
// loading the location that the meter holds.
[[nodiscard]] core::Status trinityFromMeter(const core::Context& ctx, db::Tx& tx,
                                            TrinityDetails& details);

// ---- Link synchronisation.

// Brings the details' location and meter in line with the keys "locid" (or,
// when it is empty, "sn"), then moves the customer of "account" into them or
// out of them. Link writes change the records too; a "MultiSpeak_MLPP"
// meter's enrolment commands go to details.owed.
[[nodiscard]] core::Status UpdateAccountLoc(const core::Context& ctx, db::Tx& tx,
                                            TrinityDetails& details);

}  // namespace importer
