// A scriptable HTTP server on loopback standing in for an outside service
// (SMS gateways, push): records every request and answers each path with a
// scripted status line and body. In TLS mode it serves a self-signed
// certificate for 127.0.0.1 that no client trusts unless handed
// CertificatePEM().
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;                                         // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // First value of a header (case-insensitive); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct ScriptedAnswer {
  std::string status_line = "200 OK";  // after "HTTP/1.1 "
  std::string body;
  std::string content_type = "application/json";  // empty: none
  bool silent = false;                            // read the request, then never answer
  std::string location;                           // a "Location" header (redirects)
  // Above 0: no "Content-Length", the body is sent this many times over (or
  // until the client goes away), then the connection is closed.
  size_t repeat = 0;
};

class FakeHttpServer {
 public:
  FakeHttpServer() = default;
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Listens on 127.0.0.1 (a free port). False on failure.
  bool Start(bool tls = false);
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://..." in TLS mode).
  std::string URL() const;

  // The answer for a path (compared without the query); unknown paths get
  // "404 Not Found" with an empty body. Answers of one path may be queued:
  // each request takes the next, the last one stays.
  void Script(const std::string& path, ScriptedAnswer answer);
  void ScriptSequence(const std::string& path, std::vector<ScriptedAnswer> answers);

  // The TLS mode's certificate in PEM form (empty before Start(true)).
  const std::string& CertificatePEM() const { return cert_pem_; }

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  void Serve();
  void Handle(int fd);
  ScriptedAnswer Next(const std::string& path);

  int listen_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::string cert_pem_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ScriptedAnswer>> script_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
};

}  // namespace testsupport
