/*
 * Keeps pointers to the entries of live HoldRenewal objects in one mutex-guarded list. A single
 * background thread takes the entry due soonest, renews it with the mutex released, then
 * reschedules it or marks it lost. Start and Stop list and unlist the object's entry, which must
 * be off the list before the object goes; the destructor sees to that.
 */
#include "importer/hold_renewal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "clog/clog.h"

namespace importer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first pause after a failed renewal; it doubles up to the renewal's
// period.
constexpr milliseconds kFirstPause{250};

// A 60 s lease is renewed every 15 s; the 1 ms floor keeps a tiny lease from giving a zero period
// and a thread that never pauses.
milliseconds Period(const HoldRenewal::Entry& e) { return std::max(e.lease / 4, milliseconds(1)); }

// The process's renewing thread and the holds it renews. The thread starts
// with the first hold and ends with the process.
class Renewer {
 public:
  static Renewer& Process() {
    static Renewer r;
    return r;
  }

  void Add(HoldRenewal::Entry& e) {
    std::lock_guard lock(mu_);
    // Listed twice, an entry would leave a dangling pointer behind, since Drop erases only one.
    if (e.listed || e.lost) return;
    e.listed = true;
    e.due = Clock::now() + Period(e);
    e.pause = kFirstPause;
    entries_.push_back(&e);
    woken_ = true;
    cv_.notify_all();
  }

  void Remove(HoldRenewal::Entry& e) {
    std::unique_lock lock(mu_);
    // A renewal uses the entry without the mutex, so the entry may be dropped only after it;
    // waiting frees the mutex for the thread to finish.
    cv_.wait(lock, [&] { return renewing_ != &e; });
    Drop(e);
  }

  bool Lost(const HoldRenewal::Entry& e) {
    std::lock_guard lock(mu_);
    return e.lost;
  }

 private:
  Renewer() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  // mu_ held.
  void Drop(HoldRenewal::Entry& e) {
    if (!e.listed) return;
    e.listed = false;
    entries_.erase(std::find(entries_.begin(), entries_.end(), &e));
  }

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [this] { return !entries_.empty(); });
        continue;
      }
      HoldRenewal::Entry* next = *std::min_element(
          entries_.begin(), entries_.end(), [](auto* a, auto* b) { return a->due < b->due; });
      // A copy: the entry may go while the thread waits.
      if (const Clock::time_point due = next->due; due > Clock::now()) {
        // Cleared under the mutex, so an Add during the wait ends it and the soonest entry is
        // picked anew.
        woken_ = false;
        cv_.wait_until(lock, stop, due, [this] { return woken_; });
        continue;
      }
      renewing_ = next;
      lock.unlock();
      auto renewed = database::RenewNumberHold(*next->pool, *next->hold, next->lease);
      lock.lock();
      renewing_ = nullptr;
      // The call succeeded but the hold is gone; this is final, as Add refuses a lost entry.
      if (renewed && !*renewed) {
        next->lost = true;
        Drop(*next);
      } else if (!renewed) {
        clog::Process().Warn(
            "failed to renew the hold of an import file's new numbers",
            {clog::StrCut("counter", next->hold->tbl), clog::Int("pause_ms", next->pause.count()),
             clog::Err(renewed.error())});
        next->due = Clock::now() + next->pause;
        // With an 8 s lease, repeated failures pause 250, 500, 1000, then 2000 ms, the period.
        next->pause = std::min(next->pause * 2, Period(*next));
      } else {
        next->due = Clock::now() + Period(*next);
        next->pause = kFirstPause;
      }
      cv_.notify_all();  // a Remove waiting for this renewal
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<HoldRenewal::Entry*> entries_;
  HoldRenewal::Entry* renewing_ = nullptr;
  bool woken_ = false;
  std::jthread thread_;  // last: it ends before the rest goes
};

}  // namespace

HoldRenewal::HoldRenewal(db::Pool& pool, const database::NumberHold& hold, milliseconds lease) {
  entry_.pool = &pool;
  entry_.hold = &hold;
  entry_.lease = lease;
  Start();
}

HoldRenewal::~HoldRenewal() { Stop(); }

void HoldRenewal::Start() { Renewer::Process().Add(entry_); }

void HoldRenewal::Stop() { Renewer::Process().Remove(entry_); }

// The flag outlasts Stop, so asking afterwards also covers the renewal Stop waited for.
bool HoldRenewal::Lost() const { return Renewer::Process().Lost(entry_); }

}  // namespace importer
