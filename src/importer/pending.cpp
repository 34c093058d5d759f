// The row processors of meters files. Their rows are not
// imported by this service yet: a file with data rows fails on its first
// data row and leaves nothing stored; a header-only file changes nothing.
#include <string>

#include "clog/clog.h"
#include "importer/internal.h"

namespace importer {
namespace {

core::Status NotAvailable(const core::Context& ctx, Rows rows, std::string_view what) {
  if (rows.empty()) return {};
  std::string msg(what);
  msg += " rows cannot be imported or updated yet, line ";
  msg += std::to_string(LineOf(0));
  clog::From(ctx).Error(msg);
  return core::Fail(core::ErrorKind::kInvalid, std::move(msg));
}

}  // namespace

core::Status parseMetersInsert(const core::Context& ctx, db::Tx&, Rows rows, std::string_view,
                               Data&, Owed&) {
  return NotAvailable(ctx, rows, "meters");
}
core::Status parseMetersUpdate(const core::Context& ctx, db::Tx&, Rows rows, std::string_view,
                               Data&, Owed&) {
  return NotAvailable(ctx, rows, "meters");
}

}  // namespace importer
