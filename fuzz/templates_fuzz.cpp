// Message templates and their tokens on any bytes: the text up to the first
// NUL is a template, the rest a JSON body of token values. The values
// decode or fail, and the template is filled in one pass: a text without
// "[" comes back unchanged, and a value is never substituted again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/json_in.h"
#include "notify/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view body = nul == input.npos ? std::string_view() : input.substr(nul + 1);

  notify::Tokens t;
  (void)core::DecodeJson(body, core::JsonStyle::kUnmarshal, "tokens.Tokens",
                         [&t](core::JsonObject& o) { t.Bind(o); });
  (void)t.LogObject();
  const std::map<std::string, std::string> values = notify::parseMsgData(t);
  const std::string filled = notify::format(text, values);
  if (text.find('[') == std::string_view::npos && filled != text) std::abort();
  // Values made of one bracketed key each are inserted literally.
  std::map<std::string, std::string> loops;
  for (const auto& [key, value] : values) loops[key] = "[" + key + "]";
  if (notify::format(text, loops) != text) std::abort();
  (void)notify::formatSTStoken(text);
  return 0;
}
