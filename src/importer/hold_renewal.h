// The renewal of a running insert file's hold of numbers.
//
// One thread of the process renews the holds of every running file, every
// quarter of the lease, whatever step each file is at: its rows, the release
// of its key claims, a wait for a lock, its last statements. A hold so lapses
// only when the process stops or the database refuses its renewals for a
// whole lease. The file stops the renewal right before its transaction ends
// the hold: that conditional delete, last before the commit, tells whether
// the hold was still the file's, and holds its row until the commit.
#pragma once

#include <chrono>

#include "database/number_holds.h"
#include "db/db.h"

namespace importer {

class HoldRenewal {
 public:
  // Renews the hold from now on, on the pool, for the lease each time.
  HoldRenewal(db::Pool& pool, const database::NumberHold& hold, std::chrono::milliseconds lease);
  ~HoldRenewal();
  HoldRenewal(const HoldRenewal&) = delete;
  HoldRenewal& operator=(const HoldRenewal&) = delete;

  // Renewed again (a run of the file's transaction that follows a stop);
  // nothing when it is renewed already, or lost.
  void Start();
  // No renewal from now on; returns once a renewal under way has ended.
  void Stop();
  // Whether a renewal found the hold no longer the file's (it lapsed and a
  // draw took it): the file must not commit.
  bool Lost() const;

  // What the renewing thread keeps of a hold (its own, under its lock).
  struct Entry {
    db::Pool* pool = nullptr;
    const database::NumberHold* hold = nullptr;
    std::chrono::milliseconds lease{0};
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds pause{0};  // after a failed renewal; doubles
    bool listed = false;
    bool lost = false;
  };

 private:
  Entry entry_;
};

}  // namespace importer
