// The driver: header check, one transaction per file, the row processor of
// the mode and table, commit.
#include <optional>
#include <string>
#include <utility>

#include "clog/clog.h"
#include "config/config.h"
#include "core/quote.h"
#include "database/claims.h"
#include "database/database.h"
#include "database/number_holds.h"
#include "db/db.h"
#include "importer/hold_renewal.h"
#include "importer/internal.h"

namespace importer {
namespace {

enum class Mode { kImport, kUpdate };

struct Dispatch {
  std::string_view table;
  RowProcessor import;
  RowProcessor update;
  std::string_view import_failed;  // logged when the row processor fails
  std::string_view update_failed;
};

constexpr Dispatch kTables[] = {
    {"customers", parseCustomersInsert, parseCustomersUpdate,
     "failed importing new customers into Vantu", "failed updating customers in Vantu"},
    {"locations", parseLocationsInsert, parseLocationsUpdate,
     "failed importing new locations into Vantu", "failed updating locations in Vantu"},
    {"meters", parseMetersInsert, parseMetersUpdate, "failed importing new meters into Vantu",
     "failed updating meters in Vantu"},
};

// parseImportData and parseUpdateData: the row processor of the table.
core::Status parseData(const core::Context& ctx, db::Tx& tx, Rows rows, std::string_view table,
                       std::string_view portal, Data& data, Owed& owed, Mode mode,
                       const FileHold& hold) {
  const auto& log = clog::From(ctx);
  const bool importing = mode == Mode::kImport;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug(importing ? "starting process of processing import data"
                        : "starting process of processing update data",
              {clog::StrCut("table", table), clog::Count("records_count", rows.size()),
               clog::Raw(importing ? "recolds" : "records", core::CsvRecordsJson(rows)),
               clog::StrCut("portal", portal)});
  }
  for (const auto& t : kTables) {
    if (t.table != table) continue;
    if (auto st = (importing ? t.import : t.update)(ctx, tx, rows, portal, data, owed, hold); !st) {
      LogFailure(log, tx, st.error(), importing ? t.import_failed : t.update_failed,
                 {clog::Err(st.error())});
      return st;
    }
    log.LogLazy(clog::Level::kDebug, importing ? "imported records" : "updated records", [&] {
      return std::vector<clog::Field>{
          clog::Raw(importing ? "importedRecords" : "updated records", data.LogObject())};
    });
    return {};
  }
  core::Error err(core::ErrorKind::kInvalid,
                  "invalid table for trinity importer " + core::Quote(table));
  log.Error(importing ? "unknown table name given for import through trinity importer"
                      : "unknown table name given for update through trinity importer",
            {clog::StrCut("table", table), clog::StrCut("portal", portal), clog::Err(err)});
  return core::Fail(std::move(err));
}

// rollbackFailedTrans: the rollback of a failed file has been made; its own
// failure is only logged, the row's error is what the caller reports.
void rollbackFailedTrans(const clog::Logger& log, const core::Status& rolled_back) {
  if (!rolled_back) log.Error("failed rolling back transaction", {clog::Err(rolled_back.error())});
}

// A file whose hold of numbers lapsed and was taken by another draw (its
// renewals failed for a whole lease): nothing of it may commit.
// The instance's trouble, not the caller's: it is answered as the
// database's busy rows (503), and the file may be sent again.
core::Error NumbersLapsed() {
  db::NoteTrouble(db::Trouble::kBusy);
  return core::Error(core::ErrorKind::kUnavailable,
                     "the hold of the file's new numbers lapsed before the file ended");
}

// Data rows read from the file's text at a time: the rows of a file are
// never all held as cells at once.
constexpr size_t kRowsPerChunk = 4096;

// The answer to a file whose numbers could not be drawn, as the first row's
// numbering failure reads.
core::Error NumbersFailed(const clog::Logger& log, std::string_view table,
                          const core::Error& cause) {
  const bool customers = table == "customers";
  const std::string text =
      customers ? "failed creating new customer on line 2"
                : "failed to create location: failed creating new location on line 2";
  if (database::IsMissingCounter(cause)) {
    // The installation's to set up: the service never makes the rows.
    log.Error(customers ? "table numbers has no row \"customers\": no account number can be given"
                        : "table numbers has no row \"locations\": no location ID can be given",
              {clog::StrCut("counter", table), clog::Err(cause)});
    return core::Error(core::ErrorKind::kNotFound, text);
  }
  log.Error("failed to draw the numbers of the file's new records",
            {clog::StrCut("counter", table), clog::Err(cause)});
  return core::Error(cause.kind(), text);
}

// Whether an import file of the table claims its rows' keys, and whether it
// draws numbers for them.
bool ClaimsKeys(Mode mode, std::string_view table) {
  return mode == Mode::kImport &&
         (table == "customers" || table == "locations" || table == "meters");
}
bool DrawsNumbers(Mode mode, std::string_view table) {
  return mode == Mode::kImport && (table == "customers" || table == "locations");
}

core::Result<Data> Run(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                       std::string_view table, const core::CsvFile& file, Mode mode) {
  const auto& log = clog::From(ctx);
  const bool importing = mode == Mode::kImport;
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug(importing ? "records to import" : "records to update",
              {clog::StrCut("portal", portal), clog::StrCut("table", table),
               clog::Count("records_count", file.size()),
               clog::Raw("records", core::CsvRecordsJson(file))});
  }
  if (file.empty()) return Data{};  // the routes refuse an empty file
  if (auto st = verifyFileHeader(table, file.Read(0, 1).front()); !st) {
    if (importing) return core::Fail(st.error());
    return core::Fail(core::Wrap(st.error(), "failed to parse file headers"));
  }
  // An insert file holds its new keys under a claim of its own: the block
  // of numbers of its rows, drawn before its transaction (the counter is
  // shared by every portal and locked only while the block is drawn), and
  // the keys its rows check.
  FileHold hold;
  hold.table = std::string(table);
  const config::Config& cfg = config::FromContext(ctx);
  const database::Claim claim =
      database::NewClaim(config::InstanceName(cfg), config::LeaseLength(cfg));
  if (ClaimsKeys(mode, table)) hold.holder = claim.by;
  std::optional<database::NumberHold> numbers;
  if (DrawsNumbers(mode, table) && file.size() > 1) {
    auto drawn =
        database::HoldNumbers(pool, table, static_cast<int64_t>(file.size() - 1), claim, portal);
    if (!drawn) return core::Fail(NumbersFailed(log, table, drawn.error()));
    numbers = std::move(*drawn);
    hold.numbers = &*numbers;
  }
  // The hold is renewed while the file runs, whatever it does, up to the
  // statement that ends it.
  std::optional<HoldRenewal> renewal;
  if (numbers) {
    renewal.emplace(pool, *numbers, claim.lease);
    AtImportStep(ImportStep::kNumbersDrawn, table, portal);
  }
  Data data;
  Owed owed;
  // Read committed: each check reads what is committed when it runs, so a
  // file that met another's key sees that file's records once it ended.
  const db::Isolation iso =
      ClaimsKeys(mode, table) ? db::Isolation::kReadCommitted : db::Isolation::kRepeatableRead;
  auto done = database::InTx(pool, iso, [&](db::Tx& tx) -> core::Status {
    data = Data{};  // a unit of work that may run again
    owed = Owed{};
    if (renewal) renewal->Start();
    size_t from = 1;
    do {
      if (renewal && renewal->Lost()) return core::Fail(NumbersLapsed());
      std::vector<Row> chunk = file.Read(from, kRowsPerChunk);
      if (auto st =
              parseData(ctx, tx, Rows(chunk, from - 1), table, portal, data, owed, mode, hold);
          !st) {
        return st;
      }
      if (chunk.empty()) break;
      from += chunk.size();
    } while (from < file.size());
    if (ClaimsKeys(mode, table)) {
      AtImportStep(ImportStep::kRowsWritten, table, portal);
      // Nothing of the keys stays; the numbers are the records' from now on,
      // while the hold is still the file's (last, right before the commit).
      for (size_t at = 1; at < file.size(); at += kRowsPerChunk) {
        std::vector<Row> chunk = file.Read(at, kRowsPerChunk);
        if (auto st = ReleaseKeys(tx, hold, Rows(chunk, at - 1), RowCheckOf(table)); !st) {
          return st;
        }
      }
      if (numbers) {
        // No renewal from here on: it would wait for this statement's lock.
        renewal->Stop();
        if (renewal->Lost()) return core::Fail(NumbersLapsed());
        if (auto st = database::EndNumberHold(tx, *numbers); !st) {
          if (database::IsNotOurs(st.error())) return core::Fail(NumbersLapsed());
          return st;
        }
      }
    }
    return {};
  });
  renewal.reset();
  if (done) {
    // The commands that the file's changes owe leave only now.
    SendOwed(ctx, pool, owed);
    return data;
  }
  if (numbers && !done.error().error.Is(core::ErrorKind::kUnknownOutcome)) {
    // Nothing of the file is stored: its numbers go back. A commit whose
    // outcome is unknown keeps them; the hold lapses with its lease, and is
    // free then only when the commit did not happen.
    if (auto st = database::GiveBackNumbers(pool, *numbers); !st) {
      log.Warn(
          "failed to give the numbers of a failed file back; they are free once the hold lapses",
          {clog::StrCut("counter", table), clog::Err(st.error())});
    }
  }
  switch (done.error().step) {
    case db::TxStep::kBegin:
      return core::Fail(core::Wrap(done.error().error, importing ? "failed to import trinity data"
                                                                 : "failed to preform updates"));
    case db::TxStep::kWork:
      rollbackFailedTrans(log, done.error().rollback);
      if (importing) return core::Fail(std::move(done.error().error));
      return core::Fail(core::Wrap(done.error().error, "failed to parse update data"));
    case db::TxStep::kCommit:
      break;
  }
  // A failed commit is the database's (rows held by others past every run,
  // a connection lost before it), or one that may have been stored.
  log.Error("failed committing on the transaction", {clog::Err(done.error().error)});
  return core::Fail(done.error().error.Is(core::ErrorKind::kUnknownOutcome)
                        ? core::ErrorKind::kUnknownOutcome
                        : core::ErrorKind::kUnavailable,
                    "trinity updates could not be applied to the system, possibly no new data in "
                    "uploaded file");
}

}  // namespace

