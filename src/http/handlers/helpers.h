// Small pieces shared by the resource handlers: the sub-path table of a
// resource, the logged answer and the query as JSON for the debug log.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "http/handlers/env.h"

namespace handlers {

using Fn = void (*)(const Env&, http::Request&, http::Reply&);

// One sub-path of a resource and the one method it serves.
struct SubPath {
  std::string_view path;    // compared exactly, byte for byte
  std::string_view method;  // the one method served
  Fn handler;
  std::string_view warning{};  // logged first for an older name of a path
};

// Runs the entry of subs whose path is path (after its warning and the
// method check); 404 "unknown endpoint requested: \"<path>\"" when none is.
void serveSubPath(std::span<const SubPath> subs, std::string_view path, const clog::Logger& log,
                  const Env& env, http::Request& req, http::Reply& reply);

// Logs "writing response" with the answer's size ("response_bytes") and sends it.
void answer(const clog::Logger& log, http::Request& req, http::Reply& reply, int status,
            const http::Response& envelope);

// Streams the envelope {"error":0,"data":{"wallets":[...]}} of the accounts
// with a positive currency wallet while they are read ({} when none); a
// failed read is logged as failure_log and, before anything went out,
// answered with `failed` instead; after, the answer is cut short.
void streamPositiveWallets(const Env& env, http::Request& req, http::Reply& reply,
                           const std::string& portal, std::string failure_log, http::Reply failed);

// A listing written while its items are read: `open` before the first
// item, `close` after the last, `empty` in place of both when there is none.
using JsonPart = std::function<void(core::JsonWriter&)>;
struct ListForm {
  JsonPart open, close, empty;
};
// Hands one item's writer to the answer; a failure means the answer cannot
// be written any more (the read stops and passes it back).
using PutItem = std::function<core::Status(const JsonPart&)>;
// Reads the items, handing each to put in answer order.
using ReadItems = std::function<core::Status(const PutItem& put)>;
// Logs a failed read and gives the answer for it.
using FailedList = std::function<http::Response(const core::Error&)>;

// Streams the envelope {"error":0,"data":<list>} while `read` reads the
// items. A failed read is logged by `failed` and, before anything went out,
// answered with failed_status and its envelope instead; after, the answer
// is cut short.
void streamList(http::Request& req, http::Reply& reply, ListForm form, ReadItems read,
                int failed_status, FailedList failed);

// What the failure answer of a streamed listing needs of its request (the
// request may be gone when the body is produced).
http::Request AnsweringRequest(const http::Request& req);

// Before a streamed answer's first bytes went out, answers a read that the
// database failed with a failure in its place (500, code 300, text), which
// the route's guard answers as the database's: 503 with Retry-After, never
// an error entry or an empty list inside a 200. False when bytes already
// went (the answer is cut short).
bool AnswerUnread(http::JsonStream& js, const http::Request& answering, std::string_view text);

// The query's values for a log line, as {"name":["value",...],...} with the
// names sorted. A name and a value are cut (clog::Cut), and the values end
// at the one that takes the text past kLoggedQuery bytes: a query may be as
// long as a header.
inline constexpr size_t kLoggedQuery = 2048;
std::string queryParamsJson(std::string_view raw);

// Declared first in a handler of bulk files: when the handler ends, the
// memory its file took is handed back to the system (the allocator keeps
// freed pages otherwise, and the process would stay at the file's peak).
struct MemoryBack {
  MemoryBack() = default;
  MemoryBack(const MemoryBack&) = delete;
  MemoryBack& operator=(const MemoryBack&) = delete;
  ~MemoryBack();
};

}  // namespace handlers
