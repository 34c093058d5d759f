// The key maps: system key and outside key of every customer or location.
#include <algorithm>
#include <map>
#include <string>

#include "clog/clog.h"
#include "core/quote.h"
#include "database/customers.h"
#include "database/locations.h"
#include "importer/importer.h"

namespace importer {
namespace {

// A portal's key map for a log line: its first pairs, texts cut.
std::string MapJson(const std::map<std::string, std::string>& m) {
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  // The count is tested before a pair is written, so exactly clog::kListHead pairs are listed from
  // a longer map and a shorter one is listed whole. An empty map gives an empty object.
  size_t listed = 0;
  for (const auto& [k, v] : m) {
    if (listed++ == clog::kListHead) break;
    w.Field(clog::AtMost(k, clog::kCutText), v);
  }
  w.EndObject();
  return w.Take();
}

// parseKeyMap: one pair per entry, sorted by the system key in byte order.
std::vector<KeyMap> parseKeyMap(std::map<std::string, std::string> keys) {
  // The map is taken by value so that its values can be moved into the list. A map's keys are
  // const, so each key is copied instead.
  std::vector<KeyMap> list;
  list.reserve(keys.size());
  for (auto& [k, v] : keys) list.push_back(KeyMap{k, std::move(v)});
  std::stable_sort(list.begin(), list.end(),
                   [](const KeyMap& a, const KeyMap& b) { return a.VantuKey < b.VantuKey; });
  return list;
}

using KeyQuery = core::Result<std::map<std::string, std::string>> (*)(db::Database&,
                                                                      std::string_view);

// Customers and locations share this path and differ only in the query function and the texts
// passed in. An error from the query comes back wrapped in fail and is not logged here, because
// the caller logs it with the portal and table.
core::Result<std::vector<KeyMap>> KeyMapOf(const clog::Logger& log, db::Database& h,
                                           std::string_view portal, KeyQuery query,
                                           std::string_view fail, std::string_view debug_line) {
  auto keys = query(h, portal);
  if (!keys) return core::Fail(core::Wrap(keys.error(), fail));
  // The JSON text is built only when debug logging is on. This has to stay ahead of the return,
  // which moves the map's contents away.
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug(debug_line,
              {clog::Count("keyMap_count", keys->size()), clog::Raw("keyMap", MapJson(*keys))});
  }
  return parseKeyMap(std::move(*keys));
}

}  // namespace

// Returns the whole map as one sorted list, held in memory. The table name picks the query and the
// texts, and a name other than the two known ones ends in kInvalid before the database is asked.
core::Result<std::vector<KeyMap>> GetKeyMappings(const core::Context& ctx, db::Database& h,
                                                 std::string_view portal, std::string_view table) {
  const auto& log = clog::From(ctx);
  log.Info("fetching import key map", {clog::StrCut("table", table)});
  core::Result<std::vector<KeyMap>> list;
  std::string_view failed;
  if (table == "customers") {
    list = KeyMapOf(log, h, portal, database::GetCustomerKeys, "failed to get customer key map",
                    "db.GetCustomerKeys returned with");
    failed = "failed to get customer account and contract ID information for import key mapping";
  } else if (table == "locations") {
    list = KeyMapOf(log, h, portal, database::GetLocationKeys, "failed to get location key map",
                    "db.GetLocationKeys returned with");
    failed = "failed to get location locid and locname ID information for import key mapping";
  } else {
    return core::Fail(core::ErrorKind::kInvalid, "invalid table for key map " + core::Quote(table));
  }
  // Only the log entry is added here. The list or its already wrapped error is returned unchanged
  // either way.
  if (!list) {
    log.Error(failed, {clog::StrCut("portal", portal), clog::StrCut("table", table),
                       clog::Err(list.error())});
  }
  return list;
}

// Hands the pairs to each one at a time while they are read, without building a list or sorting.
// Pairs delivered before a failure are not taken back, so a caller has to cope with a partial run.
core::Status GetKeyMappingsEach(const core::Context& ctx, db::Database& h, std::string_view portal,
                                std::string_view table,
                                const std::function<core::Status(const KeyMap&)>& each) {
  const auto& log = clog::From(ctx);
  log.Info("fetching import key map", {clog::StrCut("table", table)});
  using ForEachKey = core::Status (*)(db::Database&, std::string_view, const database::KeyPairFn&);
  // Both readers have the same signature, so the branches below only choose the function and its
  // error texts, and a single call further down does the reading.
  ForEachKey read = nullptr;
  std::string_view fail, failed;
  if (table == "customers") {
    read = database::ForEachCustomerKey;
    fail = "failed to get customer key map";
    failed = "failed to get customer account and contract ID information for import key mapping";
  } else if (table == "locations") {
    read = database::ForEachLocationKey;
    fail = "failed to get location key map";
    failed = "failed to get location locid and locname ID information for import key mapping";
  } else {
    return core::Fail(core::ErrorKind::kInvalid, "invalid table for key map " + core::Quote(table));
  }
  bool from_each = false;  // each failed: its failure goes back unchanged
  // One entry is reused for every pair. The reference given to each shows the next pair's data
  // after the following call, so a callback that wants to keep a pair must copy it.
  KeyMap entry;
  auto st = read(h, portal, [&](const std::string& key, const std::string& value) {
    entry.VantuKey = key;
    entry.ExtKey = value;
    auto done = each(entry);
    // Set anew on every call, so it tells about the latest one. If each accepted the last pair and
    // the read then fails, the flag is false and the failure counts as the reader's.
    from_each = !done;
    return done;
  });
  // Only a failure of the read itself is wrapped and logged. One that came from each skips this
  // block and is returned as it is.
  if (!st && !from_each) {
    auto err = core::Wrap(st.error(), fail);
    log.Error(failed,
              {clog::StrCut("portal", portal), clog::StrCut("table", table), clog::Err(err)});
    return core::Fail(std::move(err));
  }
  return st;
}

}  // namespace importer
