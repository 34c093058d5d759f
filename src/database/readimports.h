// Tables readimports and readimportparts: the meter-read files that the
// service accepted and has not finished, kept so that a stop or a crash of
// the service loses none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/claims.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "database/readimport_codec.h"

namespace database {

// One kept file: who sent it and how far its job got.
struct ReadImport {
  int64_t ID = 0;
  std::string RqID;                        // correlation ID of the accepting request
  std::string Login;                       // the caller
  std::optional<std::string> ScopePortal;  // the caller's only portal; unset: every portal
  int64_t TotalReads = 0;
  int64_t StoredReads = 0;  // readings before this position are stored
  int64_t StateReads = 0;   // state words before this position are applied
  std::string ClaimedBy;    // the token of the claim on it ("" when none was ever taken)
  bool Free = false;        // nobody holds it: never claimed, handed back, or its claim lapsed
  // Its place in the order of acceptance across every instance (unset: kept
  // by an earlier version, its meters not listed yet).
  std::optional<int64_t> Seq;
};

// A file just kept: its ID and its place in the order of acceptance.
struct KeptReadImport {
  int64_t id = 0;
  int64_t seq = 0;
};

// ---- The order of acceptance (readimport_order.cpp).

// The key of a meter among the kept files: its serial number without ASCII
// letter case (the registry's collation takes more names for one meter still;
// the table of kept meters compares by it).
std::string ReadImportMeterKey(std::string_view serial);
// The meters of these readings as keys, sorted and distinct.
std::vector<std::string> ReadImportMeters(const MeterReads& reads);

// Keeps a file (rec's RqID, Login, ScopePortal; TotalReads from reads) with
// its readings and its meters, in one transaction on the pool, held by
// `claim` (none when its token is empty), and gives it the next place in the
// order of acceptance as it commits; the new ID. Error: "failed to keep
// meter read import: %w".
[[nodiscard]] core::Result<int64_t> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                                     const MeterReads& reads,
                                                     const Claim& claim = {"", {}});
// The same with the readings already encoded (EncodeReads), in file order,
// and their meters (ReadImportMeterKey, distinct); the ID and the place.
[[nodiscard]] core::Result<KeptReadImport> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                                            int64_t total_reads,
                                                            const std::vector<std::string>& parts,
                                                            const std::vector<std::string>& meters,
                                                            const Claim& claim = {"", {}});

// Lists the meters of a file kept by an earlier version (ReadImportMeterKey,
// distinct; none for a file that cannot be read) and gives it its place:
// before every file kept since, in the order of the IDs among such files. The
// file's place now (set already by another instance, that one); unset when
// the file is gone. Error: "failed to list meters of meter read import: %w".
[[nodiscard]] core::Result<std::optional<int64_t>> ListReadImportMeters(
    db::Pool& pool, int64_t id, const std::vector<std::string>& meters);

// Gives a file that cannot be read its place (as above, when it has none)
// and forgets its meters: it stores nothing, so no file waits for it. Error:
// "failed to set aside meter read import: %w".
[[nodiscard]] core::Status SetAsideReadImport(db::Pool& pool, int64_t id);

// A kept file before the file `id` (at place `seq`) in the order of
// acceptance that is not finished and shares a meter with it, or whose
// meters are not listed yet; unset when there is none, and the file may
// store its readings. On a node of a Galera cluster it reads once the node
// has applied what the cluster committed before it asked. Error: "failed to
// read the order of meter read imports: %w".
[[nodiscard]] core::Result<std::optional<int64_t>> EarlierReadImport(db::Pool& pool, int64_t id,
                                                                     int64_t seq);

// ---- The kept files (readimports.cpp).

// Every kept file, oldest first, with its claim as the server's clock sees
// it. Error: "failed to list kept meter read imports: %w".
[[nodiscard]] core::Result<std::vector<ReadImport>> ListReadImports(Database& h);

