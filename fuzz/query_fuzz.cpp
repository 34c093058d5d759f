// Query-string decoding on any bytes: the request's parameter lookups agree
// with the form decoder (a pair holding ";" is skipped by the request, as
// Go's net/url does, so those inputs are only decoded), the first value is
// the one Query gives, and a decoded text comes back through its escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/urlenc.h"
#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request req;
  req.raw_query = std::string(text);
  const core::FormValues form = core::ParseQuery(text);
  if (text.find(';') == std::string_view::npos) {
    for (const auto& [key, values] : form) {
      if (req.QueryAll(key) != values) std::abort();
      if (req.Query(key) != values.front()) std::abort();
    }
  }
  for (const bool plus_is_space : {true, false}) {
    std::string decoded, back;
    if (!http::PercentDecode(text, decoded, plus_is_space)) continue;
    if (!http::PercentDecode(core::QueryEscape(decoded), back, true) || back != decoded) {
      std::abort();
    }
    if (!http::PercentDecode(core::PathEscape(decoded), back, false) || back != decoded) {
      std::abort();
    }
  }
  // The form's own text decodes to the same values.
  if (core::ParseQuery(core::EncodeForm(form)) != form) std::abort();
  return 0;
}
