// Bulk import: a CSV file of customers, locations or meters of one portal,
// applied as a whole in one database transaction (mode import inserts every
// data row, mode update changes every data row), and the key maps that pair
// the system's keys with the keys the outside world knows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/csv.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace db {
class Pool;
class Database;
}  // namespace db

namespace importer {

// One pair of keys of a record: the key the system gives it (account number,
// location ID) and the key the file knows it by (contract, location name).
struct KeyMap {
  std::string VantuKey;
  std::string ExtKey;

  void WriteJson(core::JsonWriter& w) const;
};

// The key pairs of a file in order, held in one text: a pair costs its bytes
// and two offsets rather than two strings of its own.
class KeyMaps {
 public:
  void push_back(const KeyMap& k);
  bool empty() const { return ends_.empty(); }
  size_t size() const { return ends_.size() / 2; }
  std::string_view VantuKey(size_t i) const { return Piece(2 * i); }
  std::string_view ExtKey(size_t i) const { return Piece(2 * i + 1); }

 private:
  std::string_view Piece(size_t k) const {
    const size_t from = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_).substr(from, ends_[k] - from);
  }
  std::string text_;
  std::vector<size_t> ends_;  // where each key ends in text_, two per pair
};

// The result of one file. Every field is left out of JSON when zero or
// empty, so a file that changed nothing is written {}.
struct Data {
  int64_t Imported = 0;
  int64_t Updated = 0;
  KeyMaps Key;

  void WriteJson(core::JsonWriter& w) const;
  // The same, calling flush after each key pair so that the text can go out
  // while it is written; a false flush stops the writing, and so the result.
  bool WriteJson(core::JsonWriter& w, const std::function<bool()>& flush) const;
  // The log form: the keys' count and the first pairs (one a row of the file).
  std::string LogObject() const;
};

// Inserts every data row of the file (records: header first, at least one
// record) of table "customers", "locations" or "meters" into the portal, in
// one transaction on the pool: all rows or none.
// Errors: the header's ("column count of CSV file (%d) does not match
// expected count (%d)", "column %d is not %s in CSV file"); "failed to import
// trinity data: %w" (begin); the failing row's, naming its line; "invalid
// table for trinity importer %q"; "trinity updates could not be applied to the
// system, possibly no new data in uploaded file" (commit).
[[nodiscard]] core::Result<Data> Import(const core::Context& ctx, db::Pool& pool,
                                        std::string_view portal, std::string_view table,
                                        const core::CsvFile& file);

// Whether a failed Import met a key of its file that another running import
// holds (its message names that import's portal and table, and the key):
// nothing of the file is stored, and the file is to be sent again once the
// other has ended.
bool IsHeldByAnotherImport(const core::Error& err);
// Seconds after which a file that met another running import is best sent
// again.
inline constexpr int kHeldRetryAfterSeconds = 5;

// Whether a failed Import found no counter of its new identifiers in table
// numbers: the installation's to set up (it is logged as such), no fault of
// the file.
bool IsNumberingMissing(const core::Error& err);

// Updates every data row of the file, as Import. Errors: "failed to parse
// file headers: %w", "failed to preform updates: %w" (begin), "failed to
// parse update data: %w" (a row or the table), the commit's as Import's.
[[nodiscard]] core::Result<Data> Update(const core::Context& ctx, db::Pool& pool,
                                        std::string_view portal, std::string_view table,
                                        const core::CsvFile& file);

// Whether reading a file of the table goes on after its record index: false
// after a header or a data row that the import refuses whatever the database
// holds (Import and Update then stop at that record, with its answer, so the
// rest of the file need not be kept). For core::CsvFile::Index.
bool KeepReading(std::string_view table, size_t index, const core::CsvRecord& record);

// The key pairs of every customer ("customers": account, contract) or every
// location ("locations": locid, locname) of the portal, sorted by the system
// key in byte order; empty without rows.
// Errors: "failed to get customer key map: %w", "failed to get location key
// map: %w", "invalid table for key map %q".
[[nodiscard]] core::Result<std::vector<KeyMap>> GetKeyMappings(const core::Context& ctx,
                                                               db::Database& h,
                                                               std::string_view portal,
                                                               std::string_view table);
// The same pairs handed over one at a time as they are read, in the same
// order, without keeping them. Errors as GetKeyMappings's; a failure of each
// is passed back as it is.
[[nodiscard]] core::Status GetKeyMappingsEach(
    const core::Context& ctx, db::Database& h, std::string_view portal, std::string_view table,
    const std::function<core::Status(const KeyMap&)>& each);

}  // namespace importer
