#include "database/claims.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "database/sms.h"
#include "support/db_fixture.h"

namespace database {
namespace {

using namespace std::chrono_literals;
using testsupport::QueryValue;
using testsupport::TestDb;

// One lease row through its life, step by step: taken by one instance at a
// time, renewed only by its holder, not due again until its period has
// passed (unless due at once), and taken over once its holder's lease ends.
TEST(Leases, OneHolderAtATimeAndTakeOverAfterTheLease) {
  auto& pool = TestDb::Get().pool();
  const Lease a{"test-pass", "inst-a", 60s}, b{"test-pass", "inst-b", 60s};
  struct Step {
    const char* what;
    std::function<core::Result<bool>()> run;
    bool want;
  };
  const Step steps[] = {
      {"a takes the new lease", [&] { return TakeLease(pool, a, false); }, true},
      {"b cannot while a holds it", [&] { return TakeLease(pool, b, true); }, false},
      {"b cannot renew a's lease", [&] { return RenewLease(pool, b); }, false},
      {"a renews", [&] { return RenewLease(pool, a); }, true},
      {"a hands it back, due in an hour",
       [&]() -> core::Result<bool> {
         if (auto st = ReleaseLease(pool, a, 1h); !st) return core::Fail(st.error());
         return true;
       },
       true},
      {"b: not due yet", [&] { return TakeLease(pool, b, false); }, false},
      {"b: due at once (its first pass)", [&] { return TakeLease(pool, b, true); }, true},
      {"a cannot renew b's lease", [&] { return RenewLease(pool, a); }, false},
  };
  for (const auto& s : steps) {
    auto got = s.run();
    ASSERT_TRUE(got) << s.what << ": " << got.error().message();
    EXPECT_EQ(*got, s.want) << s.what;
  }
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('|', holder, last_holder) FROM service_leases "
                       "WHERE name = 'test-pass'"),
            "inst-b|inst-a");

  // b dies holding a short lease: a takes it over once it has ended, and b
  // learns on its next renewal that the lease is no longer its own.
  const Lease short_b{"test-pass-2", "inst-b", 50ms}, a2{"test-pass-2", "inst-a", 60s};
  ASSERT_EQ(TakeLease(pool, short_b, true).value_or(false), true);
  EXPECT_EQ(TakeLease(pool, a2, true).value_or(true), false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(TakeLease(pool, a2, true).value_or(false), true);
  EXPECT_EQ(RenewLease(pool, short_b).value_or(true), false);
}

// A queued SMS claimed by an instance that then died is claimed again once
// the claim's lease has ended, not before; the claim names its instance.
TEST(Claims, SendingRowOfALapsedClaimIsTakenOver) {
  auto& pool = TestDb::Get().pool();
  SMS m;
  m.Portal = "p_claim_lapse";
  m.ToNum = "1";
  m.Created = std::chrono::system_clock::now();
  ASSERT_TRUE(InsertSMS(pool, m));
  auto first = GetQueuedMessageForSending(pool, m.Portal, 1, NewClaim("dead", 200ms));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Uniq, m.Uniq);
  auto early = GetQueuedMessageForSending(pool, m.Portal, 1, NewClaim("alive", 60s));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Uniq, 0);
  std::this_thread::sleep_for(300ms);
  auto late = GetQueuedMessageForSending(pool, m.Portal, 1, NewClaim("alive", 60s));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Uniq, m.Uniq);
  EXPECT_EQ(late->Action, SMSAction::kSending);
  EXPECT_EQ(QueryValue("SELECT CONCAT_WS('|', action, SUBSTRING_INDEX(claimed_by, ' ', 1)) "
                       "FROM sms WHERE uniq = " +
                       std::to_string(m.Uniq)),
            "SENDING|alive");
}

}  // namespace
}  // namespace database
