// A TCP stand-in on loopback (127.0.0.1 or ::1) for a peer that speaks JSON
// objects on a raw connection: for each connection it reads one object after
// another, records its bytes, and answers each with scripted bytes or stays
// silent.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpStandin {
 public:
  // An answer per object received, in order; an empty text means silence
  // (the connection stays open, nothing is sent). Objects beyond the script
  // get silence too.
  explicit TcpStandin(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  ~TcpStandin();
  TcpStandin(const TcpStandin&) = delete;
  TcpStandin& operator=(const TcpStandin&) = delete;

  // Listens on 127.0.0.1, or ::1 with ipv6. False on failure.
  bool Start(bool ipv6 = false);
  void Stop();
  int port() const { return port_; }

  // The bytes of every object received, in order, over all connections.
  std::vector<std::string> Received() const;
  int connections() const { return connections_; }

 private:
  void Serve();
  void Handle(int fd);

  std::vector<std::string> answers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<int> open_fds_;
};

}  // namespace testsupport
