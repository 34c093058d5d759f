#include "core/caller_text.h"

#include <cstddef>

namespace core {
namespace {

// The length of a database message head "Error <digits> (<five of 0-9 A-Z>): "
// at text[i], or 0 when none begins there.
size_t DatabaseHead(std::string_view text, size_t i) {
  constexpr std::string_view kError = "Error ";
  if (text.substr(i, kError.size()) != kError) return 0;
  size_t j = i + kError.size();
  const size_t digits = j;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  if (j == digits || text.substr(j, 2) != " (") return 0;
  j += 2;
  for (size_t k = 0; k < 5; ++k, ++j) {
    if (j >= text.size()) return 0;
    const char c = text[j];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  if (text.substr(j, 3) != "): ") return 0;
  return j + 3 - i;
}

}  // namespace

std::string_view CallerText(std::string_view text) {
  for (size_t i = text.find("Error "); i != text.npos; i = text.find("Error ", i + 1)) {
    if (DatabaseHead(text, i) == 0) continue;
    std::string_view head = text.substr(0, i);
    auto trim = [&head] {
      while (!head.empty() && (head.back() == ' ' || head.back() == ':' || head.back() == ',')) {
        head.remove_suffix(1);
      }
    };
    trim();
    // "..., err: %v" and "..., error: %v" lose their label with the cause.
    for (std::string_view label : {", error", ", err"}) {
      if (head.ends_with(label)) {
        head.remove_suffix(label.size());
        trim();
        break;
      }
    }
    return head;
  }
  return text;
}

}  // namespace core
