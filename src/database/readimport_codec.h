// The bytes in which the readings of a kept meter-read file are stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/meterreads.h"

namespace database {

// Readings per kept part.
inline constexpr size_t kReadImportPartReads = 1000;

// The readings as bytes that DecodeReads gives back exactly (every field,
// times to the tick, floats to the bit).
std::string EncodeReads(const MeterRead* first, size_t count);

// EncodeReads one reading at a time.
class ReadsEncoder {
 public:
  ReadsEncoder();
  ~ReadsEncoder();
  void Add(const MeterRead& r);
  size_t count() const { return count_; }
  size_t bytes() const { return out_.size(); }
  // The bytes of the readings added since the last Take; starts again.
  std::string Take();

 private:
  void Clear();
  std::string out_;
  MeterRead before_;
  size_t count_ = 0;
};
// Appends the readings of EncodeReads' bytes to out. Error: "malformed kept
// meter reads".
[[nodiscard]] core::Status DecodeReads(std::string_view bytes, MeterReads& out);

}  // namespace database
