/*
 * Shared plumbing for the resource handlers: dispatch by sub-path, logged answers, lists streamed
 * while they are read, and the query rendered for the log. The streaming functions hand StreamData
 * a producer that owns copies of what it needs, because it may run after the handler has returned.
 * They write nothing until the first item arrives, so a read that fails earlier can still be
 * answered with an error in place of the list.
 */
#include "http/handlers/helpers.h"

#include <malloc.h>

#include <map>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "wallet/balance.h"

namespace handlers {

void serveSubPath(std::span<const SubPath> subs, std::string_view path, const clog::Logger& log,
                  const Env& env, http::Request& req, http::Reply& reply) {
  for (const auto& sub : subs) {
    if (sub.path != path) continue;
    if (!sub.warning.empty()) log.Warn(sub.warning);
    // The check has written its own answer when it fails, so returning here keeps the 404 below
    // from replacing it.
    if (!http::checkRequestMethod(req, reply, sub.method)) return;
    sub.handler(env, req, reply);
    return;
  }
  http::WritePlain(reply, 404, "unknown endpoint requested: \"" + std::string(path) + "\"");
}

void answer(const clog::Logger& log, http::Request& req, http::Reply& reply, int status,
            const http::Response& envelope) {
  std::string body;
  if (!http::EncodeEnvelope(envelope, body)) {
    http::writeResponse(req, reply, status, envelope);  // the plain-text 500 with the reason
    return;
  }
  // The log line carries the answer's size, not a second copy of it.
  log.LogLazy(clog::Level::kInfo, "writing response", [&body] {
    return std::vector<clog::Field>{clog::Int("response_bytes", static_cast<int64_t>(body.size()))};
  });
  http::writeEncoded(req, reply, status, std::move(body));
}

void streamPositiveWallets(const Env& env, http::Request& req, http::Reply& reply,
                           const std::string& portal, std::string failure_log, http::Reply failed) {
  http::StreamData(
      req, reply, 200,
      [ctx = req.ctx, db = env.db, portal, failure_log = std::move(failure_log),
       failed = std::make_shared<http::Reply>(std::move(failed))](http::JsonStream& js) {
        size_t n = 0;
        bool gone = false;
        auto st = wallet::AccountsWithPositveWalletsEach(
            ctx, *db, portal, [&](const wallet::WalletEntry& e) -> core::Status {
              auto& w = js.w();
              // The opening waits for the first entry: had it been written up front, a read
              // failing at once could no longer be replaced by the error reply.
              if (n++ == 0) w.BeginObject().Key("wallets").BeginArray();
              w.BeginObject();
              if (!e.Account.empty()) w.Field("account", e.Account);
              if (!e.Balance.empty()) w.Field("balance", e.Balance);
              w.EndObject();
              if (js.Flush()) return {};
              // Tells a stop caused by the failed write from a failed read, as both come back as a
              // failed status. Without it a broken connection would be logged as a database error.
              gone = true;
              return core::Fail("the answer could not be written");
            });
        if (gone) return false;
        if (!st) {
          clog::From(ctx).Error(failure_log, {clog::Err(st.error())});
          return js.out().Replace(std::move(*failed));
        }
        if (n == 0) {
          js.w().BeginObject().EndObject();
        } else {
          js.w().EndArray().EndObject();
        }
        return true;
      });
}

void streamList(http::Request& req, http::Reply& reply, ListForm form, ReadItems read,
                int failed_status, FailedList failed) {
  http::Request failed_req;  // what the failure answer needs of the request
  failed_req.method = req.method;
  failed_req.ctx = req.ctx;
  http::StreamData(req, reply, 200,
                   [form = std::move(form), read = std::move(read), failed_status,
                    failed = std::move(failed), failed_req](http::JsonStream& js) mutable {
                     bool any = false;
                     bool gone = false;
                     auto st = read([&](const JsonPart& item) -> core::Status {
                       auto& w = js.w();
                       if (!any) form.open(w);
                       any = true;
                       item(w);
                       if (js.Flush()) return {};
                       gone = true;
                       return core::Fail("the answer could not be written");
                     });
                     // Tested before st, since the failure returned by the item callback also ends
                     // up there and must not reach failed.
                     if (gone) return false;
                     if (!st) {
                       http::Reply answer;
                       http::writeResponse(failed_req, answer, failed_status, failed(st.error()));
                       return js.out().Replace(std::move(answer));
                     }
                     if (any) {
                       form.close(js.w());
                     } else {
                       form.empty(js.w());
                     }
                     return true;
                   });
}

http::Request AnsweringRequest(const http::Request& req) {
  http::Request answering;
  answering.method = req.method;
  answering.ctx = req.ctx;
  return answering;
}

bool AnswerUnread(http::JsonStream& js, const http::Request& answering, std::string_view text) {
  // A copy, as WriteError needs a request it may change.
  http::Request req = answering;
  http::Reply failed;
  http::WriteError(req, failed, 500, http::kCodeFailed, text);
  return js.out().Replace(std::move(failed));
}

std::string queryParamsJson(std::string_view raw) {
  // For "b&a=1&&a=2" the empty piece is skipped, b gets an empty value and the repeated name
  // collects both, giving {"a":["1","2"],"b":[""]}.
  std::map<std::string, std::vector<std::string>> params;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string key, value;
    // A name or value that cannot be decoded drops its own pair; the others are kept.
    if (!http::PercentDecode(piece.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !http::PercentDecode(piece.substr(eq + 1), value, true)) {
      continue;
    }
    params[key].push_back(std::move(value));
  }
  core::JsonWriter w = core::JsonWriter::ForLog();
  w.BeginObject();
  for (const auto& [key, values] : params) {
    if (w.str().size() > kLoggedQuery) break;
    w.Key(clog::Cut(key)).BeginArray();
    for (const auto& v : values) {
      // The size is tested before a value is written, so the text may pass the limit by one value.
      // Leaving the loop still reaches EndArray and EndObject, which keeps the cut text valid
      // JSON.
      if (w.str().size() > kLoggedQuery) break;
      w.String(v);
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Locals are destroyed in reverse order, so an object declared first runs this after the handler's
// other locals have freed their memory. Declared later, it would trim while they still held it.
MemoryBack::~MemoryBack() { malloc_trim(0); }

}  // namespace handlers
