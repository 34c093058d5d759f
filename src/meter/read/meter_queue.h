// The meter-read files of this process whose job may not run yet, and the
// bound on the jobs that run at once. A file waits here for the earlier
// files on its meters (their IDs, as the database's order names them) to
// end, then for a free place among the running jobs; while it waits it is a
// small record: no thread, no readings. Files whose turn has come are taken
// in turn between their parties (a queue per party, the parties served one
// file each in a round), so that a party's file waits for a free place and
// its own party's files, never for another party's backlog. A file of this process that ends
// lets the files waiting for it go on at once; the files of other processes
// that the waiting files wait for (Awaited) are asked about by the caller's
// poll (Ended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace meter::read {

class MeterQueue {
 public:
  // Starts the job of a file whose turn has come, on a place among the
  // running jobs (Leave gives it back). False when it could not be started
  // (the service is stopping): the place is given back then.
  using Go = std::function<bool()>;
  // Gives a waiting file up (the service is stopping).
  using Drop = std::function<void()>;

  explicit MeterQueue(size_t running_bound) : bound_(running_bound) {}
  // The queue of the process.
  static MeterQueue& Process();

  // A place among the running jobs, when one is free and no file whose turn
  // has come waits for one.
  bool TakePlace();
  // The job on a place has left it; `ended`: its file has ended (finished
  // or set aside), and files waiting for it go on.
  void Leave(int64_t id, bool ended);
  // A file of `party` that waits for the files `earlier` to end; go starts
  // its job.
  void Wait(int64_t id, std::string party, std::vector<int64_t> earlier, Go go, Drop drop);
  // A file this process does not run has ended.
  void Ended(const std::vector<int64_t>& ids);

  // The files that waiting files wait for, each once.
  std::vector<int64_t> Awaited() const;
  // The files waiting (for earlier files or for a place) and the jobs running.
  size_t Waiting() const;
  size_t Running() const;

  // Whether a poll of the awaited files is to start (true once, until
  // PollIdle says it ends: no file waits).
  bool StartPoll();
  bool PollIdle();
  // Gives up every waiting file (Drop of each).
  void DropAll();

 private:
  struct Entry {
    int64_t id = 0;
    std::string party;
    std::set<int64_t> earlier;
    Go go;
    Drop drop;
  };

  // The files whose turn has come, by party; the parties served in turn.
  class Turns {
   public:
    void Push(Entry e);
    // The next party's first file (not empty()).
    Entry Pop();
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // Every file, for a stop.
    std::vector<Entry> TakeAll();

   private:
    std::unordered_map<std::string, std::deque<Entry>> by_party_;
    std::deque<std::string> order_;  // parties with files, the next first
    size_t size_ = 0;
  };

  // Ends the file's hold on the waiting files (mu_ held); those now free
  // move to ready_.
  void EndLocked(int64_t id);
  // Starts what may start, outside the lock.
  void Launch();

  const size_t bound_;
  mutable std::mutex mu_;
  std::list<Entry> waiting_;  // for earlier files
  // The waiting files by each file they wait for: a file that ends wakes
  // its own waiters, whatever the number of files waiting for others.
  std::unordered_map<int64_t, std::vector<std::list<Entry>::iterator>> waiters_;
  Turns ready_;  // their turn came: for a place
  size_t running_ = 0;
  bool polling_ = false;
  // The files ended lately (a file looked up as earlier may have ended
  // before its waiter came here).
  std::deque<int64_t> ended_;
  std::set<int64_t> ended_set_;
};

}  // namespace meter::read
