/*
 * Answers outgoing requests from a list held in memory, with no network use. The list and a
 * request count are shared state: SetResponses replaces the one and zeroes the other, and Do uses
 * the count as its index. So the list has to be set before the code under test runs.
 */
#include "outbound_stub.h"

#include <algorithm>
#include <string>
#include <utility>

namespace fuzzstub {
namespace {

std::vector<outbound::Response> g_responses;
int g_requests = 0;

}  // namespace

void SetResponses(std::vector<outbound::Response> responses) {
  g_responses = std::move(responses);
  g_requests = 0;
}

int Requests() { return g_requests; }

}  // namespace fuzzstub

namespace outbound {

core::Result<Response> Do(const Request&) {
  using fuzzstub::g_requests;
  using fuzzstub::g_responses;
  if (g_responses.empty()) return core::Fail(core::ErrorKind::kUnavailable, "no answer");
  // With two answers, three requests get indexes 0, 1 and 1. The empty check above keeps size() -
  // 1 from wrapping.
  const size_t i = std::min<size_t>(static_cast<size_t>(g_requests), g_responses.size() - 1);
  ++g_requests;
  return g_responses[i];
}

void TrustForTests(std::string) {}

std::string WithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

core::Status CheckURL(std::string_view) { return {}; }

core::Result<URLParts> SplitURL(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return core::Fail(core::ErrorKind::kInvalid, "no scheme");
  const std::string_view rest = url.substr(0, url.find('#'));
  const size_t path = rest.find('/', scheme + 3);
  const size_t query = rest.find('?');
  URLParts p;
  p.origin = std::string(rest.substr(0, std::min(path, query)));
  if (path != std::string_view::npos && path < query)
    p.path = std::string(rest.substr(path, query - path));
  if (query != std::string_view::npos) p.query = std::string(rest.substr(query + 1));
  return p;
}

}  // namespace outbound
