// Tables readimports and readimportparts: the meter-read files that the
// service accepted and has not finished, kept so that a stop or a crash of
// the service loses none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Whose backlog the file counts in, and whose turn it waits for among the
  // files of this instance: the portal it is sent for, else its caller
  // (PartyOf; "" in files kept by an earlier version).
  std::string Party;
  int64_t TotalReads = 0;
  int64_t StoredReads = 0;  // readings before this position are stored
  int64_t StateReads = 0;   // state words before this position are applied
  std::string ClaimedBy;    // the token of the claim on it ("" when none was ever taken)
  bool Free = false;        // nobody holds it: never claimed, handed back, or its claim lapsed
  // The file's number in the order of an earlier version's instances: a
  // file kept by this version has kPlacedSeq + its ID, above every number
  // those instances give, and its places per meter (readimportmeters.pos).
  // Unset: kept by a version before any order, its meters not listed yet.
  std::optional<int64_t> Seq;
};

// The seq of the files that have places per meter starts here.
inline constexpr int64_t kPlacedSeq = int64_t{1} << 61;
inline bool HasPlaces(const ReadImport& r) { return r.Seq && *r.Seq >= kPlacedSeq; }

// ---- The order of acceptance (readimport_order.cpp).
//
// Each meter has a counter; keeping a file raises the counters of its meters
// as the last step of its transaction and writes its place on each meter
// beside the meter. Files that share a meter are ordered by their places on
// it, which follow their commits on every meter they share. A file kept by
// an earlier version (no places) goes before every file with places on the
// meters it shares with them; among such files, by their seq.

// The meters of these readings as the file names them (serial numbers, but
// for those blank as the keys compare, which name no meter), sorted and
// distinct byte for byte. Which of them name one meter is the database's
// to say: the tables of kept meters compare them by the registry's
// collation, and so does every look-up of them.
std::vector<std::string> ReadImportMeters(const MeterReads& reads);

// The party of a kept file: its Party, else (kept by an earlier version)
// "portal <scope portal>" or "login <caller>".
std::string PartyOf(const ReadImport& rec);

// What a party has kept and not yet done: its kept files, and their
// readings not yet stored.
struct ReadImportBacklog {
  int64_t files = 0;
  int64_t reads = 0;
};
// Counted in the database, so that it holds across instances, over
// `files_at_most` of its files at most (a backlog of that many files or more
// counts as that many, with their readings). Error: "failed to count the
// kept meter read imports: %w".
[[nodiscard]] core::Result<ReadImportBacklog> ReadImportBacklogOf(Database& h,
                                                                  std::string_view party,
                                                                  int64_t files_at_most);

// Keeps a file (rec's RqID, Login, ScopePortal, Party; TotalReads from reads) with
// its readings, ordered on all their meters, in one transaction on the pool,
// held by `claim` (none when its token is empty); the new ID. Error:
// "failed to keep meter read import: %w".
[[nodiscard]] core::Result<int64_t> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                                     const MeterReads& reads,
                                                     const Claim& claim = {"", {}});
// The same with the readings already encoded (EncodeReads), in file order,
// and the meters it is ordered on (as ReadImportMeters gives them). The
// file's meters are listed first, without places; the last step raises
// their counters and sets the file's places from them, two set-based
// statements, so that a counter is held only from there to the commit.
[[nodiscard]] core::Result<int64_t> InsertReadImport(db::Pool& pool, const ReadImport& rec,
                                                     int64_t total_reads,
                                                     const std::vector<std::string>& parts,
                                                     const std::vector<std::string>& meters,
                                                     const Claim& claim = {"", {}});
// Called inside each keeping transaction right after the order step, with
// the file's RqID (tests meet two keeping transactions there); none: nothing.
void SetKeepHookForTest(std::function<void(std::string_view rqid)> hook);
// Called inside each transaction that forgets meters of a file (finished or
// set aside), once their counters are locked, with the file's ID.
void SetForgetHookForTest(std::function<void(int64_t id)> hook);

// Of these meter keys, those whose meter the registry holds under another
// portal than `portal` (a key the registry lacks is not among them), as the
// registry's collation compares them, named as given and in their order.
// Error:
// "failed to look up the portals of meters: %w".
[[nodiscard]] core::Result<std::vector<std::string>> OtherPortalMeters(
    Database& h, std::string_view portal, const std::vector<std::string>& meters);

// Lists the meters of a file kept by a version before any order (no meter
// rows, no seq) and gives it its seq: before every file kept since, in the
// order of the IDs among such files. The file's seq now (set already by
// another instance, that one); unset when the file is gone. Error: "failed
// to list meters of meter read import: %w".
[[nodiscard]] core::Result<std::optional<int64_t>> ListReadImportMeters(
    db::Pool& pool, int64_t id, const std::vector<std::string>& meters);
// Files kept by a version before any order whose meters are not listed yet
// (ID and scope only), a few at most. Error: "failed to read the order of
// meter read imports: %w".
[[nodiscard]] core::Result<std::vector<ReadImport>> UnlistedReadImports(Database& h);
// Whether any kept file has no places (kept by an earlier version). Error:
// as above.
[[nodiscard]] core::Result<bool> EarlierVersionFiles(Database& h);

// Gives a file that cannot be read its seq (as above, when it has none) and
// forgets its meters: it stores nothing, so no file waits for it. Error:
// "failed to set aside meter read import: %w".
[[nodiscard]] core::Status SetAsideReadImport(db::Pool& pool, int64_t id);

// The unfinished kept files before the file `id` (of seq `seq`) on one of
// its meters: on each meter the nearest one (which waits in turn for the one
// before it), and with `earlier_version` every file of an earlier version
// (no places) on them; none: it may store its readings. One look by the
// file's own meters. On the pool, on a node of a Galera cluster it reads
// once the node has applied what the cluster committed before it asked.
// Error: "failed to read the order of meter read imports: %w".
[[nodiscard]] core::Result<std::vector<int64_t>> EarlierReadImports(db::Pool& pool, int64_t id,
                                                                    int64_t seq,
                                                                    bool earlier_version);
[[nodiscard]] core::Result<std::vector<int64_t>> EarlierReadImports(Database& h, int64_t id,
                                                                    int64_t seq,
                                                                    bool earlier_version);
// Of these files, those not ended yet (kept, and holding their meters: a
// file set aside holds none). Error: as above.
[[nodiscard]] core::Result<std::vector<int64_t>> UnfinishedReadImports(
    Database& h, const std::vector<int64_t>& ids);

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

// Forgets a finished file. Its meters go a chunk a transaction, each with
// the counters that no kept file names any more (a counter lives only while
// a kept file has a place on its meter); its parts and row with the last.
// Error: "failed to remove finished meter read import: %w".
[[nodiscard]] core::Status DeleteReadImport(db::Pool& pool, int64_t id);

// Removes the counters after `after` (in key order, a chunk) that no kept
// file names, each locked first (those an earlier version left). The last
// key of the chunk when more may follow. Error: "failed to remove counters
// of meter read imports: %w".
[[nodiscard]] core::Result<std::optional<std::string>> PurgeReadImportCounters(
    db::Pool& pool, const std::string& after);

}  // namespace database
