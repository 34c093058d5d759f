/*
 * Collects lines from named pipes on a reader thread and hands copies to the test thread. Start
 * opens every descriptor before it starts the thread, because ReadLoop uses pipes_ and wake_
 * without a lock; only lines_ is shared while it runs, under mu_. Stop wakes and joins the thread
 * before closing anything. Neither clears lines_, so lines of an earlier run stay readable after a
 * restart.
 */
#include "support/connector_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testsupport {

namespace {

// The loop variable is unsigned because isalnum and the shift need a non-negative value. A space
// becomes "%20", and the byte 0xC3 becomes "%C3".
std::string Escape(const std::string& v) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

ConnectorStandin::ConnectorStandin() {
  char tmpl[] = "/tmp/vantu-connector-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. On failure tmpdir_ stays empty,
  // which Start reports.
  if (char* d = ::mkdtemp(tmpl)) tmpdir_ = d;
}

ConnectorStandin::~ConnectorStandin() {
  Stop();
  if (!tmpdir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpdir_, ec);
  }
}

std::string ConnectorStandin::PipeDir() const {
  return tmpdir_ + "/vantu/" + (prefix_.empty() ? std::string("ext") : prefix_ + "-ext");
}

std::string ConnectorStandin::PipePath(const std::string& com) const {
  return PipeDir() + "/" + com + ".fifo";
}

bool ConnectorStandin::Start(const std::vector<std::string>& com_types,
                             const std::string& fifo_prefix) {
  Stop();
  if (tmpdir_.empty()) {
    error_ = "no private TMPDIR";
    return false;
  }
  prefix_ = fifo_prefix;
  std::error_code ec;
  std::filesystem::create_directories(PipeDir(), ec);
  if (ec) {
    error_ = "mkdir " + PipeDir() + ": " + ec.message();
    return false;
  }
  for (const auto& com : com_types) {
    const std::string path = PipePath(com);
    // Stop leaves the pipes on disk, so a second Start finds them and EEXIST is no failure.
    if (::mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) {
      error_ = "mkfifo " + path + ": " + std::strerror(errno);
      Stop();
      return false;
    }
    Pipe p;
    p.com = com;
    // The read end has to come first: a non-blocking open for writing fails with ENXIO while a
    // pipe has no reader.
    p.read_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (p.read_fd >= 0) p.hold_fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (p.read_fd < 0 || p.hold_fd < 0) {
      error_ = "open " + path + ": " + std::strerror(errno);
      // p is not in pipes_ yet, so Stop would not close this descriptor.
      if (p.read_fd >= 0) ::close(p.read_fd);
      Stop();
      return false;
    }
    pipes_.push_back(std::move(p));
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    Stop();
    return false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void ConnectorStandin::Stop() {
  // Not joinable means never started or already stopped, which makes repeated calls harmless.
  if (reader_.joinable()) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    reader_.join();
  }
  for (auto& p : pipes_) {
    if (p.read_fd >= 0) ::close(p.read_fd);
    if (p.hold_fd >= 0) ::close(p.hold_fd);
  }
  pipes_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ConnectorStandin::ReadLoop() {
  std::vector<pollfd> fds;
  for (const auto& p : pipes_) fds.push_back({p.read_fd, POLLIN, 0});
  // The wake pipe goes last, so that fds[i] belongs to pipes_[i] and fds.back() is the wake-up.
  fds.push_back({wake_[0], POLLIN, 0});
  char buf[4096];
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds.back().revents & POLLIN)) return;
    for (size_t i = 0; i < pipes_.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Pipe& p = pipes_[i];
      for (;;) {
        ssize_t got = ::read(p.read_fd, buf, sizeof buf);
        if (got > 0) {
          p.pending.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // EAGAIN: drained for now
      }
      std::vector<std::string> complete;
      size_t nl;
      // After "a\nb" the line "a" is delivered and "b" stays in pending until its newline arrives.
      while ((nl = p.pending.find('\n')) != std::string::npos) {
        complete.push_back(p.pending.substr(0, nl));
        p.pending.erase(0, nl + 1);
      }
      if (!complete.empty()) {
        std::lock_guard lk(mu_);
        auto& dst = lines_[p.com];
        for (auto& l : complete) dst.push_back(std::move(l));
        cv_.notify_all();
      }
    }
  }
}

std::vector<std::string> ConnectorStandin::Lines(const std::string& com) const {
  std::lock_guard lk(mu_);
  auto it = lines_.find(com);
  return it == lines_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> ConnectorStandin::WaitForLines(const std::string& com, size_t n,
                                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The result may hold more than n lines, or fewer after a timeout. Even n = 0 waits for a first
  // line, since com has no entry before that.
  cv_.wait_for(lk, timeout, [&] {
    auto it = lines_.find(com);
    return it != lines_.end() && it->second.size() >= n;
  });
  auto it = lines_.find(com);
  return it == lines_.end() ? std::vector<std::string>{} : it->second;
}

HttpResult ConnectorStandin::PostCallback(int port, const std::string& portal,
                                          const std::string& source, const std::string& json_body) {
  return Post(port,
              "/meters/ami-control/callback?portal=" + Escape(portal) + "&source=" + Escape(source),
              json_body, {{"Content-Type", "application/json"}});
}

}  // namespace testsupport
