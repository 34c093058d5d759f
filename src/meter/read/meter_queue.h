// The order in which the meter-read files of this process touch their
// meters: a file's job stores its readings and applies its state words only
// while no earlier file of the process that shares a meter with it is still
// at work; files on other meters run at the same time. Files are placed by
// their order of acceptance (their place among the kept files of every
// instance), so the queue agrees with that order, and a job waits here, at
// no cost to the database, for the files of its own process before it asks
// the database about the files of other instances.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "database/meterreads.h"

namespace meter::read {

class MeterQueue {
 public:
  // A file's place in the queue; it leaves the queue when the place is dropped.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Waits until every earlier place that shares a meter has left. False
    // when a stop was requested first.
    bool Wait(std::stop_token stop);

   private:
    friend class MeterQueue;
    Place(MeterQueue& q, uint64_t ticket) : q_(q), ticket_(ticket) {}
    MeterQueue& q_;
    uint64_t ticket_;
  };

  // The queue of the process.
  static MeterQueue& Process();

  // The key of a meter in the queue: its serial number without letter case,
  // so that names the registry may take for one meter share a place.
  static std::string MeterKey(std::string_view serial);

  // A place at the end of the queue for a file with these readings.
  std::unique_ptr<Place> Join(const database::MeterReads& reads);
  // A place for a file on these meters (MeterKey, sorted, distinct): after
  // every place of a lower `order`, and after every place of the same order
  // that joined before; at the end when no order is given.
  std::unique_ptr<Place> Join(std::vector<std::string> meters,
                              int64_t order = std::numeric_limits<int64_t>::max());

 private:
  struct Entry {
    uint64_t ticket = 0;
    int64_t order = 0;
    std::vector<std::string> meters;  // sorted, distinct
  };

  std::list<Entry>::iterator Find(uint64_t ticket);
  bool Clear(std::list<Entry>::iterator it) const;
  void Leave(uint64_t ticket);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Entry> entries_;  // in queue order
  uint64_t next_ticket_ = 1;
};

}  // namespace meter::read
