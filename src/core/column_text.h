// A caller's text checked where it is read, before it goes to the database:
// the server keeps text as UTF-8 (utf8mb4) in columns of a bounded number of
// characters, and refuses a statement that carries a text it cannot read or
// one larger than a packet as a whole. Such a text is the caller's fault,
// found here and said so, never the server's refusal taken for its trouble.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace core {

// Whether text is valid UTF-8: no stray continuation bytes, overlong forms,
// surrogates, values beyond U+10FFFF or cut sequences.
bool IsUtf8(std::string_view text);

// The characters of a UTF-8 text.
size_t Utf8Length(std::string_view text);

// A text bound for a column of at most max_chars characters. Errors
// (kInvalid), what naming the text ("account column", "serialnumber"):
//   <what> is not valid UTF-8
//   <what> is longer than <max_chars> characters
[[nodiscard]] Status CheckColumnText(std::string_view what, std::string_view text,
                                     size_t max_chars);

}  // namespace core
