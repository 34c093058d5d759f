#include "http/handlers/importer.h"

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "access/access.h"
#include "core/csv.h"
#include "core/quote.h"
#include "database/systemusers.h"
#include "http/envelope.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "http/request_log.h"
#include "importer/importer.h"

namespace handlers {
namespace {

constexpr std::string_view kTrinityPerm = "trinity";
// Seconds a caller is asked to wait when the installation lacks what an
// operator must set up (a counter of new identifiers).
constexpr std::string_view kRetryAfterOperator = "60";

// The request line of the import routes, with the caller's record.
void LogImportRequest(const clog::Logger& log, const http::Request& req, std::string_view route) {
  std::string msg = "handeling request for ";
  msg.append(route);
  log.LogLazy(clog::Level::kInfo, msg, [&req] {
    return http::RequestFields(req, {clog::Raw("User", callerOf(req).LogObject())},
                               {.method = "Method"});
  });
}

// The method and the "trinity" permission; false when an answer was written.
bool checkMethodAndPerm(const Env& env, const clog::Logger& log, http::Request& req,
                        http::Reply& reply, std::string_view method) {
  if (req.method != method) {
    log.Error("method not allowed");
    http::WritePlain(reply, 405, "Method " + req.method + " is not Allowed");
    return false;
  }
  access_rules::StoreFacts facts(*env.db);
  const database::SystemUser& caller = callerOf(req);
  if (!access_rules::Holds(facts, caller, kTrinityPerm)) {
    log.Error("user not authorized to use the trinity importer",
              {clog::Raw("user", caller.LogObject()), clog::Str("perm", kTrinityPerm)});
    writeNotAuthorized(req, reply);
    return false;
  }
  return true;
}

// The element of the request URI after "trinity" (empty when none).
std::string ModeOf(std::string_view uri) {
  uri = uri.substr(0, uri.find('?'));
  bool after = false;
  while (true) {
    const size_t slash = uri.find('/');
    const std::string_view part = uri.substr(0, slash);
    if (after) return std::string(part);
    if (part == "trinity") after = true;
    if (slash == std::string_view::npos) return {};
    uri.remove_prefix(slash + 1);
  }
}

}  // namespace

void trinityFileImportHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const MemoryBack give_back;
  const auto& log = getLogger(env, req);
  LogImportRequest(log, req, "/file-importer/trinity/");
  if (!checkMethodAndPerm(env, log, req, reply, "POST")) return;
  const std::string mode = ModeOf(req.URL());
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("query params", {clog::Raw("params", queryParamsJson(req.raw_query))});
  }

  // parseTrinityQueryParams: portal, table, file, in this order.
  const std::string portal = req.Query("portal");
  const std::string table = req.Query("table");
  auto refuse = [&](std::string_view message) {
    log.Error(message, {clog::StrCut("portal", portal), clog::StrCut("table", table)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, message);
  };
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "invalid portal given",
                     {clog::StrCut("portal", portal), clog::StrCut("table", table)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  // Tenant isolation: a caller imports into its own portal only.
  if (!allowPortal(req, reply, portal)) return;
  if (table != "customers" && table != "locations" && table != "meters") {
    return refuse("invalid target table given");
  }
  // The file is kept as its text and read in runs of rows; reading stops
  // keeping records at the first header or row that the import refuses in any
  // case (the rest is only checked for the CSV rules, whose errors come first).
  auto records =
      core::CsvFile::Index(req.body.text(), [&table](size_t index, const core::CsvRecord& record) {
        return importer::KeepReading(table, index, record);
      });
  req.body = {};
  if (!records) return refuse("failed parsing CSV body, error: " + records.error().message());
  if (records->empty()) return refuse("no file or empty file given");
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("parsed params",
              {clog::StrCut("mode", mode), clog::StrCut("portal", portal),
               clog::StrCut("table", table), clog::Count("records_count", records->size()),
               clog::Raw("file contents", core::CsvRecordsJson(*records))});
  }

  const bool importing = mode == "import";
  if (!importing && mode != "update") {
    log.Error("invalid mode given", {clog::StrCut("mode", mode)});
    http::WriteError(req, reply, 400, http::kCodeBadBody,
                     "invalid mode given, only 'import' and 'update' are supported");
    return;
  }
  auto done = importing ? importer::Import(req.ctx, *env.db, portal, table, *records)
                        : importer::Update(req.ctx, *env.db, portal, table, *records);
  records = core::Fail(core::ErrorKind::kInvalid, "");  // the file's memory goes now
  if (!done) {
    // Another running import holds a key of the file: the caller's to send
    // again once it has ended (429), no failure of the service's or the file's.
    const bool held = importing && importer::IsHeldByAnotherImport(done.error());
    // No counter of new identifiers: the operator's to set up (503).
    const bool unnumbered = importing && importer::IsNumberingMissing(done.error());
    log.Log(held ? clog::Level::kWarn : clog::Level::kError,
            importing ? "error while importing new records" : "error while updating records",
            {clog::Err(core::Wrap(done.error(), "failed to process trinity"))},
            std::source_location::current());
    const std::string message = std::string(importing ? "Failed importing new records into "
                                                      : "Failed updating records into ") +
                                table + " table, error: " + done.error().message();
    http::WriteError(req, reply, held ? 429 : unnumbered ? 503 : 400, http::kCodeFailed, message);
    if (held) reply.Set("Retry-After", std::to_string(importer::kHeldRetryAfterSeconds));
    if (unnumbered) reply.Set("Retry-After", std::string(kRetryAfterOperator));
    return;
  }
  // The key pairs grow with the file: the answer goes out while it is written.
  http::StreamData(
      req, reply, 200,
      [data = std::make_shared<importer::Data>(std::move(*done))](http::JsonStream& js) {
        return data->WriteJson(js.w(), [&js] { return js.Flush(); });
      });
}

