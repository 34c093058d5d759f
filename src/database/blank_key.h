// Keys that the tables' collation takes for no key at all. Keys compare
// padded with spaces, and the collation weighs some characters as nothing
// (NUL and other controls, the soft hyphen, zero-width spaces and joiners,
// the byte order mark, variation selectors, ...) and others as a space (the
// no-break and the other wide spaces): a key made of such characters alone
// equals the empty one, and so every other such key.
#pragma once

#include <string_view>

namespace database {

// True when key compares equal to the empty text in the key columns: empty,
// or every character of it a space or one weighed as nothing. Such a key
// names no row. A key that is not valid UTF-8 is not blank (it is refused
// as such where it is read).
bool BlankKey(std::string_view key);

}  // namespace database
