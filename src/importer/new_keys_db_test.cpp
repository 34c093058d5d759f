// Insert files run at once against the real database: one portal's file
// never waits for another portal's; a key that two files need is stored
// once, the later file told at once that the other holds it, or answered as
// a duplicate once the other has ended; so is a new key equal to a number
// that another running file holds; the numbers of a file that fails are
// handed out again, and a file's hold of numbers stays its own however long
// it runs. The meetings are made by hooks in the import's steps, and every
// wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/csv.h"
#include "database/number_holds.h"
#include "importer/internal.h"
#include "support/db_fixture.h"

namespace importer {
namespace {

using testsupport::QueryValue;
using testsupport::TestDb;

// The longest any step of these tests waits: far beyond what a step takes,
// short enough that a test that went wrong ends with what it saw.
constexpr auto kBound = std::chrono::seconds(30);

// Holds the imports of one portal at one step until it is opened.
class Gate {
 public:
  Gate(ImportStep step, std::string portal) : step_(step), portal_(std::move(portal)) {
    SetImportStepHookForTest([this](ImportStep s, std::string_view, std::string_view at) {
      if (s != step_ || at != portal_) return;
      std::unique_lock lock(mu_);
      ++arrived_;
      changed_.notify_all();
      if (!changed_.wait_for(lock, kBound, [this] { return open_; })) timed_out_ = true;
    });
  }
  ~Gate() {
    Open();
    SetImportStepHookForTest(nullptr);
  }
  // True once an import has come to the step (within the bound).
  bool Reached() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [this] { return arrived_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool TimedOut() {
    std::lock_guard lock(mu_);
    return timed_out_;
  }

 private:
  const ImportStep step_;
  const std::string portal_;
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
  bool timed_out_ = false;
};

// A second gate while the first holds: both hooks in one.
class Gates {
 public:
  struct At {
    ImportStep step;
    std::string portal;
  };
  explicit Gates(std::vector<At> where) : at_(std::move(where)), state_(at_.size()) {
    SetImportStepHookForTest([this](ImportStep s, std::string_view, std::string_view portal) {
      for (size_t i = 0; i < at_.size(); ++i) {
        if (s != at_[i].step || portal != at_[i].portal) continue;
        std::unique_lock lock(mu_);
        state_[i].arrived = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kBound, [&] { return state_[i].open; })) timed_out_ = true;
      }
    });
  }
  ~Gates() {
    for (size_t i = 0; i < at_.size(); ++i) Open(i);
    SetImportStepHookForTest(nullptr);
  }
  bool Reached(size_t i) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return state_[i].arrived; });
  }
  void Open(size_t i) {
    std::lock_guard lock(mu_);
    state_[i].open = true;
    changed_.notify_all();
  }
  bool TimedOut() {
    std::lock_guard lock(mu_);
    return timed_out_;
  }

 private:
  struct State {
    bool arrived = false;
    bool open = false;
  };
  const std::vector<At> at_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<State> state_;
  bool timed_out_ = false;
};

struct Outcome {
  bool ok = false;
  std::vector<std::string> keys;  // the system keys given, in row order
  std::string error;
  bool held = false;  // IsHeldByAnotherImport
};

using Cfg = std::shared_ptr<const config::Config>;

Outcome RunImport(const std::string& portal, const std::string& table, const std::string& text,
                  Cfg cfg = nullptr) {
  auto file = core::CsvFile::Index(core::SharedText(text),
                                   [](size_t, const core::CsvRecord&) { return true; });
  if (!file) return {false, {}, "csv: " + file.error().message(), false};
  core::Context ctx;
  ctx.rq_id = "new-keys";
  ctx.config = std::move(cfg);
  auto done = Import(ctx, TestDb::Get().pool(), portal, table, *file);
  if (!done) {
    return {false, {}, done.error().message(), IsHeldByAnotherImport(done.error())};
  }
  Outcome out{true, {}, "", false};
  for (size_t i = 0; i < done->Key.size(); ++i) out.keys.emplace_back(done->Key.VantuKey(i));
  return out;
}

