// Table content: message templates with named placeholders, per portal (or
// "*" for every portal) and language.
#pragma once

#include <string>
#include <string_view>

#include "database/database.h"

namespace database {

struct Content {
  std::string Portal;
  std::string ContentID;
  std::string Lang;
  std::string Content;
  std::string Comments;
};

// The newest template (highest uniq) for the content id and language that
// belongs to the portal or to "*". Portal, ContentID and Lang are the ones
// asked for. No template in that language is an error (the caller decides on
// a fallback language). Error: "failed to parse message template information: %w".
[[nodiscard]] core::Result<Content> FetchMessageTemplate(Database& h, std::string_view portal,
                                                         std::string_view content_id,
                                                         std::string_view lang);

}  // namespace database
