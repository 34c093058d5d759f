// The push service's answer on any bytes: one delivery of a queued message
// to one device, with the outgoing HTTP client replaced by a stand-in that
// answers 200 with the fuzzer's bytes and the database by one that knows
// the device and takes every write. The answer is read to an outcome (a
// stored state word) or a failure with a text, never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "database/fcm.h"
#include "fcm/message.h"
#include "outbound_stub.h"

namespace {

// Knows one device of every customer; every write changes one row. It acts
// as an open transaction, so the outcome's writes (which the pool would run
// through the transaction helper) land here.
class FakeDb : public db::Database {
 public:
  core::Result<db::ExecResult> Exec(std::string_view, const db::Params& = {}) override {
    ++writes;
    return db::ExecResult{1, 0};
  }
  core::Result<db::Rows> Query(std::string_view, const db::Params& = {}) override {
    db::Cell device;
    device.type = db::Cell::Type::kText;
    device.text = "dev-a";
    db::Rows rows;
    rows.push_back(db::Row(std::vector<std::string>{"fcmid"}, {device}));
    return rows;
  }
  core::Result<db::Row> QueryRow(std::string_view sql, const db::Params& params = {}) override {
    auto rows = Query(sql, params);
    if (!rows) return core::Fail(rows.error());
    return rows->front();
  }
  db::Pool& pool() override { std::abort(); }
  bool InTx() const override { return true; }

  int writes = 0;
};

const core::Context& Ctx() {
  static const core::Context ctx = [] {
    clog::SetOutputFdForTest(open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto cfg = std::make_shared<config::Config>();
    cfg->FcmToken = "server-key";
    cfg->FcmURL = "https://push.test/fcm/send";
    core::Context c;
    c.config = cfg;
    c.logger = clog::NewLogger("fuzz");
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  outbound::Response r;
  r.status = 200;
  r.status_text = "200 OK";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  fuzzstub::SetResponses({r});
  FakeDb db;
  database::FCM m;
  m.Uniq = 7;
  m.Portal = 1;
  m.Account = 2;
  m.Title = "Balance";
  m.Body = "Your balance is $1.00";
  auto st = fcm::RunProcessor(Ctx(), db, m);
  if (!st && st.error().message().empty()) std::abort();
  if (fuzzstub::Requests() != 1) std::abort();
  return 0;
}