std::future<Outcome> Start(const std::string& portal, const std::string& table,
                           const std::string& text, Cfg cfg = nullptr) {
  return std::async(std::launch::async,
                    [portal, table, text, cfg] { return RunImport(portal, table, text, cfg); });
}

// The outcome of an import that must end within the bound; a failure that
// says so when it does not.
Outcome Ended(std::future<Outcome>& f, const std::string& what) {
  if (f.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end within " << kBound.count() << " s";
    return {false, {}, "did not end", false};
  }
  return f.get();
}

// A file's rows of the table, each holding one key.
struct Table {
  std::string name;
  std::string header;
  std::string (*row)(const std::string& key);
  std::string duplicate;  // the answer to a stored key on line 2, as {K}
  std::string count;      // stored records with the key, as ?
};

const Table kCustomers{
    "customers",
    "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,locname,"
    "serialnum\n",
    [](const std::string& k) {
      return k +
             ",Ann Bee,555-0100,,555-0100,,a@x.org,1 Main St,,Town,ST,12345,unassigned,"
             "unassigned\n";
    },
    "possible duplicate customer found on line 2, contract: {K}",
    "SELECT COUNT(*) FROM customers WHERE contract = ?"};
const Table kLocations{
    "locations",
    "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,contract,"
    "serialnum\n",
    [](const std::string& k) { return k + ",1 Main,,Town,ST,1,1.5,2.5,,unassigned,unassigned\n"; },
    "failed to create location: possible duplicate location found on line 2, locname: {K}",
    "SELECT COUNT(*) FROM locations WHERE locname = ?"};
const Table kMeters{
    "meters",
    "serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,"
    "addactiveread,server,wallet,contract,locname\n",
    [](const std::string& k) {
      return k + ",,none,T1,600123,01,1,2,3,4,7.5,,srv1,currency,unassigned,unassigned\n";
    },
    "failed creating new meter: error on line 2: meter {K} already exists",
    "SELECT COUNT(*) FROM meters WHERE serialnumber = ?"};

std::string File(const Table& t, std::initializer_list<std::string> keys) {
  std::string text = t.header;
  for (const auto& k : keys) text += t.row(k);
  return text;
}

std::string Stored(const Table& t, const std::string& key) {
  std::string sql = t.count;
  sql.replace(sql.find('?'), 1, "'" + key + "'");
  return QueryValue(sql);
}

// The duplicate answer of the table for the key on line 2 (or another line).
std::string Filled(std::string text, const std::string& key, int line = 2) {
  text.replace(text.find("{K}"), 3, key);
  text.replace(text.find("line 2"), 6, "line " + std::to_string(line));
  return text;
}

void Counters() {
  TestDb::Get().MustExec(
      "INSERT IGNORE INTO numbers (tbl, pre, num, len) VALUES ('customers', 'AC', 0, 6), "
      "('locations', 'L', 0, 3)");
}

std::string Counter(const std::string& tbl) {
  return QueryValue("SELECT num FROM numbers WHERE tbl = '" + tbl + "'");
}

// The system keys of a file of n rows whose numbers start after the counter.
std::vector<std::string> NumbersAfter(const Table& t, int64_t counter, int n) {
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) {
    const std::string num = std::to_string(counter + i);
    if (t.name == "customers") ids.push_back("AC" + std::string(6 - num.size(), '0') + num);
    if (t.name == "locations")
      ids.push_back("L" + std::string(num.size() < 3 ? 3 - num.size() : 0, '0') + num);
  }
  return ids;
}

