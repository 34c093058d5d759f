/*
 * Delivers one outgoing message to an SMSFinder device and puts the device's answer into
 * message.MomsGID, which stays untouched when the send fails. Send chooses the path from
 * cfg_.SendMethod: one HTTP request through Exchange, or JSON objects over a Conn. On the socket
 * path the order is fixed: Dial, SetDeadline, an optional authentication write and read, then the
 * message write and its answer. The two socket limits are shared by the whole process, and each
 * socket send reads them afresh.
 */
#include "sms/smsfinder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/json_in.h"
#include "core/json_writer.h"
#include "core/urlenc.h"
#include "sms/http_gateway.h"
#include "sms/number_check.h"

namespace sms::smsfinder {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both in milliseconds. They are atomic so that they can be changed while other threads send; a
// change reaches the next send that loads them.
std::atomic<int64_t> g_connect_ms{60000};
std::atomic<int64_t> g_deadline_ms{60000};

constexpr size_t kReadMax = 512;

// Lowers the first letter only, so that a system text reads on inside a longer message:
// "Connection refused" becomes "connection refused". The cast to unsigned char is needed because
// tolower is undefined for negative values other than EOF.
std::string Lowered(const char* text) {
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Names one end of the connection as host:port for error texts, an IPv6 host in brackets. A failed
// query gives "?", as can happen for the peer once the connection is gone, so the error text is
// still built.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// One TCP connection with a deadline for all reading and writing.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to host:port within the limit. Error: "dial tcp <addr>: <cause>".
  core::Status Dial(const std::string& host, const std::string& port, const std::string& addr,
                    milliseconds limit) {
    const std::string where = "dial tcp " + addr + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      return core::Fail(core::ErrorKind::kUnavailable,
                        where + "lookup " + host + ": " + Lowered(gai_strerror(rc)));
    }
    // One budget for all addresses, counted from the end of the lookup: with 60000 ms, a first
    // address refused after 10 s leaves 50 s for the second.
    const auto until = Steady::now() + limit;
    std::string cause = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now());
        // Clamped at zero because poll takes a negative timeout as "wait for ever".
        rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        // The shared budget is spent, so the remaining addresses are not tried.
        if (rc == 0) {
          ::close(fd);
          cause = "i/o timeout";
          break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT is also raised when the connect failed; SO_ERROR tells which it was. The value
        // goes into errno so that the failure line below words it like an immediate refusal.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc == 0) {
        // From here the descriptor belongs to this object and its destructor closes it, so Dial is
        // for one call per Conn. The socket stays non-blocking, which is why reading and writing
        // poll first.
        fd_ = fd;
        break;
      }
      cause = "connect: " + Lowered(std::strerror(errno));
      ::close(fd);
    }
    freeaddrinfo(list);
    // Reports the last cause recorded; it is still "no address" when no socket could be opened for
    // the list.
    if (fd_ < 0) return core::Fail(core::ErrorKind::kUnavailable, where + cause);
    return {};
  }

  // An absolute point, not a length of time: successive waits use up the same remainder instead of
  // each getting a fresh limit. Set it after Dial and before the first Write or ReadOnce.
  void SetDeadline(Steady::time_point deadline) { deadline_ = deadline; }

  // Sends until every byte is taken, since send may accept only a part: of 100 bytes with 60
  // accepted, off becomes 60 and the next round offers the other 40.
  core::Status Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      if (!WaitFor(POLLOUT)) return IOError("write", "i/o timeout");
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process; with it the call fails with EPIPE.
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return IOError("write", Lowered(std::strerror(errno)));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  // One read of at most max bytes. A closed connection is "EOF".
  core::Result<std::string> ReadOnce(size_t max) {
    for (;;) {
      if (!WaitFor(POLLIN)) return core::Fail(IOError("read", "i/o timeout").error());
      std::string buf(max, '\0');
      const ssize_t n = ::recv(fd_, buf.data(), max, 0);
      if (n < 0) {
        // Readiness can be gone by the time of the call, so these two go back to WaitFor, which
        // still enforces the deadline.
        if (errno == EAGAIN || errno == EINTR) continue;
        return core::Fail(IOError("read", Lowered(std::strerror(errno))).error());
      }
      if (n == 0) return core::Fail(core::ErrorKind::kUnavailable, "EOF");
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }

 private:
  // True when the socket is worth trying, false once the deadline has passed. The remaining time
  // is worked out anew on each round, so signals that interrupt poll cannot lengthen the wait.
  // Less than one millisecond left is cut to zero and counts as expired.
  bool WaitFor(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Steady::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return false;
      return true;  // let the call itself report the failure
    }
  }
  // Gives "<op> tcp <local>-><peer>: <cause>". The caller turns errno into cause before this runs,
  // so the socket queries made here cannot overwrite it.
  core::Status IOError(const char* op, const std::string& cause) const {
    return core::Fail(core::ErrorKind::kUnavailable, std::string(op) + " tcp " +
                                                         SockName(fd_, false) + "->" +
                                                         SockName(fd_, true) + ": " + cause);
  }

  int fd_ = -1;
  Steady::time_point deadline_ = Steady::time_point::max();
};

}  // namespace

void SetSocketLimitsForTest(SocketLimits limits) {
  g_connect_ms = limits.connect.count();
  g_deadline_ms = limits.deadline.count();
}

bool SMSGateway::Validate(const core::Context& ctx, database::SMS& message) {
  return CheckNumber(ctx, message, cfg_, kCheckNumberWarn);
}

