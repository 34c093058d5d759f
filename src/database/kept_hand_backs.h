// Hand-backs that a sender could not make while the database was away,
// kept in memory until it answers again.
//
// A sender hands a claimed row back (HandBack) when it knows that nothing of
// it went out: it was never tried, or its going-out mark was tried and the
// call never made. When the database cannot take the hand-back either, the
// sender is the only one that knows, so it keeps the rows here and tries
// again at the start of each of its passes (HandBackKept) until the
// database takes them, also after the claim's lease has ended:
//   - a row still "SENDING" under the claim goes back to wait, sooner than
//     its lease would let another instance take it;
//   - a row another instance took over after the lease and recorded as sent
//     only because its mark was stored goes back to wait, and is sent once;
//   - a row another instance claimed, sent or ended on any other ground is
//     left as it is, so nothing really sent is ever sent again.
// Kept rows live as long as the process: a sender that stops loses them,
// and its rows stay as their lease and a takeover leave them.
//
// The states of a claimed row (status, data_sent, taken_from):
//   SENDING 0 ''     nothing went out: its sender sends it or hands it back;
//                    after the lease, another instance claims and sends it.
//   SENDING 1 ''     the call may be going out: its sender stores the
//                    outcome; after the lease, a taker records it as sent
//                    without calling again: SENT 1 <the lapsed claim>.
//   SENT 1 <claim>   sent on a lapsed mark: final, unless that claim's
//                    sender knows nothing went out; its hand-back makes it
//                    wait again (the status it was picked with, 0, '').
//   SENT 1 ''        sent by its own claim: final, never handed back.
// A hand-back always ends the lease and clears data_sent and taken_from; a
// new claim clears them too, so an old hand-back never meets a later send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "database/claims.h"

namespace database {

// Keeps rows of a claim to be handed back by a later HandBackKept of the
// same pool, queue and key (the sender's own: its portal, or empty). A pool
// is one sender's road to the database (one per instance).
void KeepHandBack(const db::Pool& pool, Queue queue, std::string_view key, std::string claim_by,
                  std::vector<Picked> rows);

// Hands back what was kept for the pool, queue and key; rows the database does
// not take yet stay kept. How many rows went back (0: nothing was kept, or
// each was left to another instance); an error when some stay kept.
[[nodiscard]] core::Result<int64_t> HandBackKept(db::Pool& pool, Queue queue, std::string_view key);

// HandBack of one row, kept for the next pass when the database does not
// take it; told as what became of it (for a log line).
std::string HandBackOne(db::Pool& pool, Queue queue, std::string_view key,
                        std::string_view claim_by, const Picked& row);

}  // namespace database
