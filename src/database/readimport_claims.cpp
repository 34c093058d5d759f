// The claims on kept meter-read files: taken, renewed, held by a job's
// writes, handed back.
#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>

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
// A claim's lease moves on by `lease` from now, and by a microsecond at
// least, so the write always changes the row and its row count tells.
#define VANTU_EXTENDED_LEASE                                           \
  "claim_until = GREATEST(UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, " \
  "IFNULL(claim_until, UTC_TIMESTAMP(6)) + INTERVAL 1 MICROSECOND)"
// The row of a file unless another transaction holds it: the take-up and
// the renewal pass over a row whose job is on its last statement.
constexpr std::string_view kLockClaimRow =
    "SELECT id FROM readimports WHERE id = ? FOR UPDATE SKIP LOCKED";
constexpr std::string_view kClaimImport =
    "UPDATE readimports SET claimed_by = ?, claim_until = UTC_TIMESTAMP(6) + INTERVAL ? "
    "MICROSECOND WHERE id = ? AND claimed_by = ? AND (? = 0 OR claim_until IS NULL OR "
    "claim_until < UTC_TIMESTAMP(6))";
constexpr std::string_view kLockHeldHead =
    "SELECT id, claimed_by, claim_until IS NULL FROM readimports WHERE id IN (";
constexpr std::string_view kLockHeldTail = ") FOR UPDATE SKIP LOCKED";
constexpr std::string_view kRenewHead =
    "UPDATE readimports SET " VANTU_EXTENDED_LEASE " WHERE id IN (";
constexpr size_t kRenewFiles = 256;  // files per renewal transaction
constexpr std::string_view kReleaseImport =
    "UPDATE readimports SET claim_until = NULL WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kClaimant = "SELECT claimed_by FROM readimports WHERE id = ?";
// The progress only moves on: a record of the job's that comes late (after
// a later batch carried its own) does not set it back.
constexpr std::string_view kSetClaimedProgress =
    "UPDATE readimports SET stored_reads = GREATEST(stored_reads, ?), "
    "state_reads = GREATEST(state_reads, ?), " VANTU_EXTENDED_LEASE
    " WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kHoldClaim =
    "UPDATE readimports SET " VANTU_EXTENDED_LEASE " WHERE id = ? AND claimed_by = ?";
constexpr std::string_view kSetProgress =
    "UPDATE readimports SET stored_reads = ?, state_reads = ? WHERE id = ?";
#undef VANTU_EXTENDED_LEASE

// "?, ?, ..." of n placeholders.
std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(3 * n);
  for (size_t k = 0; k < n; ++k) out += k ? ", ?" : "?";
  return out;
}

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

core::Result<bool> ClaimReadImport(db::Pool& pool, int64_t id, std::string_view seen_by,
                                   bool only_free, const Claim& claim) {
  bool taken = false;
  auto done = database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
    taken = false;
    auto row = tx.QueryRow(kLockClaimRow, {id});
    if (!row) {
      // Gone, or held by another transaction (a job's last statement, or
      // another instance taking it): left for a later pass.
      if (row.error().Is(core::ErrorKind::kNoRows)) return {};
      return core::Fail(row.error());
    }
    auto res = tx.Exec(kClaimImport, {claim.by, ClaimMicros(claim.lease), id, seen_by,
                                      int64_t{only_free ? 1 : 0}});
    if (!res) return core::Fail(res.error());
    taken = res->rows_affected == 1;
    return {};
  });
  if (!done) return core::Fail(core::Wrap(done.error().error, "failed to claim meter read import"));
  return taken;
}

core::Result<int64_t> RenewReadImportClaims(db::Pool& pool, const std::vector<HeldReadImport>& held,
                                            std::chrono::milliseconds lease) {
  int64_t renewed = 0;
  for (size_t first = 0; first < held.size(); first += kRenewFiles) {
    const size_t n = std::min(kRenewFiles, held.size() - first);
    std::unordered_map<int64_t, const std::string*> token;
    db::Params ids;
    ids.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      const HeldReadImport& h = held[first + k];
      if (token.emplace(h.id, &h.by).second) ids.emplace_back(h.id);
    }
    const std::string lock =
        std::string(kLockHeldHead) + Placeholders(ids.size()) + std::string(kLockHeldTail);
    int64_t extended = 0;
    auto done =
        database::InTx(pool, db::Isolation::kReadCommitted, [&](db::Tx& tx) -> core::Status {
          extended = 0;
          auto rows = tx.Query(lock, ids);
          if (!rows) return core::Fail(rows.error());
          // The rows still held by their tokens (a file handed back keeps its
          // token without a lease: it stays handed back).
          db::Params p{ClaimMicros(lease)};
          for (const auto& row : *rows) {
            int64_t id = 0;
            std::string by;
            int64_t released = 0;
            if (auto st = row.Scan(id, by, released); !st) return core::Fail(st.error());
            auto it = token.find(id);
            if (it != token.end() && *it->second == by && released == 0) p.emplace_back(id);
          }
          if (p.size() == 1) return {};
          auto res =
              tx.Exec(std::string(kRenewHead) + Placeholders(p.size() - 1) + std::string(")"), p);
          if (!res) return core::Fail(res.error());
          extended = static_cast<int64_t>(res->rows_affected);
          return {};
        });
    if (!done) {
      return core::Fail(core::Wrap(done.error().error, "failed to renew meter read import claims"));
    }
    renewed += extended;
  }
  return renewed;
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
