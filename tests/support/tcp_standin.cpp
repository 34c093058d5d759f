/*
 * Cuts the byte stream of each TCP connection into JSON objects, records them and replies with
 * prepared answers chosen by position. One thread accepts, and each connection gets a worker of
 * its own. The workers share received_ and open_fds_ under mu_, and Stop ends the accepting thread
 * before the workers.
 */
#include "support/tcp_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/ports.h"

namespace testsupport {
namespace {

// The length of the first complete JSON object in buf (0: not complete yet).
size_t ObjectLength(const std::string& buf) {
  int depth = 0;
  bool in_string = false, escaped = false, started = false;
  for (size_t i = 0; i < buf.size(); ++i) {
    const char c = buf[i];
    // Braces inside a string do not count: {"a":"}"} is complete at its ninth character, not its
    // seventh.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
      started = true;
    } else if (c == '}') {
      // The length runs from the start of buf, so bytes before the object belong to it: a newline
      // followed by {} gives 3.
      if (--depth == 0 && started) return i + 1;
    }
  }
  return 0;
}

}  // namespace

TcpStandin::~TcpStandin() { Stop(); }

bool TcpStandin::Start(bool ipv6) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = BindPort(listen_fd_, ipv6 ? AF_INET6 : AF_INET);
  if (port_ == 0) return false;
  if (::listen(listen_fd_, 64) != 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void TcpStandin::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, return at once.
  if (stop_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // After this join no worker can be added, so workers_ can be walked below without the lock.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes workers blocked in recv. The lock must be released before they are joined, because
    // each takes it to remove its descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<std::string> TcpStandin::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void TcpStandin::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    // Listed before the worker starts, so the worker's own removal always finds the entry.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void TcpStandin::Handle(int fd) {
  std::string buf;
  size_t index = 0;
  char chunk[1024];
  // Reads until buf holds a whole object; false when the peer is gone.
  auto fill = [&]() {
    // buf is tested before reading, so two objects that arrived together are both handled without
    // waiting for more bytes.
    while (ObjectLength(buf) == 0) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  while (!stop_ && fill()) {
    const size_t len = ObjectLength(buf);
    {
      std::lock_guard lock(mu_);
      received_.push_back(buf.substr(0, len));
    }
    buf.erase(0, len);
    // The position counts per connection. With two answers, a third object is recorded but gets no
    // reply, and the connection stays open.
    const std::string answer = index < answers_.size() ? answers_[index] : std::string();
    ++index;
    if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  {
    std::lock_guard lock(mu_);
    // Must come before the close: the kernel may reuse the number, and Stop would then shut down
    // an unrelated descriptor.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace testsupport
