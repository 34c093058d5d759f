// Table babel: the phrase book that maps an English phrase and a language to
// the text to show.
#pragma once

#include <string>
#include <string_view>

#include "database/database.h"

namespace database {

// The text to show for the phrase in the language. A phrase not yet in the
// book for that language is added with itself as its text (and returned as
// it is); every successful call counts one use of the phrase. NULL display
// reads as empty. Error (only when the lookup fails for another reason than
// a missing row): "failed to insert new entry to babel: %w".
[[nodiscard]] core::Result<std::string> BabelTrans(Database& h, std::string_view english,
                                                   std::string_view lang);

}  // namespace database
