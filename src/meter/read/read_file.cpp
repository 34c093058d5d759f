#include "meter/read/read_file.h"

#include <algorithm>
#include <utility>

#include "database/blank_key.h"

namespace meter::read {
namespace {

// Bytes of a part at which it is closed whatever its count of readings: a
// part is one value of a statement, which the database refuses past its
// packet size (readings with long texts would otherwise make parts as large
// as the request).
constexpr size_t kPartBytes = size_t{1} << 20;

}  // namespace

void ReadFile::Add(const database::MeterRead& r) {
  if (enc_.count() == 0) starts_.push_back(times_.size());
  enc_.Add(r);
  times_.push_back(r.BillingTimestamp.time_since_epoch().count());
  // A serial number blank as the keys compare names no meter: its readings
  // are skipped, and the file is not ordered on it.
  if (!meters_.contains(r.SerialNumber) && !database::BlankKey(r.SerialNumber)) {
    meters_.insert(r.SerialNumber);
  }
  if (enc_.count() == database::kReadImportPartReads || enc_.bytes() >= kPartBytes) Seal();
}

void ReadFile::Seal() {
  if (enc_.count() == 0) return;
  parts_.push_back(enc_.Take());
  parts_.back().shrink_to_fit();
}

std::vector<std::string> ReadFile::Meters() const {
  std::vector<std::string> out(meters_.begin(), meters_.end());
  std::sort(out.begin(), out.end());
  return out;
}

ReadFile ReadFile::Of(const database::MeterReads& reads) {
  ReadFile f;
  for (const auto& r : reads) f.Add(r);
  f.Seal();
  return f;
}

core::Result<ReadFile> ReadFile::FromParts(std::vector<std::string> parts) {
  ReadFile f;
  database::MeterReads reads;
  for (auto& bytes : parts) {
    reads.clear();
    if (auto st = database::DecodeReads(bytes, reads); !st) return core::Fail(st.error());
    // A part of no readings (never written so) holds nothing: it is passed
    // over, so that each kept part has its first position beside it.
    if (reads.empty()) continue;
    f.starts_.push_back(f.times_.size());
    for (const auto& r : reads) {
      f.times_.push_back(r.BillingTimestamp.time_since_epoch().count());
      if (!database::BlankKey(r.SerialNumber)) f.meters_.insert(r.SerialNumber);
    }
    f.parts_.push_back(std::move(bytes));
  }
  return f;
}

core::Status ReadFile::Each(size_t from, const PartFn& each) const {
  auto p = std::upper_bound(starts_.begin(), starts_.end(), from);
  size_t k = p == starts_.begin() ? 0 : static_cast<size_t>(p - starts_.begin()) - 1;
  database::MeterReads reads;
  for (; k < parts_.size(); ++k) {
    reads.clear();
    if (auto st = database::DecodeReads(parts_[k], reads); !st) return st;
    size_t first = starts_[k];
    if (first < from) {
      const size_t skip = std::min(from - first, reads.size());
      reads.erase(reads.begin(), reads.begin() + static_cast<ptrdiff_t>(skip));
      first = from;
    }
    if (!reads.empty() && !each(first, reads)) break;
  }
  return {};
}

}  // namespace meter::read
