// Claims and leases of several service instances on one database.
//
// A claim marks queued rows as taken by one instance for a while: the claim
// update stamps them with the claim's token and the end of its lease, and
// the rows carrying that token are read back. A lease row of service_leases
// lets one instance at a time run a periodic pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/database.h"

namespace database {

// One claim: its token (the instance's id and a number unique to this
// process) and how long it lasts before another instance may take its rows.
struct Claim {
  std::string by;
  std::chrono::milliseconds lease{300000};
};

// A new claim of the instance for the given lease.
Claim NewClaim(std::string_view instance, std::chrono::milliseconds lease);
// Whether a claim's token is one that NewClaim of this process made for the instance.
bool ClaimOfThisProcess(std::string_view by, std::string_view instance);

// The queue tables whose rows are claimed.
enum class Queue { kSMS, kEmail, kPush };

// A claimed row to hand back, and the status it was picked with.
struct Picked {
  int64_t uniq = 0;
  std::string status;
  // Its going-out mark may have been stored (the answer to it was lost), but
  // this claim sent nothing: the mark is cleared as it goes back.
  bool unsent = false;
};

// Hands rows back that this claim holds but whose send was never begun
// (data_sent 0), in one transaction: each gets back the status it was picked
// with and a lease that has already ended, so that the next pick-up, of this
// instance or another, takes it at once (a row picked while "SENDING" under
// a lapsed claim stays "SENDING", its lease ended). A row no longer
// "SENDING" under this claim, or whose send was begun, is left as it is.
//
// An unsent row goes back whatever its mark, and also when another instance
// took it over after the lease and recorded it as sent only because its
// mark was stored ("SENT" with taken_from this claim): nothing of it went
// out, so it waits again and is sent once. A row that another instance
// claimed, sent, or recorded as sent on any other ground is left as it is,
// so a hand-back may come at any time, also long after the lease.
// Returns how many rows were handed back. Error: "failed to hand back
// claimed rows: %w".
[[nodiscard]] core::Result<int64_t> HandBack(db::Pool& pool, Queue queue, std::string_view claim_by,
                                             std::span<const Picked> rows);

// A lease of a periodic pass, held by one instance.
struct Lease {
  std::string name;    // the pass
  std::string holder;  // the instance's id
  std::chrono::milliseconds length{300000};
};

// Takes the lease when nobody holds it (no row, or its lease ended) and the
// pass is due (next_run reached, or due_now), in one transaction. False when
// another instance holds it or the pass is not due yet.
[[nodiscard]] core::Result<bool> TakeLease(db::Pool& pool, const Lease& l, bool due_now);

// Extends a lease this instance holds; false when it is no longer its own.
[[nodiscard]] core::Result<bool> RenewLease(db::Pool& pool, const Lease& l);

// Ends a lease this instance holds and makes the next pass due `period` from
// now, in any instance.
[[nodiscard]] core::Status ReleaseLease(db::Pool& pool, const Lease& l,
                                        std::chrono::milliseconds period);

}  // namespace database