void KeyMap::WriteJson(core::JsonWriter& w) const {
  w.BeginObject().Field("vantu_key", VantuKey).Field("external_key", ExtKey).EndObject();
}

void KeyMaps::push_back(const KeyMap& k) {
  text_ += k.VantuKey;
  ends_.push_back(text_.size());
  text_ += k.ExtKey;
  ends_.push_back(text_.size());
}

void Data::WriteJson(core::JsonWriter& w) const {
  (void)WriteJson(w, [] { return true; });
}

bool Data::WriteJson(core::JsonWriter& w, const std::function<bool()>& flush) const {
  w.BeginObject();
  core::OmitEmpty(w, "records_imported", Imported);
  core::OmitEmpty(w, "records_updated", Updated);
  if (!Key.empty()) {
    w.Key("record_keys").BeginArray();
    for (size_t i = 0; i < Key.size(); ++i) {
      w.BeginObject()
          .Field("vantu_key", Key.VantuKey(i))
          .Field("external_key", Key.ExtKey(i))
          .EndObject();
      if (!flush()) return false;
    }
    w.EndArray();
  }
  w.EndObject();
  return true;
}

std::string Data::LogObject() const {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  core::OmitEmpty(w, "records_imported", Imported);
  core::OmitEmpty(w, "records_updated", Updated);
  if (!Key.empty()) {
    w.Field("record_keys_count", static_cast<int64_t>(Key.size()));
    w.Key("record_keys").Raw(clog::JsonHead(Key.size(), clog::kListHead, [this](size_t i) {
      core::JsonWriter k = core::JsonWriter::ForLog();
      k.BeginObject()
          .Field("vantu_key", Key.VantuKey(i))
          .Field("external_key", Key.ExtKey(i))
          .EndObject();
      return k.Take();
    }));
  }
  w.EndObject();
  return w.Take();
}

bool IsNumberingMissing(const core::Error& err) {
  return err.Is(core::ErrorKind::kNotFound) &&
         (err.message() == "failed creating new customer on line 2" ||
          err.message() == "failed to create location: failed creating new location on line 2");
}

core::Result<Data> Import(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                          std::string_view table, const core::CsvFile& file) {
  return Run(ctx, pool, portal, table, file, Mode::kImport);
}

core::Result<Data> Update(const core::Context& ctx, db::Pool& pool, std::string_view portal,
                          std::string_view table, const core::CsvFile& file) {
  return Run(ctx, pool, portal, table, file, Mode::kUpdate);
}

bool KeepReading(std::string_view table, size_t index, const core::CsvRecord& record) {
  if (index == 0) return static_cast<bool>(verifyFileHeader(table, record));
  if (table == "customers") return static_cast<bool>(verifyCustomerRow(record));
  if (table == "locations") return static_cast<bool>(verifyLocationRow(record));
  if (table == "meters") return MeterRowReadable(record);
  return true;
}

}  // namespace importer
