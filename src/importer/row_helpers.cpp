// Helpers shared by the row processors.
#include <span>

#include "clog/clog.h"
#include "core/csv.h"
#include "database/systemusers.h"
#include "db/db.h"
#include "importer/internal.h"
#include "life/life.h"
#include "systemusers/user.h"

namespace importer {

clog::Level FailureLevel(const db::Database& h, const core::Error& err) {
  if (IsHeldByAnotherImport(err)) return clog::Level::kWarn;
  if (db::RunsAgain(h, err)) return clog::Level::kInfo;
  return clog::Level::kError;
}

void LogFailure(const clog::Logger& log, const db::Database& h, const core::Error& err,
                std::string_view msg, std::initializer_list<clog::Field> fields,
                std::source_location loc) {
  log.Log(FailureLevel(h, err), msg, fields, loc);
}

core::Error LineError(std::string_view text, int64_t line, std::string_view tail) {
  std::string msg(text);
  msg += std::to_string(line);
  msg += tail;
  return core::Error(core::ErrorKind::kInvalid, std::move(msg));
}

// The row as the log form of a file's records writes it: each cell cut, and
// the first cells only (a file of one row whose cell is the whole file, or
// of a row of a million cells, would make one line of as many megabytes).
std::string RowJson(const Row& row) {
  const std::string records = core::CsvRecordsJson(std::span<const Row>(&row, 1));
  return records.substr(1, records.size() - 2);  // [[...]] -> [...]
}

std::string PairJson(std::string_view a, std::string_view b) {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginArray().String(a).String(b).EndArray();
  return w.Take();
}

void LogRow(const clog::Logger& log, std::string_view msg, int64_t line, const Row& row) {
  log.LogLazy(clog::Level::kInfo, msg, [&] {
    return std::vector<clog::Field>{clog::Int("row", line), clog::Raw("row", RowJson(row))};
  });
}

std::optional<std::string> KeyForm(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return std::nullopt;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

core::Status RecordNote(const core::Context& ctx, db::Database& tx, std::string_view portal,
                        std::string_view account, std::string_view locid, std::string_view serial,
                        std::string_view event, std::string description) {
  auto note = life::NewNote(portal, account, locid, serial, event);
  if (!note) return core::Fail(core::Wrap(note.error(), "failed to record life note"));
  note->Login = CallerLogin(ctx);
  note->Description = std::move(description);
  if (auto st = life::RecordLifeNote(ctx, tx, *note); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to record life note"));
  }
  return {};
}

const std::string& CallerLogin(const core::Context& ctx) { return systemusers::Get(ctx).Login; }

}  // namespace importer