// A file of one portal held inside its transaction, its numbers drawn and
// its rows written: a file of another portal ends meanwhile, with numbers of
// its own that follow the first's, without waiting for it.
TEST(ImportNewKeys, OnePortalsFileNeverWaitsForAnothers) {
  Counters();
  for (const Table* t : {&kCustomers, &kLocations}) {
    SCOPED_TRACE(t->name);
    const int64_t before = std::stoll(Counter(t->name));
    Gate gate(ImportStep::kRowsWritten, "pw1");
    auto first =
        Start("pw1", t->name, File(*t, {"PW1-" + t->name + "-a", "PW1-" + t->name + "-b"}));
    ASSERT_TRUE(gate.Reached()) << "the first file never wrote its rows";
    auto second =
        Start("pw2", t->name, File(*t, {"PW2-" + t->name + "-a", "PW2-" + t->name + "-b"}));
    // The second ends while the first is still held.
    Outcome b = Ended(second, "the second portal's file");
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.keys, NumbersAfter(*t, before + 2, 2));
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the first file was not held";
    gate.Open();
    Outcome a = Ended(first, "the first portal's file");
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.keys, NumbersAfter(*t, before, 2));
    EXPECT_FALSE(gate.TimedOut());
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM importkeys"), "0");
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM numberholds"), "0");
  }
}

// A file that fails after its numbers were drawn gives them back: the next
// file gets the same numbers when nobody drew meanwhile; when another file
// drew meanwhile, they wait as a free block that a later file gets.
TEST(ImportNewKeys, FailedFilesNumbersAreHandedOutAgain) {
  Counters();
  for (const Table* t : {&kCustomers, &kLocations}) {
    SCOPED_TRACE(t->name);
    const std::string stored = "FB-" + t->name + "-stored";
    ASSERT_TRUE(RunImport("fb1", t->name, File(*t, {stored})).ok);
    const int64_t base = std::stoll(Counter(t->name));

    // Nobody drew meanwhile: the counter goes back.
    Outcome failed = RunImport("fb1", t->name, File(*t, {"FB-" + t->name + "-1", stored}));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(Counter(t->name), std::to_string(base));
    Outcome next =
        RunImport("fb1", t->name, File(*t, {"FB-" + t->name + "-2", "FB-" + t->name + "-3"}));
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.keys, NumbersAfter(*t, base, 2));

    // Another file drew while the failing one ran: its block waits free.
    Gate gate(ImportStep::kNumbersDrawn, "fb1");
    auto failing = Start("fb1", t->name, File(*t, {"FB-" + t->name + "-4", stored}));
    ASSERT_TRUE(gate.Reached());
    Outcome other = RunImport("fb2", t->name, File(*t, {"FB-" + t->name + "-5"}));
    EXPECT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.keys, NumbersAfter(*t, base + 4, 1));
    gate.Open();
    failed = Ended(failing, "the failing file");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, Filled(t->duplicate, stored, 3));
    EXPECT_EQ(Counter(t->name), std::to_string(base + 5));
    // The free block goes to the next file of its size, before the counter.
    next = RunImport("fb2", t->name, File(*t, {"FB-" + t->name + "-6", "FB-" + t->name + "-7"}));
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.keys, NumbersAfter(*t, base + 2, 2));
    EXPECT_EQ(Counter(t->name), std::to_string(base + 5));
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM numberholds"), "0");
  }
}

// Two files with one new key at once, of one portal and of two: the key is
// stored once. While the first runs, the second is told at once that the
// first holds the key (nothing of it stored); sent again after the first
// ended, it is answered as a duplicate.
TEST(ImportNewKeys, TwoFilesWithOneNewKeyStoreItOnce) {
  Counters();
  for (const Table* t : {&kCustomers, &kLocations, &kMeters}) {
    for (const std::string second_portal : {"nk1", "nk2"}) {
      SCOPED_TRACE(t->name + " " + second_portal);
      const std::string key = "NK-" + t->name + "-" + second_portal;
      const std::string own = key + "-own";
      Gate gate(ImportStep::kRowsWritten, "nk1");
      auto first = Start("nk1", t->name, File(*t, {key}));
      ASSERT_TRUE(gate.Reached());
      Outcome b = RunImport(second_portal, t->name, File(*t, {own, key}));
      EXPECT_FALSE(b.ok);
      EXPECT_TRUE(b.held) << b.error;
      // Another tenant's import is not named.
      const std::string holder =
          second_portal == "nk1" ? "another import of portal nk1" : "an import of another portal";
      EXPECT_EQ(b.error, holder + " into " + t->name + " holds " +
                             (t == &kCustomers   ? "contract "
                              : t == &kLocations ? "locname "
                                                 : "serialnum ") +
                             key + "; send the file again once it has ended");
      gate.Open();
      Outcome a = Ended(first, "the first file");
      EXPECT_TRUE(a.ok) << a.error;
      b = RunImport(second_portal, t->name, File(*t, {key, own}));
      EXPECT_FALSE(b.ok);
      EXPECT_EQ(b.error, Filled(t->duplicate, key));
      EXPECT_EQ(Stored(*t, key), "1");
      EXPECT_EQ(Stored(*t, own), "0");
    }
  }
}

