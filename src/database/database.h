// Shared table operations.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.h"

namespace date {
class time_zone;
}

namespace database {

using db::Database;

// A failure to begin a transaction: "failed to start DB transaction: %w".
core::Error BeginError(const core::Error& cause);

// Runs a statement and drops its result. Error: "failed to run query: %w".
[[nodiscard]] core::Status RunQuery(Database& h, std::string_view sql,
                                    const db::Params& params = {});

// Starts a transaction on the pool. Error: "failed to start DB transaction: %w".
// Operations run their transactions through InTx below.
[[nodiscard]] core::Result<std::unique_ptr<db::Tx>> Begin(db::Pool& pool);

// The failure of a transaction run by InTx: failure.error of step kBegin
// reads "failed to start DB transaction: %w" as Begin's.
using TxFailure = db::TxFailure;
using db::TxStep;

// Runs work(tx) -> core::Status in one transaction on the pool (db::InTx):
// begin, work, commit; rolled back when the work fails or throws.
template <class Work>
[[nodiscard]] db::TxResult InTx(db::Pool& pool, db::Isolation iso, Work&& work) {
  auto done = db::InTx(pool, iso, std::forward<Work>(work));
  if (!done && done.error().step == TxStep::kBegin) {
    done.error().error = BeginError(done.error().error);
  }
  return done;
}
template <class Work>
[[nodiscard]] db::TxResult InTx(db::Pool& pool, Work&& work) {
  return database::InTx(pool, db::Isolation::kRepeatableRead, std::forward<Work>(work));
}

// Checks, as the LAST statement of each write transaction of a piece of work
// that may pass to another writer (a kept file whose claim another instance
// may take over), that the work is still this writer's, and records how far
// the transaction brings it where it carries that: `progress` is the
// position of the first item not yet done when the transaction completes
// every item before it, unset when it does not (a part of a batch, a meter
// the work creates). True when the work is still the writer's; false when it
// is not (the transaction is then rolled back, nothing of it stored, and the
// work stops there); the check's own failure as its error. Made by a
// conditional write of the row that tells whose the work is, so that row is
// locked only from that last statement to the commit, never across the
// work's other statements, and a writer that takes the work over meets it
// (waits that moment out, or on a cluster one of the two fails at
// certification and runs again).
using WriteGuard = std::function<core::Result<bool>(Database& tx, std::optional<int64_t> progress)>;
// The failure of a write whose guard found the work no longer the writer's;
// neither the database's failure nor an item's own.
core::Error NotOurs();
// Whether an error is (or wraps) NotOurs.
bool IsNotOurs(const core::Error& err);
// Runs the guard, if any, in the transaction, last: NotOurs when it says no.
[[nodiscard]] core::Status CheckGuard(const WriteGuard& guard, Database& tx,
                                      std::optional<int64_t> progress = std::nullopt);

// Many keys looked up in one statement. KeyTable(rows, width) is the derived
// table "(SELECT ? AS i, ? AS k0, ... UNION ALL SELECT ?, ?, ...) AS ks" of
// `rows` rows, each an index and `width` key columns. Joined on a table's
// columns, the server matches every key with the column's own collation (as a
// lookup of that one key would) and each result row carries, in column i, the
// index of the key it answers. AddKeyRow appends the parameters of one row.
std::string KeyTable(size_t rows, size_t width);
void AddKeyRow(db::Params& params, size_t index, std::initializer_list<std::string_view> keys);

// Rows of one multi-row insert: the keys the server gives them follow each
// other by this step (auto_increment_increment) when the server hands out
// consecutive keys to such a statement; 0 when it does not
// (innodb_autoinc_lock_mode 2), and each row then needs a statement of its own.
[[nodiscard]] core::Result<int64_t> MultiRowKeyStep(Database& h);

// Reads a query of two text columns (NULL as empty text) whose rows come in
// the byte order of the first, and hands each distinct first value once, with
// the second value of its last row (as a map filled row by row keeps it),
// without keeping the rows. read_fail wraps a failed read, row_fail a row that
// does not scan; a failure of each is passed back as it is.
using KeyPairFn = std::function<core::Status(const std::string& key, const std::string& value)>;
[[nodiscard]] core::Status ForEachKeyPair(
    Database& h, std::string_view sql, const db::Params& params, std::string_view read_fail,
    const std::function<core::Error(const core::Error&)>& row_fail, const KeyPairFn& each);

// "(?, ?, ...)" of width placeholders, rows times, joined by ", ": the values
// of a multi-row insert.
std::string ValuesGroups(size_t rows, size_t width);

// Many rows sent as one parameter, so that a statement's text and its
// prepared form stay small whatever the number of rows: JsonRows is the JSON
// text of the rows of flat (width values each, as they would be bound: a text
// as itself, a number, a decimal or a time as its text, a time in the
// connection's zone), an array of arrays. JsonTable(width, alias) reads such
// a parameter back as the derived table "JSON_TABLE(?, ...) AS alias" of
// columns n (the row's place, from 1) and c0 ... c<width-1> (texts, NULL for a
// null); the server converts each text to the column it is written to as it
// would the bound value (strict: a value it cannot take fails the statement).
std::string JsonRows(const db::Params& flat, size_t width, const date::time_zone* zone);
std::string JsonTable(size_t width, std::string_view alias);
// A time as such a parameter holds it: the wall clock in zone,
// "YYYY-MM-DD hh:mm:ss.ffffff" ("0000-00-00 00:00:00" for the zero time).
std::string WallClockText(core::TimePoint t, const date::time_zone* zone);
// A text as such a parameter holds it: a JSON string of its bytes, quotes,
// backslashes and control bytes escaped, every other byte as it is (the
// server checks the text's encoding as it checks a bound text's).
void AppendJsonText(std::string& out, std::string_view s);

// "SELECT j.c0, ..., j.c<width-1> FROM JsonTable(width, "j") ORDER BY j.n":
// the rows of one JsonRows parameter in their order, for "INSERT INTO t
// (columns) " + JsonSelect(width). Rows inserted so draw consecutive keys as
// a multi-row VALUES list does (MultiRowKeyStep).
std::string JsonSelect(size_t width);

// A multi-row insert: head ends with "VALUES " and group is one row's
// values, "(?, ?, NOW(), ...)" (placeholders and fixed expressions without
// commas of their own), filled by flat, rows times. One row goes as "head
// group"; more go as one JsonRows parameter through JsonTable, so that the
// statement's text stays the same for any number of rows. The database's
// error unchanged. With keys_read false the caller reads none of the keys the
// rows draw: the rows are then inserted as the server reads them from the
// parameter (in their order, in practice), without sorting them first.
[[nodiscard]] core::Result<db::ExecResult> InsertRows(Database& h, std::string_view head,
                                                      std::string_view group, size_t rows,
                                                      const db::Params& flat,
                                                      bool keys_read = true);

// KeyTable's form for one JsonRows parameter of the rows AddKeyRow made
// (width keys each): the derived table "JSON_TABLE(?, ...) AS ks" of columns
// i (the index) and k0 ... k<width-1>.
std::string JsonKeyTable(size_t width);

// Escapes "\", "%" and "_" of an outside text for use inside a LIKE pattern.
std::string EscapeLike(std::string_view text);

}  // namespace database
