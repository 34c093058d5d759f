#include "support/db_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "support/ports.h"

namespace testsupport {
namespace {

constexpr unsigned char kComQuit = 0x01;
constexpr unsigned char kComQuery = 0x03;
constexpr unsigned char kComPing = 0x0e;
constexpr unsigned char kComStmtPrepare = 0x16;
constexpr unsigned char kComStmtExecute = 0x17;
constexpr unsigned char kComStmtClose = 0x19;
constexpr unsigned char kComStmtBulkExecute = 0xfa;
// Bytes of statement text kept per connection at most.
constexpr size_t kSentKept = 1 << 20;
// Prepared statements' texts kept per connection at most.
constexpr size_t kPreparedKept = 4096;
// The head of the server's answer to a prepare that names the statement:
// the packet header, 0x00 and the statement id.
constexpr size_t kPrepareOkHead = 9;

// A little-endian 4-byte number at `at` (the caller made sure it is there).
uint32_t Le32(std::string_view b, size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The length of the first whole packet in buf (header included); 0 when
// it has not all arrived.
size_t PacketLength(const std::string& buf) {
  if (buf.size() < 4) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  const size_t len = b[0] | (b[1] << 8) | (b[2] << 16);
  return buf.size() >= len + 4 ? len + 4 : 0;
}

// An error packet: its number, SQLSTATE and text.
std::string ErrorPacket(unsigned char seq, unsigned no, std::string_view state,
                        std::string_view text) {
  std::string payload;
  payload += static_cast<char>(0xff);
  payload += static_cast<char>(no & 0xff);
  payload += static_cast<char>(no >> 8);
  payload += '#';
  payload.append(state);
  payload.append(text);
  std::string packet;
  packet += static_cast<char>(payload.size() & 0xff);
  packet += static_cast<char>((payload.size() >> 8) & 0xff);
  packet += static_cast<char>((payload.size() >> 16) & 0xff);
  packet += static_cast<char>(seq);
  return packet + payload;
}

// The error packet a Galera node that is not ready answers a command with.
std::string NotReady(unsigned char seq) {
  return ErrorPacket(seq, 1047, "08S01", "WSREP has not yet prepared node for application use");
}

// Whether a statement writes, as a read-only server refuses it: its first
// word (after blanks and comments) one that changes rows or tables.
bool Writes(std::string_view statement) {
  size_t i = 0;
  for (;;) {
    while (i < statement.size() && std::isspace(static_cast<unsigned char>(statement[i]))) ++i;
    if (statement.substr(i, 2) != "/*") break;
    const size_t end = statement.find("*/", i + 2);
    if (end == std::string_view::npos) return false;
    i = end + 2;
  }
  size_t j = i;
  while (j < statement.size() && std::isalpha(static_cast<unsigned char>(statement[j]))) ++j;
  std::string word(statement.substr(i, j - i));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const char* w :
       {"INSERT", "UPDATE", "DELETE", "REPLACE", "CREATE", "ALTER", "DROP", "TRUNCATE", "RENAME"}) {
    if (word == w) return true;
  }
  return false;
}

// The error packet a read-only server answers a write with.
std::string ReadOnly(unsigned char seq) {
  return ErrorPacket(seq, 1290, "HY000",
                     "The MariaDB server is running with the --read-only option so it cannot "
                     "execute this statement");
}

// Whether a node outside the primary component answers the command: a ping,
// or a SET statement (a connection's set-up).
bool ServedOutsidePrimary(unsigned char cmd, std::string_view text) {
  if (cmd == kComPing) return true;
  if (cmd != kComQuery || text.size() < 4) return false;
  std::string head(text.substr(0, 4));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return head == "SET ";
}

// A command packet (sequence 0) running sql over the text protocol.
std::string QueryPacket(std::string_view sql) {
  const size_t len = sql.size() + 1;
  std::string packet;
  packet += static_cast<char>(len & 0xff);
  packet += static_cast<char>((len >> 8) & 0xff);
  packet += static_cast<char>((len >> 16) & 0xff);
  packet += '\0';
  packet += static_cast<char>(kComQuery);
  packet.append(sql);
  return packet;
}

// Waits until the server's side has something to read (or has closed);
// false once the stand-in stops. No shorter bound: on a loaded machine the
// server may take seconds to answer, and an answer given up on would be
// counted as never given.
bool AwaitServer(int server, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd s{server, POLLIN, 0};
    const int r = ::poll(&s, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads the server's answer to a command that gives no result set (one
// packet: OK or an error), keeping it from the client.
bool SwallowAnswer(int server, const std::atomic<bool>& stop) {
  std::string answer;
  char buf[4096];
  while (PacketLength(answer) == 0) {
    if (!AwaitServer(server, stop)) return false;
    ssize_t n = ::recv(server, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer.size() == PacketLength(answer);
}

// Runs sql on the server for the stand-in itself: its answer (one packet)
// is read and kept from the client.
bool RunUnseen(int server, std::string_view sql, const std::atomic<bool>& stop) {
  const std::string packet = QueryPacket(sql);
  if (!SendAll(server, packet.data(), packet.size())) return false;
  return SwallowAnswer(server, stop);
}

// Passes a command on and waits for the first bytes of the server's answer,
// which are read and kept from the client: true when the answer came (the
// server ran the command).
bool PassAndLoseAnswer(int server, const std::string& packet, const std::atomic<bool>& stop) {
  if (!SendAll(server, packet.data(), packet.size())) return false;
  if (!AwaitServer(server, stop)) return false;
  char buf[4096];
  return ::recv(server, buf, sizeof buf, 0) > 0;
}

}  // namespace

DbProxy::~DbProxy() { Stop(); }

bool DbProxy::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int port = BindPort(fd, AF_INET);
  if (port == 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  port_ = port;
  listen_fd_.store(fd);
  return true;
}

bool DbProxy::Start() {
  if (!Listen()) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void DbProxy::CloseAll() {
  // Shut, then waited for until each relay has closed both its sockets, so
  // that the client's side has its end of the connection before this
  // returns. One that the server accepts meanwhile is shut too.
  std::unique_lock lk(mu_);
  while (!open_fds_.empty()) {
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    closed_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

void DbProxy::SetMode(Mode m) {
  // The port stays taken (given up, another process could take it): a
  // refusal is a connection reset at once.
  if (mode_.exchange(m) != Mode::kRefuse && m == Mode::kRefuse) CloseAll();
}

void DbProxy::CommitsOf(std::string text) {
  std::lock_guard lk(mu_);
  commit_marker_ = std::move(text);
}

bool DbProxy::Marked(const std::string& sent) {
  std::lock_guard lk(mu_);
  return commit_marker_.empty() || sent.find(commit_marker_) != std::string::npos;
}

void DbProxy::FailCommitsWith(unsigned no, std::string state, std::string text) {
  std::lock_guard lk(mu_);
  commit_error_ = CommitError{no, std::move(state), std::move(text)};
}

DbProxy::CommitError DbProxy::commit_error() {
  std::lock_guard lk(mu_);
  return commit_error_;
}

void DbProxy::StatementsOf(std::string text) {
  std::lock_guard lk(mu_);
  statement_marker_ = std::move(text);
}

bool DbProxy::Dropped(std::string_view statement) {
  std::lock_guard lk(mu_);
  return !statement_marker_.empty() && statement.find(statement_marker_) != std::string::npos;
}

void DbProxy::LostAnswer() {
  // Stored directly: a relay cannot wait for the connections to close, its
  // own among them; a refusal cuts the others at their next command.
  if (after_lost_set_.exchange(false)) mode_.store(after_lost_.load());
}

void DbProxy::Stop() {
  if (stop_.exchange(true)) return;
  const int fd = listen_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  CloseAll();
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void DbProxy::Serve() {
  while (!stop_.load()) {
    const int fd = listen_fd_.load();
    if (fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    if (mode_.load() == Mode::kRefuse) {
      linger reset{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client);
      continue;
    }
    std::lock_guard lk(mu_);
    open_fds_.push_back(client);
    workers_.emplace_back([this, client] { Relay(client); });
  }
}

void DbProxy::Relay(int client) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, server_socket_.c_str(), sizeof a.sun_path - 1);
  const bool connected =
      server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (connected) {
    std::lock_guard lk(mu_);
    open_fds_.push_back(server);
  }
  bool logged_in = false;  // the server's first OK ends the log-in
  bool in_tx = false;      // a transaction was begun and not yet ended
  // The texts of the statements it ran since its last COMMIT or ROLLBACK
  // (CommitsOf).
  std::string sent;
  // The texts of its prepared statements by the id the server gave each,
  // and of a prepare whose answer (holding the id) is awaited.
  std::unordered_map<uint32_t, std::string> prepared;
  std::string preparing;
  bool awaiting_id = false;
  std::string id_answer;  // the head of that answer
  std::string from_client, from_server;
  char buf[16384];
  while (connected && !stop_.load()) {
    if (mode_.load() == Mode::kStall) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) break;
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!logged_in) {
        from_server.append(buf, static_cast<size_t>(n));
        while (size_t len = PacketLength(from_server)) {
          if (static_cast<unsigned char>(from_server[4]) == 0x00) logged_in = true;
          from_server.erase(0, len);
        }
      } else if (awaiting_id) {
        id_answer.append(buf, std::min(static_cast<size_t>(n), kPrepareOkHead - id_answer.size()));
        if (id_answer.size() == kPrepareOkHead) {
          if (static_cast<unsigned char>(id_answer[4]) == 0x00 && prepared.size() < kPreparedKept) {
            prepared[Le32(id_answer, 5)] = std::move(preparing);
          }
          awaiting_id = false;
        }
      }
      if (!SendAll(client, buf, static_cast<size_t>(n))) break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!logged_in) {
        if (!SendAll(server, buf, static_cast<size_t>(n))) break;
        continue;
      }
      from_client.append(buf, static_cast<size_t>(n));
      bool end = false;
      while (size_t len = PacketLength(from_client)) {
        std::string packet = from_client.substr(0, len);
        from_client.erase(0, len);
        const auto cmd = len > 4 ? static_cast<unsigned char>(packet[4]) : 0;
        const Mode mode = mode_.load();
        const std::string_view text =
            cmd == kComQuery ? std::string_view(packet).substr(5) : std::string_view();
        // The statement a command runs: its text, or a prepared one's
        // (executed once, or over many rows at once).
        const bool executes = cmd == kComStmtExecute || cmd == kComStmtBulkExecute;
        std::string_view statement = text;
        if (executes && len >= 9) {
          if (auto it = prepared.find(Le32(packet, 5)); it != prepared.end())
            statement = it->second;
        }
        if (cmd == kComQuery || executes) {
          statements_.fetch_add(1);
          statement_bytes_.fetch_add(static_cast<int64_t>(len));
        }
        if ((cmd == kComQuery || executes) && sent.size() < kSentKept) {
          sent.append(statement).push_back('\n');
        }
        // A transaction ends: its statements no longer mark the connection.
        const bool ends_tx = text == "COMMIT" || text == "ROLLBACK";
        if (cmd == kComStmtClose && len >= 9) prepared.erase(Le32(packet, 5));
        if (mode == Mode::kRefuse || (mode == Mode::kCutInTx && in_tx)) {
          end = true;
        } else if (mode == Mode::kNotReady ||
                   (mode == Mode::kNotPrimary && !ServedOutsidePrimary(cmd, text))) {
          if (cmd == kComQuit) end = true;
          if (cmd == kComQuit || cmd == kComStmtClose) continue;
          const std::string err = NotReady(static_cast<unsigned char>(packet[3] + 1));
          end = !SendAll(client, err.data(), err.size());
        } else if (mode == Mode::kReadOnly && (cmd == kComQuery || executes) && Writes(statement)) {
          const std::string err = ReadOnly(static_cast<unsigned char>(packet[3] + 1));
          end = !SendAll(client, err.data(), err.size());
        } else if (mode == Mode::kDropAtCommit && text == "COMMIT" && Marked(sent)) {
          // Passed on; once the server has answered, the answer is lost.
          if (PassAndLoseAnswer(server, packet, stop_)) {
            commits_faulted_.fetch_add(1);
            LostAnswer();
          }
          end = true;
        } else if (mode == Mode::kFailAtCommit && text == "COMMIT" && Marked(sent)) {
          // Passed on and carried out, and the client hears that it failed;
          // or, for a rollback the error names (a deadlock, 40001), the
          // server rolls the transaction back instead.
          in_tx = false;
          const CommitError e = commit_error();
          const bool rolled_back = e.state == "40001";
          if (rolled_back ? !RunUnseen(server, "ROLLBACK", stop_)
                          : !SendAll(server, packet.data(), packet.size()) ||
                                !SwallowAnswer(server, stop_)) {
            end = true;
            break;
          }
          sent.clear();
          commits_faulted_.fetch_add(1);
          const std::string err =
              ErrorPacket(static_cast<unsigned char>(packet[3] + 1), e.no, e.state, e.text);
          end = !SendAll(client, err.data(), err.size());
        } else if (mode == Mode::kDropAtStatement && (cmd == kComQuery || cmd == kComStmtExecute) &&
                   Dropped(statement)) {
          // Passed on; once the server has answered, the answer is lost.
          if (PassAndLoseAnswer(server, packet, stop_)) {
            statements_dropped_.fetch_add(1);
            LostAnswer();
          }
          end = true;
        } else {
          if (cmd == kComStmtPrepare) {
            preparing.assign(packet, 5);
            awaiting_id = true;
            id_answer.clear();
          }
          if (in_tx && end_once_.exchange(false)) {
            end = !RunUnseen(server, "ROLLBACK", stop_);
            if (end) break;
            transactions_ended_.fetch_add(1);
          }
          if (text.ends_with("START TRANSACTION")) in_tx = true;
          if (ends_tx) {
            in_tx = false;
            sent.clear();
          }
          end = !SendAll(server, packet.data(), packet.size());
        }
        if (end) break;
      }
      if (end) break;
    }
  }
  {
    std::lock_guard lk(mu_);
    std::erase(open_fds_, client);
    std::erase(open_fds_, server);
    ::close(client);
    if (server >= 0) ::close(server);
  }
  closed_.notify_all();
}

}  // namespace testsupport