// Two files that claim one key at the same moment: the second to claim waits
// a moment for the first's key, runs again, and is then told that the first
// holds it.
TEST(ImportNewKeys, FilesClaimingOneKeyAtOnceMeetAtTheKey) {
  Counters();
  for (const Table* t : {&kCustomers, &kLocations}) {
    SCOPED_TRACE(t->name);
    const std::string key = "MK-" + t->name;
    Gates gates({{ImportStep::kBeforeClaim, "mk1"}, {ImportStep::kKeysClaimed, "mk2"}});
    auto a = Start("mk1", t->name, File(*t, {key}));
    ASSERT_TRUE(gates.Reached(0)) << "the first file never came to claim its keys";
    auto b = Start("mk2", t->name, File(*t, {key}));
    ASSERT_TRUE(gates.Reached(1)) << "the second file never claimed its keys";
    gates.Open(0);  // the first claims the key the second holds
    Outcome first = Ended(a, "the file that met the key");
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.held) << first.error;
    gates.Open(1);
    Outcome second = Ended(b, "the file that held the key");
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_EQ(Stored(*t, key), "1");
    EXPECT_FALSE(gates.TimedOut());
  }
}

// The same text in full-width letters and digits (U+FF01 to U+FF5E for
// ASCII 0x21 to 0x7E), which the keys' collation takes for the ASCII ones.
std::string FullWidth(const std::string& ascii) {
  std::string out;
  for (char ch : ascii) {
    const unsigned cp = 0xFF01 + static_cast<unsigned char>(ch) - 0x21;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Waits, bounded, until the database's clock is past the time given (an SQL
// expression).
bool DatabaseClockPast(const std::string& when) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (QueryValue("SELECT UTC_TIMESTAMP(6) > " + when) == "1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A file held after its rows for longer than its lease (2 s here): its hold
// is renewed meanwhile, so a file of another portal drawing then gets
// numbers after the held block, not the block's front, and the held file
// commits with all of its numbers.
TEST(ImportNewKeys, HoldStaysTheFilesToItsCommit) {
  Counters();
  auto cfg = std::make_shared<config::Config>();
  cfg->LeaseSeconds = 2;
  for (const Table* t : {&kCustomers, &kLocations}) {
    SCOPED_TRACE(t->name);
    const int64_t before = std::stoll(Counter(t->name));
    Gate gate(ImportStep::kRowsWritten, "hr1");
    auto first = Start(
        "hr1", t->name,
        File(*t, {"HR1-" + t->name + "-a", "HR1-" + t->name + "-b", "HR1-" + t->name + "-c"}), cfg);
    ASSERT_TRUE(gate.Reached()) << "the first file never wrote its rows";
    const std::string until = QueryValue(
        "SELECT CAST(claim_until AS CHAR) FROM numberholds WHERE portal = 'hr1' AND tbl = '" +
        t->name + "'");
    ASSERT_FALSE(until.empty());
    // Past the lease the hold had when the file came to the step, by half a lease.
    ASSERT_TRUE(DatabaseClockPast("'" + until + "' + INTERVAL 1 SECOND"))
        << "the database's clock never passed " << until;
    Outcome b = RunImport("hr2", t->name, File(*t, {"HR2-" + t->name + "-a"}), cfg);
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.keys, NumbersAfter(*t, before + 3, 1));
    gate.Open();
    Outcome a = Ended(first, "the held file");
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.keys, NumbersAfter(*t, before, 3));
    EXPECT_FALSE(gate.TimedOut());
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM numberholds"), "0");
    EXPECT_EQ(QueryValue("SELECT COUNT(*) FROM importkeys"), "0");
  }
}

// A new key equal to a number that a running file holds (a contract equal to
// a held account number, a location name equal to a held location ID, as
// the keys compare): the file with it is told that the other holds it,
// nothing of it stored, and once the other has ended it is answered as a
// duplicate. A key that only begins like a held number is no such key.
TEST(ImportNewKeys, KeysEqualToHeldNumbersWaitForTheirFile) {
  Counters();
  for (const Table* t : {&kCustomers, &kLocations}) {
    SCOPED_TRACE(t->name);
    const int64_t before = std::stoll(Counter(t->name));
    const std::vector<std::string> ids = NumbersAfter(*t, before, 3);
    std::string lower = ids[2];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string number = t == &kCustomers ? "new account number " : "new location ID ";
    struct Case {
      std::string portal;
      std::string key;
      std::string holder;  // empty: the key is no held number, and is stored
    };
    const Case cases[] = {
        {"hn2", ids[1], "an import of another portal"},
        {"hn1", lower, "another import of portal hn1"},
        {"hn2", FullWidth(ids[0]), "an import of another portal"},
        {"hn2", ids[1] + "-x", ""},
    };
    Gate gate(ImportStep::kRowsWritten, "hn1");
    auto first = Start(
        "hn1", t->name,
        File(*t, {"HN1-" + t->name + "-a", "HN1-" + t->name + "-b", "HN1-" + t->name + "-c"}));
    ASSERT_TRUE(gate.Reached()) << "the first file never wrote its rows";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      Outcome b = RunImport(c.portal, t->name, File(*t, {c.key}));
      if (c.holder.empty()) {
        EXPECT_TRUE(b.ok) << b.error;
        EXPECT_EQ(Stored(*t, c.key), "1");
        continue;
      }
      EXPECT_FALSE(b.ok);
      EXPECT_TRUE(b.held) << b.error;
      EXPECT_EQ(b.error, c.holder + " into " + t->name + " holds " + number + c.key +
                             "; send the file again once it has ended");
      EXPECT_EQ(Stored(*t, c.key), "0");
    }
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the first file was not held";
    gate.Open();
    Outcome a = Ended(first, "the holding file");
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.keys, ids);
    for (const Case& c : cases) {
      if (c.holder.empty()) continue;
      SCOPED_TRACE(c.key);
      Outcome b = RunImport(c.portal, t->name, File(*t, {c.key}));
      EXPECT_FALSE(b.ok);
      EXPECT_EQ(b.error, Filled(t->duplicate, c.key));
    }
    EXPECT_FALSE(gate.TimedOut());
  }
}

