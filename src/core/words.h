// Splitting a text into words at Unicode white space.
#pragma once

#include <string_view>
#include <vector>

namespace core {

// The words of text: the runs between white space (blank, tab, line breaks
// and the other Unicode white-space characters of UTF-8 text). Leading and
// trailing white space gives no word; bytes that are not valid UTF-8 count
// as part of a word.
std::vector<std::string_view> Words(std::string_view text);

// True when text holds no word (empty, or white space only).
bool IsBlankText(std::string_view text);

}  // namespace core
