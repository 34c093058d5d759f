#include "database/readimports.h"

#include <chrono>

namespace database {
namespace {

constexpr std::string_view kListImports =
    "SELECT id, rqid, login, scope_portal, party, total_reads, stored_reads, state_reads, "
    "claimed_by, claim_until IS NULL OR claim_until < UTC_TIMESTAMP(6), seq FROM readimports "
    "ORDER BY id";
constexpr std::string_view kImportParts =
    "SELECT data FROM readimportparts WHERE import_id = ? ORDER BY part";

}  // namespace

core::Result<std::vector<ReadImport>> ListReadImports(Database& h) {
  const char* fail = "failed to list kept meter read imports";
  auto rows = h.Query(kListImports);
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  std::vector<ReadImport> out;
  for (const auto& row : *rows) {
    ReadImport r;
    int64_t free = 0;
    auto st = row.Scan(r.ID, r.RqID, r.Login, r.ScopePortal, r.Party, r.TotalReads, r.StoredReads,
                       r.StateReads, r.ClaimedBy, free, r.Seq);
    if (!st) return core::Fail(core::Wrap(st.error(), fail));
    r.Free = free != 0;
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::vector<std::string>> GetReadImportParts(Database& h, int64_t id) {
  const char* fail = "failed to load kept meter reads";
  auto rows = h.Query(kImportParts, {id});
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string data;
    if (auto st = row.Scan(data); !st) return core::Fail(core::Wrap(st.error(), fail));
    out.push_back(std::move(data));
  }
  return out;
}

core::Result<MeterReads> GetReadImportReads(Database& h, int64_t id) {
  const char* fail = "failed to load kept meter reads";
  auto rows = h.Query(kImportParts, {id});
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  MeterReads out;
  for (const auto& row : *rows) {
    std::string data;
    if (auto st = row.Scan(data); !st) return core::Fail(core::Wrap(st.error(), fail));
    if (auto st = DecodeReads(data, out); !st) return core::Fail(core::Wrap(st.error(), fail));
  }
  return out;
}

}  // namespace database
