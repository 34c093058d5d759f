// SMTP delivery with libcurl. libcurl makes the connection, the EHLO and the
// STARTTLS upgrade (CURLOPT_CONNECT_ONLY); the PLAIN login and the mail
// transaction are written here on that connection, because libcurl would
// send without a login when the server offers no AUTH, adds no
// BODY=8BITMIME parameter, and drops the connection without QUIT after a
// refused login.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>

#include "email/email.h"
#include "email/encode.h"
#include "email/smtp_reply.h"

namespace email {
namespace {

using Clock = std::chrono::steady_clock;

// How long after a stop request the answer to a message already sent is
// still awaited (the service ends 5 s after the signal).
constexpr std::chrono::seconds kAnswerGrace{3};
// How long the answer to QUIT after a refusal is awaited.
constexpr std::chrono::seconds kQuitWait{2};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* g = static_cast<Greeting*>(user);
  const std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) g->Sent(text);
  if (type == CURLINFO_HEADER_IN) g->Received(text);
  return 0;
}

// Ends the connection phase early on a stop request.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

bool LoopbackName(std::string_view server) {
  return server == "localhost" || server == "127.0.0.1" || server == "::1";
}

core::Error SmtpError(std::string text) {
  return core::Error(core::ErrorKind::kUnavailable, "smtp: " + std::move(text));
}

core::Status Failed(std::string text) { return core::Fail(SmtpError(std::move(text))); }

// The host's fully qualified name, or empty when it has none: the host name
// when it has a dot, else its canonical name; never a name of localhost
// ("localhost.localdomain"), which tells a server nothing.
std::string MachineName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return {};
  std::string name = host;
  if (name.find('.') == std::string::npos) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      if (found != nullptr && found->ai_canonname != nullptr) name = found->ai_canonname;
      freeaddrinfo(found);
    }
  }
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool ok = name.find('.') != std::string::npos && name.front() != '.' &&
                  lower != "localhost" && !lower.starts_with("localhost.") && name.back() != '.' &&
                  std::ranges::all_of(name, [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
                  });
  return ok ? name : std::string();
}

// The address literal of the local address that reaches server: a
// connected UDP socket picks the route and sends nothing.
std::string LocalLiteral(const std::string& server) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(server.c_str(), "25", &hints, &found) != 0 || found == nullptr) return {};
  std::string literal;
  const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text)) {
      literal = "[" + std::string(text) + "]";
    } else if (local.ss_family == AF_INET6 &&
               inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text,
                         sizeof text)) {
      literal = "[IPv6:" + std::string(text) + "]";
    }
  }
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  return literal;
}

// The mail transaction on the connection libcurl opened.
class Session {
 public:
  Session(CURL* curl, Clock::time_point deadline, std::stop_token stop)
      : curl_(curl), deadline_(deadline), stop_(std::move(stop)) {}

  // From now on the message's text is going out: a stop no longer cuts it
  // off at once.
  void TextSent() { text_sent_ = true; }
  // Whether the last Expect got a reply (accepting or refusing).
  bool Answered() const { return answered_; }
  // From the go-ahead for the message's text until its answer the server
  // reads text, not commands.
  void TextMode() { in_step_ = false; }

  // Ends the session politely when the server waits for a command (after a
  // refusal, or before the first one); after a failure of the connection
  // itself, or in the middle of the text, it is only closed.
  void Quit() {
    if (!in_step_) return;
    deadline_ = std::min(deadline_, Clock::now() + kQuitWait);
    if (Send("QUIT\r\n")) (void)Expect("QUIT", 221);
  }

