// The connector's callback body on any bytes: it decodes or fails with a
// text, and what decodes can be logged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "meter/callback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  meter::callbackData cb;
  auto st = meter::decodeCallback(body, cb);
  if (!st) {
    if (st.error().message().empty()) std::abort();
    return 0;
  }
  for (const auto& e : cb.Data) (void)e.LogObject();
  return 0;
}
