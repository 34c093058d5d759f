// The read times of the import: the CSV datetime column and RFC 3339 (the
// JSON datetime key). A time either fails or is one the store can hold, and
// an RFC 3339 time comes back unchanged through its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time.h"
#include "meter/read/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = meter::read::ParseCsvReadTime(text)) {
    if (!core::IsStorableTime(*t)) std::abort();
    // What the store writes and reads back: the wall clock of a zone.
    const core::CivilTime c = core::ToCivil(*t, nullptr);
    if (core::FromCivil(c, nullptr) != *t) std::abort();
  }
  if (auto t = core::ParseRFC3339(text)) {
    if (!core::IsStorableTime(*t)) std::abort();
    auto again = core::ParseRFC3339(core::FormatRFC3339In(*t, nullptr));
    if (!again || *again != *t) std::abort();
  }
  (void)meter::read::ParseDate(text);
  return 0;
}
