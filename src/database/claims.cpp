/*
 * Makes the tokens that mark queue rows as claimed, gives unsent rows back to their queue, and
 * takes, renews and ends the leases in service_leases. Ownership is decided inside conditional
 * UPDATE statements, and the affected row count tells TakeLease and RenewLease whether this
 * instance won. A lease runs from TakeLease through any number of RenewLease calls to
 * ReleaseLease, with the same name and holder throughout. Claim tokens share one word and one
 * counter per process, which ClaimOfThisProcess relies on to recognise them.
 */
#include "database/claims.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/uuid.h"

namespace database {
namespace {

// The lease columns are read and written in UTC by the server's clock, so
// instances with other time zones or drifting clocks agree on them.
constexpr std::string_view kAddLease = "INSERT IGNORE INTO service_leases (name) VALUES (?)";
// The strict "until <" here and the "until >=" of kRenewLease exclude each other, so at one
// instant a lease can be renewed or taken over, not both. The fourth parameter skips only the
// next_run test; a running lease still blocks the take.
constexpr std::string_view kTakeLease =
    "UPDATE service_leases SET holder = ?, until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, "
    "taken = UTC_TIMESTAMP(6) WHERE name = ? AND until < UTC_TIMESTAMP(6) AND "
    "(? OR next_run <= UTC_TIMESTAMP(6))";
constexpr std::string_view kRenewLease =
    "UPDATE service_leases SET until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE name = ? AND holder = ? AND until >= UTC_TIMESTAMP(6)";
// Matches on the holder alone, so a lapsed lease that nobody took over can still be ended.
// last_holder is bound as a parameter because MySQL runs the assignments left to right and holder
// is already empty by then.
constexpr std::string_view kReleaseLease =
    "UPDATE service_leases SET until = '1970-01-01 00:00:00', holder = '', last_holder = ?, "
    "next_run = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND WHERE name = ? AND holder = ?";

// Rows handed back per statement at most.
constexpr size_t kHandBackBatch = 500;

struct QueueTable {
  std::string_view table;
  std::string_view status;  // the status column
};

QueueTable TableOf(Queue q) {
  switch (q) {
    case Queue::kSMS:
      return {"sms", "action"};
    case Queue::kEmail:
      return {"email", "status"};
    case Queue::kPush:
      return {"cloudmessage", "action"};
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new queue is not handled.
  return {"sms", "action"};
}

// INTERVAL ? MICROSECOND needs a plain count: a lease of 300000 ms is bound as 300000000.
int64_t Micros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// A word unique to this process, so that two instances given the same id by
// mistake never read each other's claims back.
const std::string& ProcessWord() {
  static const std::string word = core::NewUUID().substr(0, 8);
  return word;
}

core::Error LeaseError(const core::Error& cause) {
  return core::Wrap(cause, "failed to hold lease");
}

}  // namespace

// For instance "inst-a" and process word "1f2e3d4c" the first token is "inst-a 1f2e3d4c-1". The
// atomic counter gives concurrent callers different numbers.
Claim NewClaim(std::string_view instance, std::chrono::milliseconds lease) {
  static std::atomic<uint64_t> next{0};
  return Claim{std::string(instance) + " " + ProcessWord() + "-" + std::to_string(++next), lease};
}

// The length test comes first so that the indexing below stays in range, and it asks for at least
// one character after the dash: "inst-a 1f2e3d4c-1" has 17 characters, more than 6 + 8 + 2. What
// follows the dash is not examined.
bool ClaimOfThisProcess(std::string_view by, std::string_view instance) {
  const std::string& word = ProcessWord();
  return by.size() > instance.size() + word.size() + 2 && by.starts_with(instance) &&
         by[instance.size()] == ' ' && by.substr(instance.size() + 1, word.size()) == word &&
         by[instance.size() + 1 + word.size()] == '-';
}

core::Result<int64_t> HandBack(db::Pool& pool, Queue queue, std::string_view claim_by,
                               std::span<const Picked> rows) {
  if (rows.empty()) return int64_t{0};
  const QueueTable q = TableOf(queue);
  const std::string status(q.status);
  // unsent: the row may also have been recorded as sent by the instance
  // that took it over on its stored mark (taken_from is this claim).
  const auto head = [&](bool unsent) {
    // Placeholders must be bound in this order: the status to restore, the claim token, the token
    // again when unsent, then the uniqs.
    return "UPDATE " + std::string(q.table) + " SET " + status +
           " = ?, claim_until = '1970-01-01 00:00:00', data_sent = 0, taken_from = '' WHERE " +
           (unsent ? "((claimed_by = ? AND " + status + " = 'SENDING') OR (taken_from = ? AND " +
                         status + " = 'SENT'))"
                   : "claimed_by = ? AND " + status + " = 'SENDING' AND data_sent = 0") +
           " AND uniq IN (";
  };
  // One statement per status picked with (and mark to clear), in batches of uniqs.
  std::vector<std::pair<std::string_view, bool>> groups;
  for (const Picked& p : rows) {
    const std::pair<std::string_view, bool> g{p.status, p.unsent};
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  int64_t back = 0;
  auto done = database::InTx(pool, [&](db::Database& tx) -> core::Status {
    // Reset here so that a repeated run of the body does not count rows twice.
    back = 0;
    for (const auto& [picked_with, unsent] : groups) {
      db::Params params{picked_with, claim_by};
      if (unsent) params.emplace_back(claim_by);
      const size_t fixed = params.size();
      std::string sql = head(unsent);
      // Runs the pending batch, then cuts params back to the fixed head (2 values, or 3 when
      // unsent) for the next one. An empty batch is skipped because MySQL rejects "IN ()".
      const auto flush = [&]() -> core::Status {
        if (params.size() == fixed) return {};
        sql += ")";
        auto r = tx.Exec(sql, params);
        if (!r) return core::Fail(r.error());
        back += static_cast<int64_t>(r->rows_affected);
        params.erase(params.begin() + static_cast<std::ptrdiff_t>(fixed), params.end());
        sql = head(unsent);
        return {};
      };
      for (const Picked& p : rows) {
        if (p.status != picked_with || p.unsent != unsent) continue;
        sql += params.size() == fixed ? "?" : ",?";
        params.emplace_back(p.uniq);
        // With 1100 rows in a group this sends 500 and 500, and the flush after the loop sends the
        // last 100.
        if (params.size() - fixed == kHandBackBatch) {
          if (auto st = flush(); !st) return st;
        }
      }
      if (auto st = flush(); !st) return st;
    }
    return {};
  });
  if (!done) return core::Fail(core::Wrap(done.error().error, "failed to hand back claimed rows"));
  return back;
}

core::Result<bool> TakeLease(db::Pool& pool, const Lease& l, bool due_now) {
  bool taken = false;
  auto done = database::InTx(pool, [&](db::Database& tx) -> core::Status {
    taken = false;
    // The UPDATE below can only match an existing row, so a first-time lease name gets its row
    // here.
    if (auto r = tx.Exec(kAddLease, {l.name}); !r) return core::Fail(r.error());
    auto r = tx.Exec(kTakeLease, {l.holder, Micros(l.length), l.name, int64_t{due_now ? 1 : 0}});
    if (!r) return core::Fail(r.error());
    taken = r->rows_affected == 1;
    return {};
  });
  if (!done) return core::Fail(LeaseError(done.error().error));
  return taken;
}

core::Result<bool> RenewLease(db::Pool& pool, const Lease& l) {
  bool held = false;
  auto done = database::InTx(pool, [&](db::Database& tx) -> core::Status {
    auto r = tx.Exec(kRenewLease, {Micros(l.length), l.name, l.holder});
    if (!r) return core::Fail(r.error());
    held = r->rows_affected == 1;
    return {};
  });
  if (!done) return core::Fail(LeaseError(done.error().error));
  return held;
}

// The affected row count is not looked at: ending a lease that another instance holds by now
// changes nothing and still succeeds.
core::Status ReleaseLease(db::Pool& pool, const Lease& l, std::chrono::milliseconds period) {
  auto done = database::InTx(pool, [&](db::Database& tx) -> core::Status {
    auto r = tx.Exec(kReleaseLease, {l.holder, Micros(period), l.name, l.holder});
    if (!r) return core::Fail(r.error());
    return {};
  });
  if (!done) return core::Fail(LeaseError(done.error().error));
  return {};
}

}  // namespace database