void getImportKeyMappings(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogImportRequest(log, req, "/file-importer/trinity/get-keys");
  if (!checkMethodAndPerm(env, log, req, reply, "GET")) return;
  const std::string portal = req.Query("portal");
  if (const PortalCheck known = portalExists(env, req, portal); !known) {
    known.LogRefusal(log, "either an invalid or no portal name given",
                     {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "either an invalid or no portal name given");
    return;
  }
  if (!allowPortal(req, reply, portal)) return;
  const std::string table = req.Query("table");
  if (table != "customers" && table != "locations") {
    log.Error(
        "invalid table name or no table name given, only \"customers\" or \"locations\" allowed",
        {clog::StrCut("table", table)});
    http::WriteError(
        req, reply, 400, http::kCodeBadParam,
        "invalid table name or no table name given, only 'customers' or 'locations' allowed");
    return;
  }
  log.Debug("parsed query parameters",
            {clog::StrCut("portal", portal), clog::StrCut("table", table)});
  // The pairs go out while they are read.
  streamList(
      req, reply,
      ListForm{[](core::JsonWriter& w) { w.BeginArray(); },
               [](core::JsonWriter& w) { w.EndArray(); }, [](core::JsonWriter& w) { w.Null(); }},
      [ctx = req.ctx, db = env.db, portal, table](const PutItem& put) {
        return importer::GetKeyMappingsEach(
            ctx, *db, portal, table, [&put](const importer::KeyMap& k) {
              return put([&k](core::JsonWriter& w) { k.WriteJson(w); });
            });
      },
      400,
      [ctx = req.ctx, table](const core::Error& err) {
        clog::From(ctx).Error("trinityimporter.GetKeyMappings returned with an error",
                              {clog::Err(err)});
        return http::Response{http::kCodeFailed,
                              "failed to get import key mappings for table " + core::Quote(table),
                              nullptr};
      });
}

}  // namespace handlers
