// A small blocking HTTP client for tests.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // transport failure

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request on a new connection to 127.0.0.1:port.
HttpResult Send(int port, const HttpRequest& req);
HttpResult Get(int port, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {});
HttpResult Post(int port, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {});

// "Basic <base64(login:password)>".
std::string BasicAuth(const std::string& login, const std::string& password);
std::string Base64(const std::string& in);

// Sends raw bytes and returns everything read until the peer closes or the
// timeout passes.
std::string SendRaw(int port, const std::string& bytes, int timeout_ms = 3000);

// A keep-alive connection for several requests in a row.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  HttpResult Do(const HttpRequest& req);
  bool ok() const;

 private:
  struct Impl;
  Impl* impl_;
};

// A loopback port that was free a moment ago, outside the kernel's
// ephemeral range (see support/ports.h); 0 when none could be had.
int FreePort();

}  // namespace testsupport
