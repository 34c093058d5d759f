// The claims on kept meter-read files: taken, renewed, held by a job's
// writes, handed back.
#include <algorithm>
#include <chrono>

#include "database/readimports.h"

namespace database {
namespace {

// Writes of no row into each table a file's job writes: refused as the job's
// own writes would be (a read-only server, a missing table, a privilege
// taken away).
constexpr std::string_view kWriteProbes[] = {
    "INSERT INTO meterreads SELECT * FROM meterreads WHERE FALSE",
    "UPDATE meters SET meterstate = meterstate WHERE FALSE",
    "INSERT INTO life SELECT * FROM life WHERE FALSE",
};
constexpr std::string_view kClaimImport =
    "UPDATE readimports SET claimed_by = ?, claim_until = UTC_TIMESTAMP(6) + INTERVAL ? "
    "MICROSECOND WHERE id = ? AND claimed_by = ? AND (? = 0 OR claim_until IS NULL OR "
    "claim_until < UTC_TIMESTAMP(6))";
constexpr std::string_view kRenewClaimsHead =
    "UPDATE readimports SET claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE claimed_by IN (";
constexpr size_t kRenewTokens = 256;  // tokens per renewal statement
constexpr std::string_view kReleaseImport =
    "UPDATE readimports SET claim_until = NULL WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kClaimant = "SELECT claimed_by FROM readimports WHERE id = ?";
constexpr std::string_view kSetClaimedProgress =
    "UPDATE readimports SET stored_reads = ?, state_reads = ?, "
    "claim_until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kHoldClaim =
    "UPDATE readimports SET claim_until = GREATEST(UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, "
    "IFNULL(claim_until, UTC_TIMESTAMP(6)) + INTERVAL 1 MICROSECOND) "
    "WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kSetProgress =
    "UPDATE readimports SET stored_reads = ?, state_reads = ? WHERE id = ?";

int64_t ClaimMicros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

core::Result<bool> ReadImportWritable(Database& h, int64_t id, const Claim& claim,
                                      int64_t stored_reads, int64_t state_reads) {
  for (std::string_view probe : kWriteProbes) {
    if (auto res = h.Exec(probe); !res) {
      return core::Fail(core::Wrap(res.error(), "failed to write for meter read import"));
    }
  }
  auto ours = SetReadImportProgress(h, id, claim, stored_reads, state_reads);
  if (!ours) return core::Fail(core::Wrap(ours.error(), "failed to write for meter read import"));
  return *ours;
}

core::Status SetReadImportProgress(Database& h, int64_t id, int64_t stored_reads,
                                   int64_t state_reads) {
  auto res = h.Exec(kSetProgress, {stored_reads, state_reads, id});
  if (!res)
    return core::Fail(core::Wrap(res.error(), "failed to record meter read import progress"));
  return {};
}

core::Result<bool> SetReadImportProgress(Database& h, int64_t id, const Claim& claim,
                                         int64_t stored_reads, int64_t state_reads) {
  auto res = h.Exec(kSetClaimedProgress,
                    {stored_reads, state_reads, ClaimMicros(claim.lease), id, claim.by});
  if (!res)
    return core::Fail(core::Wrap(res.error(), "failed to record meter read import progress"));
  return res->rows_affected == 1;
}

core::Result<bool> HoldReadImport(Database& tx, int64_t id, const Claim& claim) {
  auto res = tx.Exec(kHoldClaim, {ClaimMicros(claim.lease), id, claim.by});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to hold meter read import claim"));
  return res->rows_affected == 1;
}

core::Result<bool> ClaimReadImport(Database& h, int64_t id, std::string_view seen_by,
                                   bool only_free, const Claim& claim) {
  auto res = h.Exec(kClaimImport,
                    {claim.by, ClaimMicros(claim.lease), id, seen_by, int64_t{only_free ? 1 : 0}});
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to claim meter read import"));
  return res->rows_affected == 1;
}

core::Status RenewReadImportClaims(Database& h, const std::vector<std::string>& by,
                                   std::chrono::milliseconds lease) {
  for (size_t first = 0; first < by.size(); first += kRenewTokens) {
    const size_t n = std::min(kRenewTokens, by.size() - first);
    std::string sql(kRenewClaimsHead);
    db::Params p;
    p.reserve(n + 1);
    p.emplace_back(ClaimMicros(lease));
    for (size_t k = 0; k < n; ++k) {
      sql += k ? ", ?" : "?";
      p.emplace_back(by[first + k]);
    }
    sql += ')';
    if (auto res = h.Exec(sql, p); !res) {
      return core::Fail(core::Wrap(res.error(), "failed to renew meter read import claims"));
    }
  }
  return {};
}

core::Status ReleaseReadImport(Database& h, int64_t id, std::string_view by) {
  if (auto res = h.Exec(kReleaseImport, {id, by}); !res) {
    return core::Fail(core::Wrap(res.error(), "failed to hand back meter read import"));
  }
  return {};
}

core::Result<std::optional<std::string>> ReadImportClaimant(Database& h, int64_t id) {
  auto row = h.QueryRow(kClaimant, {id});
  if (!row) {
    if (row.error().Is(core::ErrorKind::kNoRows)) return std::optional<std::string>();
    return core::Fail(core::Wrap(row.error(), "failed to read meter read import claim"));
  }
  std::string by;
  if (auto st = row->Scan(by); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to read meter read import claim"));
  }
  return std::optional<std::string>(std::move(by));
}

}  // namespace database
