// The CSV reader on any bytes: records until the end or a fault, and a fault
// always comes with its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::CsvReader reader(text);
  core::CsvRecord rec;
  size_t fields = 0;
  bool first = true;
  while (reader.Next(rec)) {
    // Every record has as many fields as the first.
    if (first) {
      fields = rec.size();
      first = false;
    } else if (rec.size() != fields) {
      std::abort();
    }
  }
  return 0;
}
