#include "database/babel.h"

namespace database {
namespace {

constexpr std::string_view kBabelDisplay =
    "SELECT display FROM babel WHERE english = ? AND lang = ? LIMIT 1";
constexpr std::string_view kBabelInsert =
    "INSERT INTO babel (lang, english, display) VALUES (?, ?, ?)";
constexpr std::string_view kBabelCount =
    "UPDATE babel SET counter = counter + 1 WHERE english = ? AND lang = ?";

}  // namespace

core::Result<std::string> BabelTrans(Database& h, std::string_view english, std::string_view lang) {
  std::string display;
  auto row = h.QueryRow(kBabelDisplay, {english, lang});
  core::Status st = row ? row->Scan(db::OrZero(display)) : core::Status(core::Fail(row.error()));
  if (!st) {
    if (!st.error().Is(core::ErrorKind::kNoRows)) {
      return core::Fail(core::Wrap(st.error(), "failed to insert new entry to babel"));
    }
    // First use of the phrase in this language: it shows as itself until
    // someone translates it. A concurrent first use may have added it already.
    (void)h.Exec(kBabelInsert, {lang, english, english});
    display = english;
  }
  (void)h.Exec(kBabelCount, {english, lang});
  return display;
}

}  // namespace database
