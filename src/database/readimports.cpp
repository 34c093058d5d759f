/*
 * Reads kept meter-read files back from the database: the list of files, the stored readings of
 * one, and how much one party still has waiting. Each function runs a single select and changes no
 * rows. The first failure, in the query or on a row, ends the call with a wrapped error, so a
 * caller never gets a partial result.
 */
#include "database/readimports.h"

#include <algorithm>
#include <chrono>

namespace database {
namespace {

// The columns are scanned by position, so their order must match the Scan call in ListReadImports.
// The server's UTC clock judges the lease, so instances whose clocks differ agree on it; a NULL
// claim_until yields 1, not NULL.
constexpr std::string_view kListImports =
    "SELECT id, rqid, login, scope_portal, party, total_reads, stored_reads, state_reads, "
    "claimed_by, claim_until IS NULL OR claim_until < UTC_TIMESTAMP(6), seq FROM readimports "
    "ORDER BY id";
// What a party has kept and not yet done, up to a number of its files (the
// count reads no more of the index than that).
constexpr std::string_view kBacklog =
    "SELECT COUNT(*), CAST(COALESCE(SUM(t.total_reads - t.stored_reads), 0) AS SIGNED) "
    "FROM (SELECT total_reads, stored_reads FROM readimports WHERE party = ? LIMIT ?) t";
// The order by part puts the readings back in file order, which the stored progress positions
// count in.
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

// An ID with no parts gives an empty result, not an error.
core::Result<MeterReads> GetReadImportReads(Database& h, int64_t id) {
  const char* fail = "failed to load kept meter reads";
  auto rows = h.Query(kImportParts, {id});
  if (!rows) return core::Fail(core::Wrap(rows.error(), fail));
  MeterReads out;
  for (const auto& row : *rows) {
    std::string data;
    if (auto st = row.Scan(data); !st) return core::Fail(core::Wrap(st.error(), fail));
    // Each call appends to out, so the parts join into one sequence.
    if (auto st = DecodeReads(data, out); !st) return core::Fail(core::Wrap(st.error(), fail));
  }
  return out;
}

core::Result<ReadImportBacklog> ReadImportBacklogOf(Database& h, std::string_view party,
                                                    int64_t files_at_most) {
  // A negative LIMIT is an SQL error, hence the floor of 0.
  auto row = h.QueryRow(kBacklog, {std::string(party), std::max<int64_t>(files_at_most, 0)});
  if (!row) {
    return core::Fail(core::Wrap(row.error(), "failed to count the kept meter read imports"));
  }
  // Two files with 100 total and 40 stored, and 50 and 50, give files 2 and reads 60. With no rows
  // SUM is NULL, which COALESCE turns into 0.
  ReadImportBacklog out;
  if (auto st = row->Scan(out.files, out.reads); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to count the kept meter read imports"));
  }
  return out;
}

}  // namespace database
