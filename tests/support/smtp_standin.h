// A stand-in SMTP server on loopback: it offers AUTH PLAIN (or no AUTH)
// without STARTTLS, 8BITMIME (or not), accepts or refuses the login with
// 535 and recipients with 550, and records every byte each client sent, one
// session per connection, and each message's text as it received it.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SmtpStandin {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // the loopback address to listen on
    bool offer_auth = true;             // "AUTH PLAIN" in the EHLO reply
    bool offer_8bitmime = true;         // "8BITMIME" in the EHLO reply
    bool refuse_login = false;          // AUTH answered 535
  };

  explicit SmtpStandin(Options options);
  SmtpStandin() : SmtpStandin(Options{}) {}
  ~SmtpStandin();
  SmtpStandin(const SmtpStandin&) = delete;
  SmtpStandin& operator=(const SmtpStandin&) = delete;

  int port() const { return port_; }  // below 32768
  // RCPT TO of this address is answered 550.
  void Refuse(const std::string& address);
  // What the clients sent, one text per finished or running connection.
  std::vector<std::string> Sessions() const;
  // The texts of the messages received (after DATA, the leading dots the
  // client doubled taken away, up to the final "."), in order.
  std::vector<std::string> Messages() const;
  // Waits until n sessions have ended (QUIT answered or connection closed);
  // false after timeout_ms.
  bool WaitSessions(size_t n, int timeout_ms) const;

 private:
  void Run();
  void Serve(int fd);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::set<std::string> refused_;
  std::vector<std::string> sessions_;
  std::vector<std::string> messages_;
  size_t ended_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
