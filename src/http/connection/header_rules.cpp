#include "http/connection/header_rules.h"

#include <boost/beast/core/string.hpp>
#include <iterator>

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool FramingOk(const RequestReader::Message& req, bool chunked) {
  if (req.version() < 11) return true;
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  beast::string_view v = first->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return beast::iequals(v, "chunked") && chunked;
}

bool KeepsConnection(const RequestReader::Message& req) {
  return req.keep_alive() &&
         (req.version() >= 11 || req.find(bhttp::field::transfer_encoding) == req.end());
}

}  // namespace http
