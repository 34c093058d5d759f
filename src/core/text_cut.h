// Cutting a long text short for a log line, at a character boundary, saying
// how much was left out: "abc ... (3 bytes more)".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The bytes of a text that a log line keeps of it: a text may be whatever a
// caller sent (a header, a file's cell).
inline constexpr size_t kLoggedText = 256;

// Where a text longer than max is cut: at max, or back to the first byte of
// the UTF-8 character there (never past four bytes).
size_t CutPoint(std::string_view text, size_t max);

// Appends " ... (N bytes more)".
void AppendLeftOut(std::string& out, size_t bytes);

}  // namespace core