core::Status SMSGateway::Send(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  if (log.Enabled(clog::Level::kDebug)) log.Debug("message to send", {MessageField(message)});
  // Any other value, an empty one included, takes the socket path.
  if (cfg_.SendMethod == "smsfinderHttp") return sendViaHTTP(ctx, message);
  return sendViaSocket(ctx, message);
}

core::Status SMSGateway::sendViaHTTP(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  const std::string tail = "&to=" + message.ToNum + "&text=" + core::QueryEscape(message.Reply);
  // User and password go together: with either one empty, neither is sent.
  const bool creds = !cfg_.User.empty() && !cfg_.Passwd.empty();
  outbound::Request req;
  std::string shown;
  if (creds) {
    const std::string head = cfg_.URL + "?user=" + cfg_.User + "&passwd=";
    req.url = head + cfg_.Passwd + tail;
    // The text for the log is the same address with the password left out; keep the two in step
    // when the query changes.
    shown = head + tail;
  } else {
    req.url = cfg_.URL + "?" + tail;
    shown = req.url;
  }
  if (log.Enabled(clog::Level::kDebug)) log.Debug("SMSFinder URL", {clog::Str("url", shown)});
  auto res = Exchange(req);
  if (!res) return core::Fail(res.error());
  if (log.Enabled(clog::Level::kDebug)) {
    log.Debug("SMSFinder response", {clog::StrCut("body", res->body)});
  }
  // Only these two statuses count as delivered. The length test below keeps substr from throwing
  // on a body under four bytes; a 7-byte body leaves its last 3 bytes in MomsGID, and a 4-byte one
  // leaves it empty.
  if (res->status == 200 || res->status == 202) {
    // Bytes 5 to 20; a shorter body gives what there is after the first four.
    message.MomsGID = res->body.size() > 4 ? res->body.substr(4, 16) : std::string();
    return {};
  }
  log.Error("failed to deliver SMS message to SMSFinder",
            {clog::Int("http_status_code", res->status), MessageField(message),
             clog::StrCut("response", res->body)});
  return core::Fail(core::ErrorKind::kUnavailable, "failed to deliver SMS message to SMSFinder");
}

core::Status SMSGateway::sendViaSocket(const core::Context& ctx, database::SMS& message) {
  const clog::Logger& log = clog::From(ctx);
  // A colon in the host can only mean an IPv6 literal here, so it is bracketed to keep its colons
  // apart from the port's. The bracketed form serves error texts; Dial gets the bare host, as
  // getaddrinfo expects.
  const bool v6 = cfg_.URL.find(':') != std::string::npos;
  const std::string addr = v6 ? "[" + cfg_.URL + "]:" + cfg_.Port : cfg_.URL + ":" + cfg_.Port;
  Conn conn;
  if (auto st = conn.Dial(cfg_.URL, cfg_.Port, addr, milliseconds(g_connect_ms.load())); !st) {
    log.Error("failed to connect to SMSFinder TCP socket", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to connect to SMSFinder"));
  }
  // Starts after the connect, so a slow connect takes nothing from the time for the exchange.
  // Authentication and message share this one deadline.
  conn.SetDeadline(Steady::now() + milliseconds(g_deadline_ms.load()));

  if (!cfg_.User.empty() && !cfg_.Passwd.empty()) {
    // The reply is read but not examined: no rule tells a refusal, which
    // then shows in the message step.
    core::JsonWriter auth;
    auth.BeginObject()
        .Field("method", "authentication")
        .Field("server_password", cfg_.Passwd)
        .Field("client_id", cfg_.User)
        .EndObject();
    core::Status st = conn.Write(auth.Take());
    // The reply is read only after a successful write, and a failure of either step ends in the
    // same log line and error below. Reading it here also keeps it from being taken for the answer
    // to the message.
    if (st) {
      auto r = conn.ReadOnce(kReadMax);
      if (!r) st = core::Fail(r.error());
    }
    if (!st) {
      log.Error("could not authenticate with SMSFinder", {clog::Err(st.error())});
      return core::Fail(core::Wrap(st.error(), "faile d to authenticate with SMSFinder"));
    }
  }

  core::JsonWriter msg;
  msg.BeginObject()
      .Field("number", message.ToNum)
      .Field("msg", message.Reply)
      .Field("unicode", "5")
      .Field("msg_id", message.Uniq)
      .EndObject();
  if (auto st = conn.Write(msg.Take()); !st) {
    log.Error("could not send message to SMSFinder", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to send request"));
  }
  // A single read of at most kReadMax bytes is taken as the whole answer and decoded as one JSON
  // object.
  auto answer = conn.ReadOnce(kReadMax);
  if (!answer) {
    log.Error("could not read response from SMSFinder", {clog::Err(answer.error())});
    return core::Fail(core::Wrap(answer.error(), "failed to read response body"));
  }
  std::string client_id, unicode, reply, number, text;
  int64_t msg_id = 0, retry = 0;
  auto st = core::DecodeJson(*answer, core::JsonStyle::kUnmarshal, "smsfinder.msgResp",
                             [&](core::JsonObject& o) {
                               o.Field("client_id", client_id);
                               o.Field("msg_id", msg_id, "int");
                               o.Field("unicode", unicode);
                               o.Field("reply", reply);
                               o.Field("number", number);
                               o.Field("msg", text);
                               o.Field("retry_num", retry, "int");
                             });
  if (!st) {
    log.Error("failed to read response from SMSFinder", {clog::Err(st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to parse response JSON"));
  }
  // Only reply is kept; the other decoded fields are dropped.
  message.MomsGID = reply;
  return {};
}

}  // namespace sms::smsfinder
