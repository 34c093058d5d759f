/*
 * Takes in files of meter readings and lists the stored readings of one meter. An upload is
 * checked, parsed into a compact file in memory and handed to AcceptImport, and the 202 answer
 * goes out without waiting for the readings to be stored. A listing first resolves the meter
 * within the caller's scope and then streams its readings as they are read. In both directions the
 * portal parameter may be left out, and the scope derived from the caller then limits what can be
 * touched.
 */
#include "http/handlers/meter_reads.h"

#include <chrono>
#include <memory>
#include <string>

#include "core/column_text.h"
#include "core/strconv.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "http/handlers/helpers.h"
#include "http/handlers/portal_access.h"
#include "meter/read/backlog.h"
#include "meter/read/import.h"
#include "meter/read/import_job.h"
#include "meter/read/parse.h"
#include "meter/read/reads.h"

namespace handlers {
namespace {

// Upper bound for the source parameter; it has to stay within what the meterreads.source column
// can hold.
constexpr size_t kSourceChars = 64;

void LogQuery(const clog::Logger& log, const http::Request& req) {
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("query params", {clog::Raw("params", queryParamsJson(req.raw_query))});
  }
}

// The portals the caller may touch.
meter::read::Scope CallerScope(const http::Request& req) {
  // Derived from the caller alone and not from the portal parameter, so it still applies when a
  // request names no portal.
  return access_rules::ScopeOf(callerOf(req));
}

// Changes only the ASCII letters a to z, independent of the locale: "csv" and "Csv" both become
// "CSV", and other bytes stay as they are.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Gives the time as JSON text, the form in which the debug log below hands it to clog::Raw.
std::string TimeJson(core::TimePoint t) {
  core::JsonWriter w;
  w.Time(t);
  return w.Take();
}

}  // namespace

