// The meter-read files of this process whose job may not run yet, and the
// bound on the jobs that run at once. A file waits here for the earlier
// files on its meters (their IDs, as the database's order names them) to
// end, then for a free place among the running jobs; while it waits it is a
// small record: no thread, no readings. A file of this process that ends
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

  // The key of a meter: its serial number without letter case, so that
  // names the registry may take for one meter share a key.
  static std::string MeterKey(std::string_view serial);

  // A place among the running jobs, when one is free and no file whose turn
  // has come waits for one.
  bool TakePlace();
  // The job on a place has left it; `ended`: its file has ended (finished
  // or set aside), and files waiting for it go on.
  void Leave(int64_t id, bool ended);
  // A file that waits for the files `earlier` to end; go starts its job.
  void Wait(int64_t id, std::vector<int64_t> earlier, Go go, Drop drop);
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
    std::set<int64_t> earlier;
    Go go;
    Drop drop;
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
  std::deque<Entry> ready_;  // their turn came: for a place
  size_t running_ = 0;
  bool polling_ = false;
  // The files ended lately (a file looked up as earlier may have ended
  // before its waiter came here).
  std::deque<int64_t> ended_;
  std::set<int64_t> ended_set_;
};

}  // namespace meter::read
