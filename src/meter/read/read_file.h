// A parsed meter-read file held compactly: its readings in file order as the
// bytes that keep them (database::EncodeReads, a part per thousand
// readings, or fewer once a part holds a mebibyte), with their billing times and meters beside, so
// that a large file costs tens of bytes a reading rather than a record each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "database/meterreads.h"
#include "database/readimports.h"

namespace meter::read {

class ReadFile {
 public:
  // Adds a reading at the end of the file.
  void Add(const database::MeterRead& r);
  // Closes the part being filled; Add may follow.
  void Seal();

  size_t size() const { return times_.size(); }
  // The kept form, in file order (Seal first).
  const std::vector<std::string>& parts() const { return parts_; }
  // The billing time of reading i (as ticks of core::TimePoint).
  int64_t Time(size_t i) const { return times_[i]; }
  // The meters of the file (database::ReadImportMeters), sorted and distinct.
  std::vector<std::string> Meters() const;

  // A file of these readings, or of these kept bytes (a resumed file).
  // Error: "malformed kept meter reads".
  static ReadFile Of(const database::MeterReads& reads);
  [[nodiscard]] static core::Result<ReadFile> FromParts(std::vector<std::string> parts);

  // Hands over the readings from position `from` on, in file order, a part
  // at a time: each(position of the first, its readings); false stops.
  // Error: "malformed kept meter reads".
  using PartFn = std::function<bool(size_t first, database::MeterReads& reads)>;
  [[nodiscard]] core::Status Each(size_t from, const PartFn& each) const;

 private:
  database::ReadsEncoder enc_;  // the part being filled
  std::vector<std::string> parts_;
  std::vector<size_t> starts_;  // position of each part's first reading
  std::vector<int64_t> times_;
  std::unordered_set<std::string> meters_;
};

}  // namespace meter::read
