// The order in which meter-read files touch their meters: a file's job
// stores its readings and applies its state words only while no earlier
// accepted file that shares a meter with it is still at work, so files on
// the same meters end as they would one after the other, in the order they
// were accepted; files on other meters run at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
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

  // Holds every place taken from now on behind the places that `Resume`
  // below puts in, until the returned hold is dropped: files accepted before
  // a stop go before files accepted after the start.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class MeterQueue;
    Hold(MeterQueue& q, uint64_t ticket) : q_(q), ticket_(ticket) {}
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
  // The same for a file on these meters (MeterKey, sorted, distinct).
  std::unique_ptr<Place> Join(std::vector<std::string> meters);
  // A place before the hold (at the end when the hold is gone).
  std::unique_ptr<Place> Resume(const database::MeterReads& reads, const Hold& hold);
  std::unique_ptr<Place> Resume(std::vector<std::string> meters, const Hold& hold);
  std::unique_ptr<Hold> HoldNew();

 private:
  struct Entry {
    uint64_t ticket = 0;
    bool everything = false;          // a hold: shares a meter with every later place
    std::vector<std::string> meters;  // sorted, distinct
  };

  std::list<Entry>::iterator Find(uint64_t ticket);
  bool Clear(std::list<Entry>::iterator it) const;
  uint64_t Insert(Entry e, const Hold* before);
  void Leave(uint64_t ticket);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Entry> entries_;  // in queue order
  uint64_t next_ticket_ = 1;
};

}  // namespace meter::read
