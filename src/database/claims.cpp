#include "database/claims.h"

#include <atomic>
#include <cstdint>

#include "core/uuid.h"

namespace database {
namespace {

// The lease columns are read and written in UTC by the server's clock, so
// instances with other time zones or drifting clocks agree on them.
constexpr std::string_view kAddLease = "INSERT IGNORE INTO service_leases (name) VALUES (?)";
constexpr std::string_view kTakeLease =
    "UPDATE service_leases SET holder = ?, until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, "
    "taken = UTC_TIMESTAMP(6) WHERE name = ? AND until < UTC_TIMESTAMP(6) AND "
    "(? OR next_run <= UTC_TIMESTAMP(6))";
constexpr std::string_view kRenewLease =
    "UPDATE service_leases SET until = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND "
    "WHERE name = ? AND holder = ? AND until >= UTC_TIMESTAMP(6)";
constexpr std::string_view kReleaseLease =
    "UPDATE service_leases SET until = '1970-01-01 00:00:00', holder = '', last_holder = ?, "
    "next_run = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND WHERE name = ? AND holder = ?";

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

Claim NewClaim(std::string_view instance, std::chrono::milliseconds lease) {
  static std::atomic<uint64_t> next{0};
  return Claim{std::string(instance) + " " + ProcessWord() + "-" + std::to_string(++next), lease};
}

bool ClaimOfThisProcess(std::string_view by, std::string_view instance) {
  const std::string& word = ProcessWord();
  return by.size() > instance.size() + word.size() + 2 && by.starts_with(instance) &&
         by[instance.size()] == ' ' && by.substr(instance.size() + 1, word.size()) == word &&
         by[instance.size() + 1 + word.size()] == '-';
}

core::Result<bool> TakeLease(db::Pool& pool, const Lease& l, bool due_now) {
  bool taken = false;
  auto done = database::InTx(pool, [&](db::Database& tx) -> core::Status {
    taken = false;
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
