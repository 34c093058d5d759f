/*
 * Copies a parsed header into the strings of the handlers' request. The query is cut off before
 * the path is decoded, so an encoded question mark stays part of the path.
 */
#include "http/connection/request_head.h"

#include <string>

namespace http {

void FillRequestHead(Request& request, const RequestReader::Message& msg, std::string_view remote) {
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  auto raw_target = msg.target();
  std::string_view target(raw_target.data(), raw_target.size());
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) request.raw_query = std::string(target.substr(q + 1));
  // Absolute-form targets ("http://host/path") route by their path.
  if (auto scheme = raw_path.find("://");
      scheme != std::string_view::npos && raw_path.front() != '/') {
    auto slash = raw_path.find('/', scheme + 3);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  // A path that does not decode is kept as it came.
  if (!PercentDecode(raw_path, request.path, false)) request.path = std::string(raw_path);
  if (request.path.empty()) request.path = "/";
  request.headers.reserve(16);
  for (const auto& f : msg) {
    request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  request.remote_addr = std::string(remote);
}

}  // namespace http
