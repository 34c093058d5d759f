#include "meter/read/meter_queue.h"

#include <algorithm>

namespace meter::read {
namespace {

std::vector<std::string> MetersOf(const database::MeterReads& reads) {
  std::vector<std::string> out;
  out.reserve(reads.size());
  for (const auto& r : reads) out.push_back(MeterQueue::MeterKey(r.SerialNumber));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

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
  std::string key(serial);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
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
    if (e->everything || Share(e->meters, it->meters)) return false;
  }
  return true;
}

uint64_t MeterQueue::Insert(Entry e, const Hold* before) {
  std::lock_guard lk(mu_);
  const uint64_t ticket = next_ticket_++;
  e.ticket = ticket;
  auto at = before ? Find(before->ticket_) : entries_.end();
  entries_.insert(at, std::move(e));
  return ticket;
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
  return Join(MetersOf(reads));
}

std::unique_ptr<MeterQueue::Place> MeterQueue::Join(std::vector<std::string> meters) {
  Entry e;
  e.meters = std::move(meters);
  const uint64_t t = Insert(std::move(e), nullptr);
  return std::unique_ptr<Place>(new Place(*this, t));
}

std::unique_ptr<MeterQueue::Place> MeterQueue::Resume(const database::MeterReads& reads,
                                                      const Hold& hold) {
  return Resume(MetersOf(reads), hold);
}

std::unique_ptr<MeterQueue::Place> MeterQueue::Resume(std::vector<std::string> meters,
                                                      const Hold& hold) {
  Entry e;
  e.meters = std::move(meters);
  const uint64_t t = Insert(std::move(e), &hold);
  return std::unique_ptr<Place>(new Place(*this, t));
}

std::unique_ptr<MeterQueue::Hold> MeterQueue::HoldNew() {
  Entry e;
  e.everything = true;
  const uint64_t t = Insert(std::move(e), nullptr);
  return std::unique_ptr<Hold>(new Hold(*this, t));
}

MeterQueue::Place::~Place() { q_.Leave(ticket_); }
MeterQueue::Hold::~Hold() { q_.Leave(ticket_); }

bool MeterQueue::Place::Wait(std::stop_token stop) {
  std::unique_lock lk(q_.mu_);
  return q_.cv_.wait(lk, stop, [this] {
    auto it = q_.Find(ticket_);
    return it == q_.entries_.end() || q_.Clear(it);
  });
}

}  // namespace meter::read
