// SMS delivery: queued messages of several portals delivered by the service's
// own pass (picks, processor, gateways on the executor's workers, one second
// between passes) through the Clickatell gateway against a loopback stand-in
// that answers at once, beside the test gateway (no request at all). Prints
// messages/s from the first pick-up to the last "SENT" and the share of the
// pass cap (ten messages per portal per second); asserts nothing.
//
//   bench_sms_delivery <socket> <database> [messages] [portals]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/executor.h"
#include "db/db.h"
#include "sms/task.h"
#include "support/fake_http_server.h"

namespace {

using Steady = std::chrono::steady_clock;

int64_t Count(db::Pool& pool, std::string_view sql) {
  auto row = pool.QueryRow(sql);
  int64_t n = -1;
  if (row) (void)row->Scan(n);
  return n;
}

// Queues `messages` rows spread over the portals, runs passes until every row
// is "SENT" (or a pass changes nothing for a minute), and prints the rate.
void Run(db::Pool& pool, core::Executor& ex, const std::string& method, const std::string& url,
         int messages, int portals) {
  if (auto cleared = pool.Exec("DELETE FROM sms"); !cleared) {
    std::fprintf(stderr, "clearing sms: %s\n", cleared.error().message().c_str());
    return;
  }
  auto cfg = std::make_shared<config::Config>();
  for (int p = 0; p < portals; ++p) {
    auto& s = cfg->Coms.SMS["bench" + std::to_string(p)];
    s.SendMethod = method;
    s.APIID = "bench-key";
    s.ClickatellURL = url;
    s.RegionCode = {"US"};
    s.SMSRetryWindow = 1;
  }
  for (int i = 0; i < messages; ++i) {
    auto queued = pool.Exec(
        "INSERT INTO sms (portal, account, action, apiid, tonum, reply, type) VALUES "
        "(?, 'A', 'SEND', 'q', '2125550100', 'Your balance is low', 'notify')",
        {"bench" + std::to_string(i % portals)});
    if (!queued) {
      std::fprintf(stderr, "queuing: %s\n", queued.error().message().c_str());
      return;
    }
  }
  core::Context ctx;
  ctx.config = cfg;
  sms::OutboundTask task([ctx] { return ctx; },
                         sms::DatabaseSteps(pool, "bench", std::chrono::minutes(5)), &ex);
  const auto start = Steady::now();
  int passes = 0;
  int64_t sent = 0;
  while (sent < messages) {
    task.Pass(std::stop_token{});
    ++passes;
    sent = Count(pool, "SELECT COUNT(*) FROM sms WHERE action = 'SENT'");
    if (sent >= messages) break;
    if (Steady::now() - start > std::chrono::minutes(10)) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  const double rate = static_cast<double>(sent) / secs;
  const double cap = 10.0 * portals;
  std::printf(
      "%-10s %d messages of %d portals: %lld sent in %.1f s over %d passes: %.1f messages/s, "
      "%.0f%% of the pass cap (%.0f/s; budget: at least 80%%)\n",
      method.c_str(), messages, portals, static_cast<long long>(sent), secs, passes, rate,
      100.0 * rate / cap, cap);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket> <database> [messages] [portals]\n", argv[0]);
    return 2;
  }
  const int messages = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int portals = argc > 4 ? std::atoi(argv[4]) : 5;
  clog::Init(false);
  db::ConnParams p;
  p.host = argv[1];
  p.port = 0;
  p.user = "root";
  p.database = argv[2];
  p.time_zone = "UTC";
  p.pool_size = 32;
  auto pool = db::Pool::Open(p);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    return 1;
  }
  testsupport::FakeHttpServer standin;
  if (!standin.Start()) {
    std::fprintf(stderr, "stand-in did not start\n");
    return 1;
  }
  standin.Script("/messages/http/send",
                 {"202 Accepted", R"({"messages":[{"apiMessageId":"id","accepted":true}]})"});
  core::Executor ex(core::Executor::Options{});
  Run(**pool, ex, "clickatell", standin.URL() + "/messages/http/send", messages, portals);
  Run(**pool, ex, "test", "", messages, portals);
  ex.Stop(Steady::now() + std::chrono::seconds(5));
  return 0;
}