void insertMeterReads(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogQuery(log, req);
  const std::string portal = req.Query("portal");
  // An empty portal counts as known, since the parameter is optional; only a given one is looked
  // up.
  if (const PortalCheck known = portal.empty() ? PortalCheck(true) : portalExists(env, req, portal);
      !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  // The guard mirrors the one above: without a portal there is nothing to ask allowPortal, and the
  // readings are checked one by one against the scope instead.
  if (!portal.empty() && !allowPortal(req, reply, portal)) return;
  const std::string source = req.Query("source");
  if (source.empty()) {
    log.Error("no source given for reads");
    http::WriteError(req, reply, 400, http::kCodeBadParam, "missing source of meter reads");
    return;
  }
  // Stored with every reading (meterreads.source).
  if (auto st = core::CheckColumnText("source", source, kSourceChars); !st) {
    log.Error("invalid source given for reads",
              {clog::StrCut("source", source), clog::Err(st.error())});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "invalid source of meter reads, " + st.error().message());
    return;
  }
  const bool watts = core::IsTrueFlag(req.Query("watts"));
  const bool volts = core::IsTrueFlag(req.Query("volts"));
  // The text as sent is kept for the log, while the upper-case copy decides the parser, so
  // format=json and format=JSON behave alike.
  const std::string given_format = req.Query("format");
  const std::string format = Upper(given_format);
  const std::string read_portal = portal.empty() ? "unassigned" : portal;

  // A party at the bounds of its backlog is asked to wait before its file is
  // parsed: its own to slow down (429), nothing kept.
  std::string party = meter::read::PartyOf(req.ctx, CallerScope(req), portal);
  // The result has three outcomes: an error means the backlog could not be determined and gives
  // 500, an empty value lets the file through, and a filled one is the refusal with the party's
  // counts.
  auto refusal = meter::read::BacklogRefusal(req.ctx, *env.db, party);
  if (!refusal) {
    log.Error("failed starting meter read import", {clog::Err(refusal.error())});
    http::WriteError(req, reply, 500, http::kCodeFailed, "failed starting meter read import");
    return;
  }
  if (const auto& full = *refusal) {
    const std::string msg = "too many meter reads waiting: " + full->party + " has " +
                            std::to_string(full->backlog.files) + " files (" +
                            std::to_string(full->backlog.reads) +
                            " readings) accepted and not yet stored; send again once they are";
    // A remembered refusal is answered in the same way but not logged again.
    if (!full->remembered) {
      log.Warn("meter read file refused: its party's backlog is full",
               {clog::StrCut("party", full->party), clog::Int("files", full->backlog.files),
                clog::Int("reads", full->backlog.reads)});
    }
    http::WriteError(req, reply, 429, http::kCodeFailed, msg);
    // Tells the client in seconds how long to wait before sending the same file again; nothing of
    // this one was kept.
    reply.Set("Retry-After", std::to_string(meter::read::kBacklogRetryAfterSeconds));
    return;
  }

  // The readings are kept compactly as they are parsed (a large file costs
  // tens of bytes a reading); a reading naming a portal the caller may not
  // touch (JSON) refuses the file once it has parsed.
  meter::read::Scope scope = CallerScope(req);
  meter::read::ReadFile file;
  // Set by the callback below and read only after parsing, because the callback has no way to
  // answer the request itself.
  bool foreign = false;
  // Runs for each reading the parser delivers. Once one lies outside the scope, later ones are no
  // longer added, though parsing goes on to the end. Readings with an empty portal or "unassigned"
  // belong to no portal yet and pass without a scope check.
  auto keep = [&](database::MeterRead& r) {
    if (r.Portal != "unassigned" && !r.Portal.empty() && !scope.Allows(r.Portal)) foreign = true;
    if (!foreign) file.Add(r);
  };
  core::Result<size_t> parsed_reads;
  if (format == "CSV") {
    parsed_reads =
        meter::read::ParseMeterReadsCSV(req.ctx, req.body, watts, volts, read_portal, source, keep);
  } else if (format == "JSON") {
    parsed_reads = meter::read::ParseMeterReadsJSON(req.ctx, req.body, watts, volts, read_portal,
                                                    source, keep);
  } else {
    // The format is judged only here, after the backlog check, so a party with a full backlog gets
    // 429 even when its format is invalid too.
    log.Error("no format or invalid format definition given",
              {clog::StrCut("format", given_format)});
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no format or invalid format given. Valid formatns include: CSV and JSON");
    return;
  }
  // Tested before foreign, so a file that is both malformed and names a forbidden portal is
  // answered as malformed.
  if (!parsed_reads) {
    const std::string msg = "failed parsing " + format +
                            " meter reads file, possible incorrectly formatted JSON or CSV";
    // The parser's error may quote a field of the file: cut short (clog::Err).
    log.Error(msg, {clog::Err(parsed_reads.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, msg);
    return;
  }
  // One forbidden reading refuses the whole file; the permitted ones before it are dropped with
  // the local file object.
  if (foreign) {
    writeNotAuthorized(req, reply);
    return;
  }
  // Has to follow the last Add and come before the file is logged and handed over.
  file.Seal();
  log.LogLazy(clog::Level::kDebug, "contents of reads", [&file] {
    return std::vector<clog::Field>{clog::Count("count", file.size()),
                                    clog::Raw("reads", meter::read::LogHead(file))};
  });

  // Taken as a plain number, so the answer does not depend on the file, which is moved away in the
  // next step.
  const auto parsed = static_cast<int64_t>(*parsed_reads);
  // The file is kept before it is answered; its job keeps the request's
  // context (configuration, correlation ID, caller) and outlives the request.
  if (auto st = meter::read::AcceptImport(req.ctx, *env.db, std::move(file), scope, party); !st) {
    log.Error("failed starting meter read import", {clog::Err(st.error())});
    http::WriteError(req, reply, 500, http::kCodeFailed, "failed starting meter read import");
    return;
  }
  // 202 rather than 200, because the readings are accepted but not necessarily stored yet;
  // parsed_reads is the parser's count, not a count of stored rows.
  answer(log, req, reply, 202,
         http::Response{http::kCodeOK, "", [parsed](core::JsonWriter& w) {
                          w.BeginObject().Field("parsed_reads", parsed).EndObject();
                        }});
}

void getMeterReads(const Env& env, http::Request& req, http::Reply& reply) {
  const auto& log = getLogger(env, req);
  LogQuery(log, req);
  database::Meter m;
  m.Portal = req.Query("portal");
  if (const PortalCheck known = m.Portal.empty() ? PortalCheck(true) : portalKnown(env, m.Portal);
      !known) {
    known.LogRefusal(log, "invalid portal given", {clog::StrCut("portal", m.Portal)});
    http::WriteError(req, reply, 400, http::kCodeBadParam, "invalid portal given");
    return;
  }
  if (!m.Portal.empty() && !allowPortal(req, reply, m.Portal)) return;
  m.SerialNumber = req.Query("serialnumber");
  if (m.SerialNumber.empty()) {
    log.Error("no serialnumber given to fetch reads for");
    http::WriteError(req, reply, 400, http::kCodeBadParam,
                     "no meter serialnumber given to fetch reads for");
    return;
  }
  // Optional, unlike the serial number; an empty value is passed on to the lookup as it is.
  m.ID = req.Query("deviceid");
  const std::string from_text = req.Query("from");
  // A missing or unreadable start date does not fail the request: the range then begins at
  // kZeroTime, and the log line is the only sign of it.
  core::TimePoint from = core::kZeroTime;
  if (auto d = meter::read::ParseDate(from_text)) {
    from = *d;
  } else {
    log.Info("either no from date or invalid from date given",
             {clog::StrCut("from date", from_text)});
  }
  // The end falls back to the current time in the same way, but without a log line. With neither
  // date given, the range runs from kZeroTime until now.
  const auto to = meter::read::ParseDate(req.Query("to")).value_or(req.ctx.Now());
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("request params",
              {clog::StrCut("portal", m.Portal), clog::StrCut("serialnumber", m.SerialNumber),
               clog::StrCut("device id", m.ID), clog::Raw("from date", TimeJson(from)),
               clog::Raw("to date", TimeJson(to))});
  }
  // Resolves the query to a stored meter before anything is streamed, so a permission error or a
  // failed lookup can still get a proper status.
  auto found = meter::read::ReadsMeter(req.ctx, *env.db, m, from, to, CallerScope(req));
  if (!found) {
    if (found.error().Is(core::ErrorKind::kPermission)) {
      writeNotAuthorized(req, reply);
      return;
    }
    log.Error("failed fetching meter reads for meter",
              {clog::StrCut("serialnumber", m.SerialNumber), clog::Err(found.error())});
    http::WriteError(req, reply, 400, http::kCodeFailed, "failed fetching meter reads");
    return;
  }
  // No matching meter is not an error: the client gets 200 with an empty list of readings.
  if (!*found) {
    answer(log, req, reply, 200, http::Response{http::kCodeOK, "", [](core::JsonWriter& w) {
                                                  database::WriteJson(w, database::MeterReads{});
                                                }});
    return;
  }
  // The readings go out while they are read.
  streamList(
      req, reply,
      ListForm{[](core::JsonWriter& w) { w.BeginArray(); },
               [](core::JsonWriter& w) { w.EndArray(); }, [](core::JsonWriter& w) { w.Null(); }},
      [db = env.db, meter = std::move(**found), from, to](const PutItem& put) {
        // The closure owns the meter and holds its own copies of the pool handle and the dates, so
        // it does not depend on this function's locals. The meter is the one found by the lookup,
        // not the one filled from the query.
        return meter::read::GetReadsEach(
            meter, *db, from, to, [&put](const database::MeterRead& r) {
              // The result of put goes back to GetReadsEach, so the sending side has a say in each
              // step of the reading.
              return put([&r](core::JsonWriter& w) { r.WriteJson(w); });
            });
      },
      400,
      [ctx = req.ctx, serial = m.SerialNumber](const core::Error& err) {
        // The context and the serial number are captured by value for the same reason; the cause
        // is logged here, and the client sees only the general text.
        clog::From(ctx).Error("failed fetching meter reads for meter",
                              {clog::StrCut("serialnumber", serial), clog::Err(err)});
        return http::Response{http::kCodeFailed, "failed fetching meter reads", nullptr};
      });
}

}  // namespace handlers
