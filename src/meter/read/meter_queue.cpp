#include "meter/read/meter_queue.h"

#include <algorithm>

#include "database/readimports.h"

namespace meter::read {
namespace {

bool Share(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string MeterQueue::MeterKey(std::string_view serial) {
  return database::ReadImportMeterKey(serial);
}

MeterQueue& MeterQueue::Process() {
  // Never destroyed: a job still running when the process ends may yet leave it.
  static MeterQueue* q = new MeterQueue;
  return *q;
}

std::list<MeterQueue::Entry>::iterator MeterQueue::Find(uint64_t ticket) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [ticket](const Entry& e) { return e.ticket == ticket; });
}

bool MeterQueue::Clear(std::list<Entry>::iterator it) const {
  for (auto e = entries_.begin(); e != it; ++e) {
    if (Share(e->meters, it->meters)) return false;
  }
  return true;
}

void MeterQueue::Leave(uint64_t ticket) {
  {
    std::lock_guard lk(mu_);
    auto it = Find(ticket);
    if (it != entries_.end()) entries_.erase(it);
  }
  cv_.notify_all();
}

std::unique_ptr<MeterQueue::Place> MeterQueue::Join(const database::MeterReads& reads) {
  return Join(database::ReadImportMeters(reads));
}

std::unique_ptr<MeterQueue::Place> MeterQueue::Join(std::vector<std::string> meters,
                                                    int64_t order) {
  std::lock_guard lk(mu_);
  const uint64_t ticket = next_ticket_++;
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [order](const Entry& e) { return e.order > order; });
  entries_.insert(at, Entry{ticket, order, std::move(meters)});
  return std::unique_ptr<Place>(new Place(*this, ticket));
}

MeterQueue::Place::~Place() { q_.Leave(ticket_); }

bool MeterQueue::Place::Wait(std::stop_token stop) {
  std::unique_lock lk(q_.mu_);
  return q_.cv_.wait(lk, stop, [this] {
    auto it = q_.Find(ticket_);
    return it == q_.entries_.end() || q_.Clear(it);
  });
}

}  // namespace meter::read
