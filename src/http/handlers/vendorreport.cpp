#include "http/handlers/vendorreport.h"

#include <string>

#include "core/json_writer.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "vendor/report.h"

namespace handlers {

void vendorReportHandler(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogHandling(log, req, "/vendor/report");
  if (!http::checkRequestMethod(req, reply, "GET")) return;
  const std::string id = req.Query("report");
  if (id.empty()) {
    log.Error("no report ID given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "report ID is required");
    return;
  }
  const std::string portal = req.Query("portal");
  if (!portalExists(env, req, portal)) {
    log.Error("invalid portal given", {clog::Str("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!allowPortal(req, reply, portal)) return;
  const std::string login = req.Query("login");
  if (login.empty()) {
    log.Error("no user login given");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "system login is required");
    return;
  }
  auto user = database::GetSystemUser(*env.db, portal, login);
  if (!user) {
    log.Error("system user not found",
              {clog::Str("portal", portal), clog::Str("login", login), clog::Err(user.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid system user given");
    return;
  }
  const vendor::Report report{id, std::move(*user), req.Query("from_date"), req.Query("to_date")};
  auto csv = vendor::RunReport(req.ctx, *env.db, report);
  if (!csv) {
    log.Error("failed to run the requested report", {clog::Err(csv.error())});
    http::writeResponse(req, reply, 500,
                        http::Response{http::kCodeFailed, "failed to run the requested report",
                                       [](core::JsonWriter& w) { w.String(""); }});
    return;
  }
  http::WriteData(req, reply, 200, [&csv](core::JsonWriter& w) { w.String(*csv); });
}

}  // namespace handlers
