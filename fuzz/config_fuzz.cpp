// The strict configuration reader on any text: an answer or an error, never
// an escaped exception or a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseConfig(text);
  if (cfg) {
    (void)config::GenerateDSN(*cfg, "master");
    (void)config::GetReadMaxPerc(*cfg, "p");
    (void)config::GetReadMaxUsage(*cfg, "p");
  }
  return 0;
}
