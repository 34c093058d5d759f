// Two imports of files that share a new key, run at once against the real
// database: the key is stored once; the later import answers its line as a
// duplicate and stores nothing of its file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/csv.h"
#include "importer/internal.h"
#include "support/db_fixture.h"

namespace importer {
namespace {

using testsupport::QueryValue;
using testsupport::TestDb;

// Transactions of this database that wait for a lock.
constexpr const char* kLockWaits =
    "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
    "ON p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = DATABASE()";

// Holds each import at its first key check until the other import has
// reached one too (both then check before either has stored anything), or
// until the other is seen waiting in the database for a lock that the one
// held here has taken. A watcher looks for the lock wait, so that a held
// import wakes the moment the other arrives.
class Meeting {
 public:
  Meeting() : watcher_([this] { Watch(); }) {}
  ~Meeting() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
    watcher_.join();
  }

  void Arrive() {
    std::unique_lock lock(mu_);
    if (!arrived_.insert(std::this_thread::get_id()).second) return;
    changed_.notify_all();
    changed_.wait(lock, [this] { return arrived_.size() >= 2 || lock_waits_; });
  }

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (arrived_.size() == 1 && !lock_waits_) {
        lock.unlock();
        const bool waits = QueryValue(kLockWaits) != "0";
        lock.lock();
        if (waits) {
          lock_waits_ = true;
          changed_.notify_all();
        }
      }
      // An arrival wakes this at once; the bound only paces the look above.
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::thread::id> arrived_;
  bool lock_waits_ = false;
  bool done_ = false;
  std::thread watcher_;  // last: started once the rest stands
};

struct Outcome {
  bool ok = false;
  int64_t imported = 0;
  std::string error;
};

Outcome RunImport(const std::string& table, const std::string& text) {
  auto file = core::CsvFile::Index(core::SharedText(text),
                                   [](size_t, const core::CsvRecord&) { return true; });
  if (!file) return {false, 0, "csv: " + file.error().message()};
  core::Context ctx;
  ctx.rq_id = "new-keys";
  auto done = Import(ctx, TestDb::Get().pool(), "nk1", table, *file);
  if (!done) return {false, 0, done.error().message()};
  return {true, done->Imported, ""};
}

TEST(ImportNewKeys, TwoFilesWithOneNewKeyAtOnceStoreItOnce) {
  TestDb::Get().MustExec(
      "INSERT IGNORE INTO numbers (tbl, pre, num, len) VALUES ('customers', 'AC', 0, 6), "
      "('locations', 'L', 0, 3)");
  struct Case {
    std::string table;
    std::string header;
    std::function<std::string(const std::string& key)> row;
    std::string answer;  // the later import's, the shared key as {K}
    std::string rows;    // rows holding a key, the key as ?
  };
  const Case cases[] = {
      {"customers",
       "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
       "locname,serialnum\n",
       [](const std::string& k) {
         return k +
                ",Ann Bee,555-0100,,555-0100,,a@x.org,1 Main St,,Town,ST,12345,unassigned,"
                "unassigned\n";
       },
       "possible duplicate customer found on line 3, contract: {K}",
       "SELECT COUNT(*) FROM customers WHERE contract = ?"},
      {"locations",
       "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,"
       "contract,serialnum\n",
       [](const std::string& k) {
         return k + ",1 Main,,Town,ST,1,1.5,2.5,,unassigned,unassigned\n";
       },
       "failed to create location: possible duplicate location found on line 3, locname: {K}",
       "SELECT COUNT(*) FROM locations WHERE locname = ?"},
      {"meters",
       "serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,"
       "addactiveread,server,wallet,contract,locname\n",
       [](const std::string& k) {
         return k + ",,none,T1,600123,01,1,2,3,4,7.5,,srv1,currency,unassigned,unassigned\n";
       },
       "failed creating new meter: error on line 3: meter {K} already exists",
       "SELECT COUNT(*) FROM meters WHERE serialnumber = ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string shared = "NK-" + c.table;
    const std::string own[2] = {shared + "-a", shared + "-b"};
    Meeting meeting;
    SetKeyCheckHookForTest([&meeting](std::string_view) { meeting.Arrive(); });
    Outcome out[2];
    std::vector<std::thread> imports;
    for (int i = 0; i < 2; ++i) {
      imports.emplace_back(
          [&, i] { out[i] = RunImport(c.table, c.header + c.row(own[i]) + c.row(shared)); });
    }
    for (auto& t : imports) t.join();
    SetKeyCheckHookForTest(nullptr);

    const int won = out[0].ok ? 0 : 1;
    EXPECT_TRUE(out[won].ok) << out[won].error;
    EXPECT_EQ(out[won].imported, 2);
    EXPECT_FALSE(out[1 - won].ok);
    std::string answer = c.answer;
    answer.replace(answer.find("{K}"), 3, shared);
    EXPECT_EQ(out[1 - won].error, answer);
    auto count = [&](const std::string& key) {
      std::string sql = c.rows;
      sql.replace(sql.find('?'), 1, "'" + key + "'");
      return QueryValue(sql);
    };
    EXPECT_EQ(count(shared), "1");
    EXPECT_EQ(count(own[won]), "1");
    EXPECT_EQ(count(own[1 - won]), "0");
  }
}

}  // namespace
}  // namespace importer