  core::Status Send(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t n = 0;
      const CURLcode rc = curl_easy_send(curl_, bytes.data(), bytes.size(), &n);
      if (rc == CURLE_AGAIN) {
        if (auto st = Wait(POLLOUT); !st) {
          in_step_ = false;
          return st;
        }
        continue;
      }
      if (rc != CURLE_OK) {
        in_step_ = false;
        return Failed(std::string("write: ") + curl_easy_strerror(rc));
      }
      bytes.remove_prefix(n);
    }
    return {};
  }

  // One reply; fails unless its code begins with the digit want (or is want).
  // The failure's text holds the reply, with any echo of hidden (the login's
  // credentials) masked.
  core::Status Expect(std::string_view command, int want, std::string_view hidden = {}) {
    answered_ = false;
    for (;;) {
      auto reply = replies_.Next();
      if (!reply) {
        in_step_ = false;
        return core::Fail(reply.error());
      }
      if (*reply) {
        answered_ = true;
        in_step_ = true;
        if (!ReplyMeets(**reply, want)) {
          std::string text = std::move(**reply);
          for (size_t at; !hidden.empty() && (at = text.find(hidden)) != std::string::npos;)
            text.replace(at, hidden.size(), "***");
          // A 5xx reply refuses for good; any other is for the time being.
          const auto kind =
              text.starts_with('5') ? core::ErrorKind::kInvalid : core::ErrorKind::kUnavailable;
          return core::Fail(
              core::Error(kind, "smtp: " + std::string(command) + ": " + std::move(text)));
        }
        return {};
      }
      if (auto st = Fill(); !st) {
        in_step_ = false;
        return st;
      }
    }
  }

 private:
  core::Status Fill() {
    char chunk[4096];
    for (;;) {
      size_t n = 0;
      const CURLcode rc = curl_easy_recv(curl_, chunk, sizeof chunk, &n);
      if (rc == CURLE_AGAIN) {
        if (auto st = Wait(POLLIN); !st) return st;
        continue;
      }
      if (rc != CURLE_OK) return Failed(std::string("read: ") + curl_easy_strerror(rc));
      if (n == 0) return Failed("connection closed by the server");
      replies_.Add(std::string_view(chunk, n));
      return {};
    }
  }

  core::Status Wait(short events) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK ||
        sock == CURL_SOCKET_BAD) {
      return Failed("connection lost");
    }
    for (;;) {
      if (stop_.stop_requested()) {
        // Once the message's text went out, its answer is awaited a little
        // longer (within the service's stop deadline): an answered message
        // is recorded as sent instead of being sent again after the stop.
        if (!text_sent_) return Failed("stopped");
        if (!stop_seen_) stop_seen_ = Clock::now();
        if (Clock::now() - *stop_seen_ > kAnswerGrace) return Failed("stopped");
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return Failed("timed out");
      pollfd p{sock, events, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return Failed("poll failed");
    }
  }

  CURL* curl_;
  Clock::time_point deadline_;
  std::stop_token stop_;
  ReplyReader replies_;
  bool text_sent_ = false;
  bool answered_ = false;
  bool in_step_ = true;  // the server waits for a command
  std::optional<Clock::time_point> stop_seen_;
};

// The PLAIN login (an empty authorisation identity, the user name and the
// password), then the mail transaction and QUIT.
core::Status Exchange(Session& s, const Greeting& greeting, const config::EmailConfig& cfg,
                      std::string_view to, std::string_view subject, std::string_view body,
                      const Stamp& stamp, const SmtpLimits& limits) {
  if (!greeting.Has("AUTH")) return Failed("server doesn't support AUTH");
  if (!greeting.auth.contains("PLAIN")) return Failed("server doesn't support AUTH PLAIN");
  std::string login;
  login.push_back('\0');
  login.append(cfg.Username).push_back('\0');
  login.append(cfg.Password);
  const std::string credentials = Base64(login);
  if (auto st = s.Send("AUTH PLAIN " + credentials + "\r\n"); !st) return st;
  if (auto st = s.Expect("AUTH", 235, credentials); !st) return st;

  // The parameters only for a message that needs them: SMTPUTF8 for an
  // address that is not ASCII (the To line then holds it too), BODY=8BITMIME
  // for 8-bit bytes in the text. MessageText makes every other message 7-bit.
  const std::string text = DotStuff(MessageText(cfg, to, subject, body, stamp));
  const bool utf8 = !Ascii(cfg.FromAddr) || !Ascii(to);
  std::string mail = "MAIL FROM:<" + cfg.FromAddr + ">";
  if (!Ascii(text) && greeting.Has("8BITMIME")) mail += " BODY=8BITMIME";
  if (utf8) {
    if (!greeting.Has("SMTPUTF8")) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "smtp: server doesn't support SMTPUTF8, needed for a non-ASCII address");
    }
    mail += " SMTPUTF8";
  }
  mail += "\r\n";
  if (auto st = s.Send(mail); !st) return st;
  if (auto st = s.Expect("MAIL", 250); !st) return st;
  if (auto st = s.Send("RCPT TO:<" + std::string(to) + ">\r\n"); !st) return st;
  if (auto st = s.Expect("RCPT", 2); !st) return st;
  if (auto st = s.Send("DATA\r\n"); !st) return st;
  if (auto st = s.Expect("DATA", 354); !st) return st;
  s.TextMode();
  if (limits.before_text) {
    if (auto st = limits.before_text(); !st) return st;
  }
  s.TextSent();
  if (auto st = s.Send(text); !st) return st;
  if (auto st = s.Expect("DATA", 250); !st) {
    // No answer at all (as opposed to a refusal): the server may hold it.
    if (limits.text_in_doubt && !s.Answered()) *limits.text_in_doubt = true;
    return st;
  }
  // The message is accepted: a failed goodbye does not make it unsent (a
  // retry would deliver it twice).
  if (s.Send("QUIT\r\n")) (void)s.Expect("QUIT", 221);
  return {};
}

}  // namespace

