#include "database/meter_import.h"

#include <charconv>
#include <cstdio>

#include "database/database.h"
#include "db/db.h"

namespace database {
namespace {

// The row's places: c0 serialnumber, c1 id, c2 the opening read (Wh) or
// null, c3 com, c4 tariff, c5 sgc, c6 ststi, c7 stskeyrev, c8 stsexpnum,
// c9 sts_base_date, c10 sts_version, c11 server, c12 amiwallet. A statement
// reads only the first width places: the server looks each one up from the
// row's start, so the notes and reads keep to the front of the row. A table
// function has no index and is read in its text's order, so the rows are
// written, and take their keys, in the file's order without a sort (a sort
// of the rows costs the server several times the insert itself).
std::string RunSql(std::string_view head, std::string_view select, size_t width,
                   std::string_view where = {}) {
  std::string sql(head);
  sql += select;
  sql += " FROM JSON_TABLE(?, '$[*]' COLUMNS (";
  for (size_t k = 0; k < width; ++k) {
    const std::string i = std::to_string(k);
    if (k) sql += ", ";
    sql += "c" + i + " LONGTEXT PATH '$[" + i + "]' ERROR ON ERROR";
  }
  sql += ")) AS j";
  sql += where;
  return sql;
}

const std::string& InsertMetersSql() {
  static const std::string sql = RunSql(
      "INSERT INTO meters (portal, locid, account, id, serialnumber, com, tariff, subtariff, sgc, "
      "ststi, stskeyrev, stsexpnum, sts_base_date, sts_version, created, server, amiwallet) ",
      "SELECT ?, ?, ?, j.c1, j.c0, j.c3, j.c4, 'PrePaid', j.c5, j.c6, j.c7, j.c8, j.c9, j.c10, ?, "
      "j.c11, j.c12",
      13);
  return sql;
}

const std::string& InsertNotesSql() {
  static const std::string sql = RunSql(
      "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, "
      "description) ",
      "SELECT ?, ?, ?, ?, j.c0, ?, 'create', CONCAT('Meter ', j.c0, ' created via trinity "
      "importer')",
      1);
  return sql;
}

const std::string& InsertReadsSql() {
  static const std::string sql = RunSql(
      "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, "
      "billingtimestamp, multiplier, sumforwardactive, usagediff) ",
      "SELECT ?, ?, ?, j.c0, j.c1, 'initial', ?, 1, j.c2, 0", 3, " WHERE j.c2 IS NOT NULL");
  return sql;
}

// A number as a JSON text: the column takes it as it takes the bound value.
template <class T>
void AppendNumber(std::string& out, T v) {
  char b[32];
  auto r = std::to_chars(b, b + sizeof b, v);
  out += '"';
  out.append(b, r.ptr);
  out += '"';
}

}  // namespace

void AppendMeterRunRow(std::string& json, const MeterRunRow& row) {
  if (json.size() > 1) json += ',';
  json += '[';
  AppendJsonText(json, row.serial);
  json += ',';
  AppendJsonText(json, row.id);
  json += ',';
  if (row.has_read) {
    AppendNumber(json, row.wh);  // the shortest text that reads back as the same double
  } else {
    json += "null";
  }
  json += ',';
  AppendJsonText(json, row.com);
  json += ',';
  AppendJsonText(json, row.tariff);
  json += ',';
  AppendJsonText(json, row.sgc);
  json += ',';
  AppendJsonText(json, row.ti);
  json += ',';
  AppendNumber(json, row.keyrev);
  json += ',';
  AppendNumber(json, row.keyexp);
  json += ',';
  AppendNumber(json, int{row.basedate});
  json += ',';
  AppendNumber(json, int{row.version});
  json += ',';
  AppendJsonText(json, row.server);
  json += ',';
  AppendJsonText(json, row.wallet);
  json += ']';
}

core::Result<bool> AnyMeterOfRun(Database& h, std::string_view json) {
  // A lookup per row on the serial number's index, where a list of the
  // serial numbers costs the server's range planner far more. The columns
  // take the database's collation, the one of the keys they are compared with.
  static const std::string sql =
      "SELECT 1 FROM JSON_TABLE(?, '$[*]' COLUMNS (c0 VARCHAR(64) PATH "
      "'$[0]' ERROR ON ERROR, c1 VARCHAR(64) PATH '$[1]' ERROR ON ERROR)) "
      "AS j WHERE EXISTS (SELECT 1 FROM meters m WHERE m.serialnumber = j.c0) OR EXISTS (SELECT "
      "1 FROM meters m WHERE m.serialnumber = j.c1) LIMIT 1";
  auto rows = h.Query(sql, {json});
  if (!rows) return core::Fail(rows.error());
  return !rows->empty();
}

core::Result<int64_t> InsertMeterRun(Database& h, const MeterRunHead& head, std::string json) {
  // The rows' text is moved from statement to statement, never copied.
  db::Params p{head.portal, head.locid, head.account, head.created, std::move(json)};
  auto meters = h.Exec(InsertMetersSql(), p);
  if (!meters) return core::Fail(meters.error());
  p.erase(p.begin(), p.end() - 1);
  p.insert(p.begin(), {head.portal, head.login, head.account, head.locid, head.created});
  if (auto notes = h.Exec(InsertNotesSql(), p); !notes) return core::Fail(notes.error());
  p.erase(p.begin(), p.end() - 1);
  p.insert(p.begin(), {head.portal, head.account, head.locid, head.billed});
  if (auto reads = h.Exec(InsertReadsSql(), p); !reads) return core::Fail(reads.error());
  return static_cast<int64_t>(meters->rows_affected);
}

}  // namespace database
