// A stand-in SMTP server on loopback: it offers AUTH PLAIN (or no AUTH)
// without STARTTLS, 8BITMIME and SMTPUTF8 (or not), accepts or refuses the
// login with 535 and recipients with 550 or with the replies of a script,
// can cut the connection once right after a message's text (its answer
// lost), and records every byte each client sent, one session per connection, the
// EHLO argument and MAIL parameters of each, and each message's text as it
// received it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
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
    bool offer_smtputf8 = true;         // "SMTPUTF8" in the EHLO reply
    bool refuse_login = false;          // AUTH answered 535
  };

  explicit SmtpStandin(Options options);
  SmtpStandin() : SmtpStandin(Options{}) {}
  ~SmtpStandin();
  SmtpStandin(const SmtpStandin&) = delete;
  SmtpStandin& operator=(const SmtpStandin&) = delete;

  // Any free port the kernel gives (ephemeral ones lie above 32767).
  int port() const { return port_; }
  // RCPT TO of this address is answered 550.
  void Refuse(const std::string& address);
  // RCPT TO of this address is answered with these replies in turn ("451
  // 4.7.1 greylisted"), then with 250.
  void Script(const std::string& address, std::vector<std::string> replies);
  // The next message to this address is taken (recorded in Messages()) and
  // the connection then closed before the reply to its final dot, as when a
  // balancer drops the connection or the server restarts right after
  // queueing it; later messages to it are answered as usual.
  void DropAfterText(const std::string& address);

  // What one session said of itself: the EHLO (or HELO) argument, the MAIL
  // line's parameters after the address (" BODY=8BITMIME SMTPUTF8", or
  // empty), and when it began.
  struct Envelope {
    std::string ehlo;
    std::string mail_params;
    std::chrono::steady_clock::time_point began;
  };
  std::vector<Envelope> Envelopes() const;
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
  std::map<std::string, std::deque<std::string>> scripts_;
  std::set<std::string> drop_after_text_;
  std::vector<std::string> sessions_;
  std::vector<Envelope> envelopes_;
  std::vector<std::string> messages_;
  size_t ended_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