// ---- Claims (readimport_claims.cpp).

// Whether the server takes the writes of a file's job now: a write of no row
// into each table the job writes, then its progress under `claim` (which the
// write renews). False when the claim is no longer its own. Error: the
// refusal of the first write that failed ("failed to write for meter read
// import: %w").
[[nodiscard]] core::Result<bool> ReadImportWritable(Database& h, int64_t id, const Claim& claim,
                                                    int64_t stored_reads, int64_t state_reads);

// Claims a kept file for `claim` while its claim is still the one seen
// (`seen_by`): only while nobody holds it (`only_free`), or whatever its
// lease (a claim of this process whose job has ended). By its primary key,
// in a short transaction of its own that passes over the row while another
// holds it (a job's last statement on its way to its commit): it never waits
// for a job. False when another took, renewed or holds it, or the file is
// gone. Error: "failed to claim meter read import: %w".
[[nodiscard]] core::Result<bool> ClaimReadImport(db::Pool& pool, int64_t id,
                                                 std::string_view seen_by, bool only_free,
                                                 const Claim& claim);
// A file a job of this process holds: its ID and the token of the claim.
struct HeldReadImport {
  int64_t id = 0;
  std::string by;
};
// Extends the claims on these files by `lease` from now, each while it is
// still its token's, by primary key, in short transactions that pass over a
// row another holds (its job is writing its last statement, which extends
// the claim itself; or another instance is taking it): a renewal never
// waits for a job. The number of claims extended. Error: "failed to renew
// meter read import claims: %w".
[[nodiscard]] core::Result<int64_t> RenewReadImportClaims(db::Pool& pool,
                                                          const std::vector<HeldReadImport>& held,
                                                          std::chrono::milliseconds lease);
// Hands a file back (nobody holds it) while `by` holds it. Error: "failed to
// hand back meter read import: %w".
[[nodiscard]] core::Status ReleaseReadImport(Database& h, int64_t id, std::string_view by);
// The token of the claim on a kept file now; unset when the file is gone.
// Error: "failed to read meter read import claim: %w".
[[nodiscard]] core::Result<std::optional<std::string>> ReadImportClaimant(Database& h, int64_t id);

// The readings of a kept file, in file order. Error: "failed to load kept
// meter reads: %w".
[[nodiscard]] core::Result<MeterReads> GetReadImportReads(Database& h, int64_t id);
// The same as the kept bytes (DecodeReads reads them), in file order.
[[nodiscard]] core::Result<std::vector<std::string>> GetReadImportParts(Database& h, int64_t id);

// Records how far the file's job got. Error: "failed to record meter read
// import progress: %w".
[[nodiscard]] core::Status SetReadImportProgress(Database& h, int64_t id, int64_t stored_reads,
                                                 int64_t state_reads);
// The same for the job holding `claim`, whose lease it extends (as
// HoldReadImport does); the positions only move on (a record that comes
// late sets none back). False when the claim is no longer its own (another
// instance took the file over, or it is gone).
[[nodiscard]] core::Result<bool> SetReadImportProgress(Database& h, int64_t id, const Claim& claim,
                                                       int64_t stored_reads, int64_t state_reads);

// The check of a job's writes (WriteGuard), the last statement of each of
// its transactions: extends the claim's lease while `claim` still holds the
// file, by a write that always changes the row (the lease only ever moves
// on), so its row count tells and a takeover meets it. False when another
// claim holds the file, or it is gone. Error: "failed to hold meter read
// import claim: %w". The same with the job's progress is
// SetReadImportProgress under the claim.
[[nodiscard]] core::Result<bool> HoldReadImport(Database& tx, int64_t id, const Claim& claim);

// Forgets a finished file, in one transaction on the pool. Error: "failed to
// remove finished meter read import: %w".
[[nodiscard]] core::Status DeleteReadImport(db::Pool& pool, int64_t id);

}  // namespace database
