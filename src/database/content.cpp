/*
 * Looks up the newest message template for a portal, content id and language with one query.
 */
#include "database/content.h"

namespace database {
namespace {

// Only uniq ranks the matches: a "*" template with uniq 12 is chosen over the portal's own with
// uniq 9.
constexpr std::string_view kFetchTemplate =
    "SELECT content, comments FROM content WHERE (portal = ? OR portal = '*') AND contentid = ? "
    "AND lang = ? "
    "ORDER BY uniq DESC LIMIT 1";

}  // namespace

core::Result<Content> FetchMessageTemplate(Database& h, std::string_view portal,
                                           std::string_view content_id, std::string_view lang) {
  auto row = h.QueryRow(kFetchTemplate, {portal, content_id, lang});
  if (!row)
    return core::Fail(core::Wrap(row.error(), "failed to parse message template information"));
  Content c;
  if (auto st = row->Scan(c.Content, c.Comments); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to parse message template information"));
  }
  c.Portal = portal;
  c.ContentID = content_id;
  c.Lang = lang;
  return c;
}

}  // namespace database
