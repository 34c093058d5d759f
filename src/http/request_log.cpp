/*
 * Builds the field list of a request's log line, with the caller's fields first and then those
 * whose key is not empty.
 */
#include "http/request_log.h"

namespace http {

std::vector<clog::Field> RequestFields(const Request& req, clog::Fields lead,
                                       const RequestLogNames& names) {
  std::vector<clog::Field> fields;
  // Room for the four possible request fields, so the pushes below never reallocate.
  fields.reserve(lead.size() + 4);
  fields.insert(fields.end(), lead.begin(), lead.end());
  if (!names.method.empty()) fields.push_back(clog::StrCut(names.method, req.method));
  if (!names.uri.empty()) fields.push_back(clog::StrCut(names.uri, req.URL()));
  if (!names.ip.empty()) fields.push_back(clog::Str(names.ip, req.remote_addr));
  if (!names.user_agent.empty()) fields.push_back(clog::StrCut(names.user_agent, req.UserAgent()));
  return fields;
}

}  // namespace http