// A block whose lease lapsed under a file that never ended it (its instance
// stopped): a new key equal to one of its numbers frees it and is stored,
// and the block's file could no longer end it.
TEST(ImportNewKeys, LapsedHoldMetByAKeyIsFreed) {
  Counters();
  for (const Table* t : {&kCustomers, &kLocations}) {
    SCOPED_TRACE(t->name);
    auto lapsed = database::HoldNumbers(
        TestDb::Get().pool(), t->name, 1,
        database::NewClaim("new-keys-test", std::chrono::milliseconds(1)), "hl1");
    ASSERT_TRUE(lapsed) << lapsed.error().message();
    const std::string id = std::to_string(lapsed->id);
    ASSERT_TRUE(DatabaseClockPast("(SELECT claim_until FROM numberholds WHERE id = " + id + ")"));
    const std::string key = lapsed->Number(0);
    // Two rows: the file's own draw does not take the one-number block.
    Outcome b = RunImport("hl2", t->name, File(*t, {"HL2-" + t->name, key}));
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_EQ(Stored(*t, key), "1");
    auto tx = TestDb::Get().pool().Begin();
    ASSERT_TRUE(tx) << tx.error().message();
    auto ended = database::EndNumberHold(**tx, *lapsed);
    EXPECT_FALSE(ended);
    (void)(*tx)->Rollback();
    // Its number is a stored customer's or location's key now: out of the way.
    TestDb::Get().MustExec("DELETE FROM numberholds WHERE id = " + id);
  }
}

}  // namespace
}  // namespace importer