std::string EhloName(const std::string& server) {
  static const std::string machine = MachineName();
  if (!machine.empty()) return machine;
  std::string literal = LocalLiteral(server);
  return literal.empty() ? "[127.0.0.1]" : literal;
}

std::string DotStuff(std::string_view text) {
  // Every line end (CR LF, a lone LF, a lone CR) is sent as CR LF, and a dot
  // that begins a line is doubled.
  enum { kBeginLine, kData, kCR } state = kBeginLine;
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  for (const char c : text) {
    if (state == kCR) {
      out.push_back('\n');
      state = kBeginLine;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      out.push_back('\r');
      state = kCR;
      continue;
    }
    if (c == '\n') {
      out.append("\r\n");
      state = kBeginLine;
      continue;
    }
    if (state == kBeginLine && c == '.') out.push_back('.');
    out.push_back(c);
    state = kData;
  }
  if (state == kCR) {
    out.push_back('\n');
  } else if (state == kData) {
    out.append("\r\n");
  }
  out.append(".\r\n");
  return out;
}

core::Status SendEmail(const config::EmailConfig& cfg, std::string_view to,
                       std::string_view subject, std::string_view body, const Stamp& stamp,
                       const SmtpLimits& limits) {
  auto has_break = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  if (has_break(cfg.FromAddr) || has_break(to)) {
    return core::Fail(core::ErrorKind::kInvalid, "smtp: A line must not contain CR or LF");
  }
  // Rows written by other components are checked here as the send route checks its own.
  for (std::string_view header :
       {to, std::string_view(cfg.MailFrom), std::string_view(cfg.FromAddr), subject,
        std::string_view(stamp.id)}) {
    if (const std::string_view fault = HeaderFault(header); !fault.empty()) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "smtp: a header must not contain " + std::string(fault));
    }
  }
  static const bool global = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!global) return Failed("libcurl could not be initialised");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failed("libcurl could not be initialised");
  CURL* c = curl.get();

  const auto deadline = Clock::now() + limits.exchange;
  const std::string host =
      cfg.Server.find(':') != std::string::npos ? "[" + cfg.Server + "]" : cfg.Server;
  // The URL's path is the name libcurl gives in EHLO (and HELO).
  const std::string ehlo = limits.ehlo_name.empty() ? EhloName(cfg.Server) : limits.ehlo_name;
  char* escaped = curl_easy_escape(c, ehlo.c_str(), static_cast<int>(ehlo.size()));
  if (escaped == nullptr) return Failed("libcurl could not be initialised");
  const std::string url = "smtp://" + host + ":" + std::to_string(cfg.Port) + "/" + escaped;
  curl_free(escaped);
  Greeting greeting;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.exchange.count()));
  // STARTTLS when the server offers it; a server of another name than the
  // loopback ones must offer it, since the login would go in the clear. With
  // no user name given, libcurl logs in by no mechanism of its own.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   LoopbackName(cfg.Server) ? static_cast<long>(CURLUSESSL_TRY)
                                            : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The protocol lines are read for the greeting's keywords only; they are
  // never logged (the login line holds the password).
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &greeting);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&limits.stop));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != 0) text += std::string(" (") + errbuf + ")";
    return Failed(text);
  }
  Session s(c, deadline, limits.stop);
  auto st = Exchange(s, greeting, cfg, to, subject, body, stamp, limits);
  if (!st) s.Quit();
  return st;
}

}  // namespace email
