/*
 * Plays the server side of an SMTP conversation on one background thread, which takes connections
 * one after another and records what each client sends. The constructor binds, listens and starts
 * that thread, so a constructed object can already be connected to. Tests steer the replies
 * through tables keyed by recipient address and read the records back as copies; both sides reach
 * them under mu_. A connection has one index that is valid in both sessions_ and envelopes_.
 */
#include "support/smtp_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/ports.h"

namespace testsupport {
namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The address inside "<...>" of a MAIL or RCPT line.
std::string Bracketed(const std::string& line) {
  const auto open = line.find('<');
  // The search starts at the '<', so an earlier '>' is not taken for the end. "RCPT TO:<a@b>" has
  // them at 8 and 12, which gives the 3 characters "a@b". An empty "<>" and a line without
  // brackets both give an empty string.
  const auto close = line.find('>', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

SmtpStandin::SmtpStandin(Options options) : options_(std::move(options)) {
  // A port above 32767, as the portals' settings must take.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int port = fd >= 0 ? BindPort(fd, AF_INET, options_.address, true) : 0;
  if (port != 0 && listen(fd, 16) == 0) {
    listen_fd_ = fd;
    port_ = port;
  } else if (fd >= 0) {
    close(fd);
  }
  // port_ is still 0 if the socket, the bind or the listen failed. Throwing before the thread
  // starts matters: no destructor runs for a half-built object, so nothing would join it.
  if (port_ == 0) throw std::runtime_error("smtp stand-in: cannot listen on " + options_.address);
  thread_ = std::thread([this] { Run(); });
}

SmtpStandin::~SmtpStandin() {
  stop_ = true;
  // The thread sees stop_ after at most one 50 ms poll when idle. It must be joined before the
  // close, as it still polls listen_fd_.
  thread_.join();
  close(listen_fd_);
}

void SmtpStandin::Refuse(const std::string& address) {
  std::lock_guard lock(mu_);
  refused_.insert(address);
}

void SmtpStandin::Script(const std::string& address, std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier script for the address; the replies do not add up.
  scripts_[address] = std::deque<std::string>(replies.begin(), replies.end());
}

void SmtpStandin::DropAfterText(const std::string& address) {
  std::lock_guard lock(mu_);
  drop_after_text_.insert(address);
}

std::vector<SmtpStandin::Envelope> SmtpStandin::Envelopes() const {
  std::lock_guard lock(mu_);
  return envelopes_;
}

std::vector<std::string> SmtpStandin::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::vector<std::string> SmtpStandin::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool SmtpStandin::WaitSessions(size_t n, int timeout_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      // A session counts only after Serve has returned and its socket is closed, so the records of
      // counted sessions no longer change.
      if (ended_ >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void SmtpStandin::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout is what lets the loop notice stop_ when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Serve(fd);  // one connection at a time: the service sends one e-mail after another
    close(fd);
    std::lock_guard lock(mu_);
    ++ended_;
  }
}

void SmtpStandin::Serve(int fd) {
  size_t index = 0;
  {
    std::lock_guard lock(mu_);
    // Both vectors grow together and never shrink, so this index stays right for the whole
    // session.
    index = sessions_.size();
    sessions_.emplace_back();
    envelopes_.push_back({.began = std::chrono::steady_clock::now()});
  }
  auto say = [fd](const std::string& text) {
    const std::string line = text + "\r\n";
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // could end the test process.
    return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  };
  std::string buf;
  // The next line the client sent (CR LF stripped); false at the end.
  auto next_line = [&](std::string& line) {
    for (;;) {
      // Buffered bytes are looked at before the socket is read: one recv may bring several lines
      // or only part of one, and the rest waits in buf for the next call.
      const auto eol = buf.find("\r\n");
      if (eol != std::string::npos) {
        line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        return true;
      }
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      // Recorded raw, CR LF included, before any parsing, so Sessions() also shows the bytes of a
      // line not yet complete.
      sessions_[index].append(chunk, static_cast<size_t>(n));
    }
  };
  if (!say("220 standin ESMTP")) return;
  std::string line;
  bool data = false;
  std::string message;
  std::string rcpt;  // the last recipient named
  while (next_line(line)) {
    if (data) {
      if (line == ".") {
        data = false;
        bool drop = false;
        {
          std::lock_guard lock(mu_);
          messages_.push_back(std::move(message));
          // erase returns how many entries it removed, so the request to drop is used up by the
          // first message that matches. Only the last recipient named is compared.
          drop = drop_after_text_.erase(rcpt) > 0;
        }
        if (drop) return;  // taken, but the answer never leaves
        message.clear();
        say("250 2.0.0 queued");
        continue;
      }
      // Undoes the client's dot doubling: "..x" is stored as ".x". The line end that next_line
      // stripped is put back.
      message.append(line.starts_with('.') ? line.substr(1) : line).append("\r\n");
      continue;
    }
    // Without a space, find gives npos and the whole line is the verb, so "quit" is read as
    // "QUIT".
    const std::string verb = Upper(line.substr(0, line.find(' ')));
    if (verb == "EHLO" || verb == "HELO") {
      {
        std::lock_guard lock(mu_);
        envelopes_[index].ehlo = line.size() > 5 ? line.substr(5) : "";
      }
      if (verb == "HELO") {
        say("250 standin");
        continue;
      }
      say("250-standin greets " + line.substr(5));
      if (options_.offer_8bitmime) say("250-8BITMIME");
      if (options_.offer_smtputf8) say("250-SMTPUTF8");
      // A space instead of a hyphen after 250 marks the last line of the reply, so one such line
      // must always be sent, whatever is offered.
      say(options_.offer_auth ? "250 AUTH PLAIN" : "250 HELP");
    } else if (verb == "AUTH") {
      // The client may send its credentials along with the command or wait for the 334 and send
      // them on the next line. Neither form is checked; refuse_login alone decides the answer.
      if (!Upper(line).starts_with("AUTH PLAIN ")) {
        say("334 ");
        if (!next_line(line)) return;
      }
      say(options_.refuse_login ? "535 5.7.8 authentication credentials invalid"
                                : "235 2.7.0 authenticated");
    } else if (verb == "MAIL") {
      {
        std::lock_guard lock(mu_);
        const auto close = line.find('>');
        // The space after '>' is kept: "MAIL FROM:<a@b> BODY=8BITMIME" gives " BODY=8BITMIME".
        envelopes_[index].mail_params = close == std::string::npos ? "" : line.substr(close + 1);
      }
      say("250 2.1.0 ok");
    } else if (verb == "RCPT") {
      std::string reply = "250 2.1.5 ok";
      {
        std::lock_guard lock(mu_);
        const std::string to = Bracketed(line);
        rcpt = to;
        if (refused_.contains(to)) reply = "550 5.1.1 mailbox unavailable";
        // A scripted reply goes before a refusal. Once the script is used up, the reply chosen
        // above stands: 550 for a refused address, otherwise 250.
        if (auto it = scripts_.find(to); it != scripts_.end() && !it->second.empty()) {
          reply = it->second.front();
          it->second.pop_front();
        }
      }
      say(reply);
    } else if (verb == "DATA") {
      data = true;
      say("354 end data with <CR><LF>.<CR><LF>");
    } else if (verb == "QUIT") {
      say("221 2.0.0 bye");
      return;
    } else if (verb == "RSET" || verb == "NOOP") {
      say("250 2.0.0 ok");
    } else {
      say("502 5.5.2 command not recognized");
    }
  }
}

}  // namespace testsupport
