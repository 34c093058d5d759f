// Slow and idle clients do not crowd others out, requests that arrived before
// an interrupt are all answered, and request framing the server does not
// decode is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/service.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A raw client socket to 127.0.0.1 (from another loopback address when
// given). rcvbuf > 0: a receive buffer this small, so that what the client
// does not read soon fills what the sockets hold.
class Raw {
 public:
  explicit Raw(int port, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (fd_ >= 0 && from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }

  // Reads what has arrived within wait_ms; false once the server has closed
  // the connection (end of stream or reset).
  bool Poll(int wait_ms = 0) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
      wait_ms = 0;
    }
    return true;
  }

  // Sends what the socket takes now of the bytes queued, the rest at the
  // next call. The bytes are shared, not copied: many connections may send
  // the same megabytes.
  void Queue(std::shared_ptr<const std::string> bytes) {
    queued_ = std::move(bytes);
    queued_off_ = 0;
  }
  void Flush() {
    while (fd_ >= 0 && queued_ && queued_off_ < queued_->size()) {
      const ssize_t n = ::send(fd_, queued_->data() + queued_off_, queued_->size() - queued_off_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;
      queued_off_ += static_cast<size_t>(n);
    }
  }

  // Whether the server has ended the connection (nothing of it is read).
  bool Ended() {
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  }

  // Reads until the server closes (or the bound passes); false on the bound.
  bool ReadToEnd(std::chrono::milliseconds bound = 20s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (!Poll(50)) return true;
    }
    return false;
  }

  // Reads until `count` whole answers with a Content-Length have arrived.
  bool ReadAnswers(size_t count, std::chrono::milliseconds bound = 20s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (Answers() < count) {
      if (std::chrono::steady_clock::now() >= until || !Poll(50)) return Answers() >= count;
    }
    return true;
  }

  // Whole answers received so far.
  size_t Answers() const {
    size_t count = 0, pos = 0;
    for (;;) {
      auto end = in_.find("\r\n\r\n", pos);
      if (end == std::string::npos) return count;
      auto len = in_.find("Content-Length: ", pos);
      size_t body = 0;
      if (len != std::string::npos && len < end) body = std::stoul(in_.substr(len + 16));
      if (end + 4 + body > in_.size()) return count;
      ++count;
      pos = end + 4 + body;
    }
  }

  // Answers with this status line.
  int Count(const std::string& status_line) const {
    int n = 0;
    for (auto pos = in_.find(status_line); pos != std::string::npos;
         pos = in_.find(status_line, pos + 1))
      ++n;
    return n;
  }

  const std::string& in() const { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
  std::shared_ptr<const std::string> queued_;
  size_t queued_off_ = 0;
};

const std::string kHealth = "GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n";

HttpResult Health(int port) { return Get(port, "/health-check"); }

// Whether a new client is served within a minute (tried every 100 ms): near
// the connection bound, once what may be closed has been.
bool NewClientServed(int port) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (Health(port).status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(SlowClients, TricklingAndIdleConnectionsDoNotShutOthersOut) {
  ServiceOptions o;
  o.env = {"VANTU_HEADER_TIMEOUT_MS=1500", "VANTU_IDLE_TIMEOUT_MS=1500"};
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();

  // A few hundred clients trickle a header that never ends, others connect
  // and send nothing, others stay idle after an answer.
  constexpr int kTrickling = 300, kSilent = 150, kIdle = 150;
  std::vector<std::unique_ptr<Raw>> trickling, silent, idle;
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(trickling.back()->Send("GET /health-check HTTP/1.1\r\n"));
  }
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<Raw>(svc.port()));
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(idle.back()->Send(kHealth));
    ASSERT_TRUE(idle.back()->ReadAnswers(1)) << i;
  }

  // Byte by byte, every 100 ms, until the server closes them; meanwhile a
  // normal client is answered every time.
  int normal_ok = 0, normal_tries = 0;
  auto until = std::chrono::steady_clock::now() + 30s;
  size_t open = trickling.size();
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    open = 0;
    for (auto& t : trickling) {
      if (t->ok() && t->Send("X") && t->Poll()) ++open;
    }
    ++normal_tries;
    if (Health(svc.port()).status == 200) ++normal_ok;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(open, 0u) << "trickling clients still open";
  EXPECT_EQ(normal_ok, normal_tries);
  // Closed to make room without an answer; those the table refused when
  // their address held its quarter already were told so.
  for (auto& t : trickling) {
    EXPECT_TRUE(t->in().empty() || t->in().starts_with("HTTP/1.1 429 Too Many Requests\r\n"))
        << t->in();
  }
  for (auto* set : {&silent, &idle}) {
    for (auto& c : *set) {
      EXPECT_TRUE(c->ReadToEnd()) << "an idle connection stays open";
    }
  }
  EXPECT_EQ(Health(svc.port()).status, 200);
}

TEST(SlowClients, BodyBelowTheMinimumPaceIsCutOthersPass) {
  ServiceOptions o;
  // At least 1000 bytes in every window of 2 s: the steady client below has
  // time to spare for a busy machine, the slow one brings a fifth of that.
  o.env = {"VANTU_BODY_WINDOW_MS=2000", "VANTU_BODY_MIN_RATE=500"};
  // Bodies of every size reach the route (its own limit is beside the point).
  o.extra_toml = "small_body_limit = 33554432\n";
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();
  const std::string head =
      "POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";

  // 10 bytes every 100 ms: cut, unanswered.
  Raw slow(svc.port());
  ASSERT_TRUE(slow.Send(head));
  bool cut = false;
  for (int i = 0; i < 300 && !cut; ++i) {
    cut = !slow.Send(std::string(10, 'a')) || !slow.Poll(100);
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(slow.in(), "");

  // 5,000 bytes every 400 ms, pauses included: answered.
  Raw steady(svc.port());
  ASSERT_TRUE(steady.Send(head));
  for (int sent = 0; sent < 100000; sent += 5000) {
    ASSERT_TRUE(steady.Send(std::string(5000, 'b'))) << sent;
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(steady.ReadAnswers(1)) << steady.in();
  EXPECT_EQ(steady.Count("HTTP/1.1 200 OK"), 1) << steady.in();

  // Every byte counts for the pace, chunk framing and trailer too: a chunked
  // body of a byte of data and a 1,000-byte extension every 400 ms, then a
  // trailer field of 1,000 bytes every 400 ms, is answered.
  Raw framed(svc.port());
  ASSERT_TRUE(
      framed.Send("POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (int i = 0; i < 15; ++i) {
    const std::string filler(990, 'v');
    ASSERT_TRUE(framed.Send(i < 5
                                ? "1;e=" + filler + "\r\nx\r\n"
                                : (i == 5 ? "0\r\n" : "") + std::string("X-F: ") + filler + "\r\n"))
        << i;
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(framed.Send("\r\n"));
  ASSERT_TRUE(framed.ReadAnswers(1)) << framed.in();
  EXPECT_EQ(framed.Count("HTTP/1.1 200 OK"), 1) << framed.in();

  // A large upload at loopback speed: answered.
  auto big = Post(svc.port(), "/health-check", std::string(16 << 20, 'c'));
  EXPECT_EQ(big.status, 200) << big.error;
}

TEST(SlowClients, NearTheConnectionBoundIdleConnectionsCloseFirst) {
  ServiceOptions o;
  o.env = {"VANTU_MAX_CONNECTIONS=100"};
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();
  // Kept-alive connections, oldest first, well past the bound.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 150; ++i) {
    idle.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(idle.back()->Send(kHealth));
    ASSERT_TRUE(idle.back()->ReadAnswers(1)) << i;
  }
  // A new client is answered, and so is the newest idle one; the oldest
  // have been closed.
  EXPECT_EQ(Health(svc.port()).status, 200);
  ASSERT_TRUE(idle.back()->Send(kHealth));
  EXPECT_TRUE(idle.back()->ReadAnswers(2)) << idle.back()->in();
  EXPECT_TRUE(idle.front()->ReadToEnd());
  EXPECT_EQ(idle.front()->Answers(), 1u);
  int open = 0;
  for (auto& c : idle) open += c->Poll() ? 1 : 0;
  EXPECT_LE(open, 100);
}

// A table full of connections that trickle their bodies from one client:
// the slowest of them give way to new clients, and a portal's upload under
// way is left to finish, though it is slower still.
TEST(SlowClients, NearTheConnectionBoundSlowBodiesOfTheLargestPartyClose) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_evict1");
  SeedUser(db, "e2e_evict1", "ev1_u", "pw", "ev1-token");
  ServiceOptions o;
  // The pace rule closes none of them while the test runs.
  o.env = {"VANTU_MAX_CONNECTIONS=100", "VANTU_BODY_WINDOW_MS=120000"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  // The portal's upload, from another address, 100 bytes of it sent.
  Raw upload(svc.port(), "127.0.0.2");
  ASSERT_TRUE(
      upload.Send("POST /auth-test HTTP/1.1\r\nHost: x\r\nAuthorization: token ev1_u:ev1-token\r\n"
                  "Content-Length: 60000\r\n\r\n" +
                  std::string(100, 'u')));
  // The rest of the table: half of each body sent.
  std::vector<std::unique_ptr<Raw>> trickling;
  for (int i = 0; i < 99; ++i) {
    trickling.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(trickling.back()->Send(
        "POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" +
        std::string(1000, 't')))
        << i;
  }
  // Once they have been in their body phase a while (a second), new
  // clients are served.
  ASSERT_TRUE(NewClientServed(svc.port()));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Health(svc.port()).status, 200) << i;
  int closed = 0;
  for (auto& t : trickling) closed += t->Poll() ? 0 : 1;
  EXPECT_GE(closed, 1);
  // Closed to make room without an answer; those the table refused when
  // their address held its quarter already were told so.
  for (auto& t : trickling) {
    EXPECT_TRUE(t->in().empty() || t->in().starts_with("HTTP/1.1 429 Too Many Requests\r\n"))
        << t->in();
  }
  ASSERT_TRUE(upload.Send(std::string(59900, 'u')));
  ASSERT_TRUE(upload.ReadAnswers(1)) << upload.in();
  EXPECT_EQ(upload.Count("HTTP/1.1 200 OK"), 1) << upload.in();
}

// The same with the crowd spread over many addresses, one trickling body
// each: callers without credentials count as one party, so a portal's two
// uploads under way outlast them.
TEST(SlowClients, NearTheConnectionBoundACrowdOfManyAddressesGoesBeforeAPortal) {
  auto& db = TestDb::Get();
  SeedPortal(db, "e2e_evict");
  SeedUser(db, "e2e_evict", "ev_u", "pw", "ev-token");
  ServiceOptions o;
  o.env = {"VANTU_MAX_CONNECTIONS=100", "VANTU_BODY_WINDOW_MS=120000"};
  Service svc;
  ASSERT_TRUE(svc.Start(db.params(), o)) << svc.Stderr();
  std::vector<std::unique_ptr<Raw>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(uploads.back()->Send(
        "POST /auth-test HTTP/1.1\r\nHost: x\r\nAuthorization: token ev_u:ev-token\r\n"
        "Content-Length: 60000\r\n\r\n" +
        std::string(100, 'u')));
  }
  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 98; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 1);
    crowd.push_back(std::make_unique<Raw>(svc.port(), from.c_str()));
    ASSERT_TRUE(crowd.back()->Send(
        "POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" +
        std::string(1000, 't')))
        << i;
  }
  ASSERT_TRUE(NewClientServed(svc.port()));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Health(svc.port()).status, 200) << i;
  for (auto& u : uploads) {
    ASSERT_TRUE(u->Send(std::string(59900, 'u')));
    ASSERT_TRUE(u->ReadAnswers(1)) << u->in();
    EXPECT_EQ(u->Count("HTTP/1.1 200 OK"), 1) << u->in();
  }
}

// Keeps `count` connections from one address open, each posting a body to
// "/health-check": `first` bytes of it at once, then `feed` bytes every 100
// ms. A connection the service closes is opened again at once.
class Filler {
 public:
  Filler(int port, std::string from, int count, size_t first, size_t feed)
      : port_(port), from_(std::move(from)), first_(first), feed_(feed) {
    for (int i = 0; i < count; ++i) conns_.push_back(Open());
    thread_ = std::thread([this] { Run(); });
  }
  ~Filler() {
    stop_ = true;
    thread_.join();
  }
  // Connections opened again after the service closed them, and of those
  // the ones refused at once as their address's own share (429).
  int reopened() const { return reopened_.load(); }
  int refused() const { return refused_.load(); }
  // What the first connection that ended otherwise than closed unanswered
  // or refused with a 429 received (empty: none did).
  std::string Odd() const {
    std::lock_guard lock(mu_);
    return odd_;
  }

 private:
  std::unique_ptr<Raw> Open() {
    auto c = std::make_unique<Raw>(port_, from_.c_str());
    c->Send("POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 16384\r\n\r\n" +
            std::string(first_, 'f'));
    return c;
  }
  void Run() {
    auto next_feed = std::chrono::steady_clock::now();
    while (!stop_) {
      const bool feed = feed_ > 0 && std::chrono::steady_clock::now() >= next_feed;
      if (feed) next_feed += 100ms;
      for (auto& c : conns_) {
        if (!c->ok() || !c->Poll()) {
          if (c->in().starts_with("HTTP/1.1 429 Too Many Requests\r\n")) {
            ++refused_;
          } else if (!c->in().empty()) {
            std::lock_guard lock(mu_);
            if (odd_.empty()) odd_ = c->in();
          }
          c = Open();
          ++reopened_;
        } else if (feed) {
          c->Send(std::string(feed_, 'f'));
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const int port_;
  const std::string from_;
  const size_t first_, feed_;
  std::vector<std::unique_ptr<Raw>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::string odd_;
  std::thread thread_;
};

// The connection table is shared among parties: one address holds a quarter
// of it at most near the bound, however its connections behave, so clients
// from other addresses are served, at once and every time. Several addresses
// without credentials together hold half of it at most, and a new client
// without credentials (the health checks' 127.0.0.1) is one of that crowd:
// while their connections are too young to close, it may be refused with
// the crowd's 429, and is never answered otherwise. A connection the table
// turns away is told so (429, its own share or the crowd's half), never
// answered otherwise; one closed to make room gets no answer.
TEST(SlowClients, NearTheConnectionBoundOneAddressHoldsItsShare) {
  struct Case {
    const char* name;
    std::vector<std::string> from;  // the fillers' addresses
    int per_address;
    size_t first, feed;
    // Whether a refusal is certain. One address whose bodies keep the pace
    // fills the table to seven eighths and has nothing of its own to close,
    // so its next connection is refused. Bodies below the pace are its own
    // to close once they have been slow a second, and addresses below their
    // quarter take their place by closing others': how many connections are
    // refused rather than closed then depends on how the machine schedules
    // the clients and the service.
    bool refusal_due;
    // Whether the health checks share the fillers' crowd at its half: the
    // fillers are several addresses without credentials, so what the table
    // guarantees the health checks is an answer, 200 or the crowd's 429,
    // not a place.
    bool crowd_at_half;
  };
  const Case cases[] = {
      // Bodies that keep the pace (40 bytes a second, the least being 16).
      {"one address, bodies at the pace", {"127.0.2.1"}, 120, 100, 4, true, false},
      // A byte of a body, then nothing; closed, they come again at once.
      {"four addresses reconnecting at once",
       {"127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4"},
       40,
       1,
       0,
       false,
       true},
  };
  for (const auto& c : cases) {
    ServiceOptions o;
    o.env = {"VANTU_MAX_CONNECTIONS=100", "VANTU_BODY_MIN_RATE=16"};
    Service svc;
    ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();
    std::vector<std::unique_ptr<Filler>> fillers;
    for (const auto& from : c.from) {
      fillers.push_back(std::make_unique<Filler>(svc.port(), from, c.per_address, c.first, c.feed));
    }
    auto sum = [&](int (Filler::*count)() const) {
      int n = 0;
      for (auto& f : fillers) n += ((*f).*count)();
      return n;
    };
    // The table is full: the fillers' surplus is turned away, and where a
    // refusal is due, it has come. The bound only keeps a broken service
    // from hanging the suite.
    const auto until = std::chrono::steady_clock::now() + 120s;
    auto done = [&] {
      return sum(&Filler::reopened) >= 20 && (!c.refusal_due || sum(&Filler::refused) > 0);
    };
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(sum(&Filler::reopened), 20) << c.name;
    if (c.refusal_due) {
      EXPECT_GT(sum(&Filler::refused), 0) << c.name;
    }
    std::string served_not;
    int served = 0, crowd_refused = 0;
    for (int i = 0; i < 20; ++i) {
      const auto h = Health(svc.port());
      if (h.status == 200) {
        ++served;
      } else if (c.crowd_at_half && h.status == 429 && h.Header("Retry-After") == "1" &&
                 h.body.find("this client holds its share of the connections") !=
                     std::string::npos) {
        ++crowd_refused;
      } else if (served_not.empty()) {
        served_not = std::to_string(h.status) + " " + h.error + " " + h.body;
      }
    }
    EXPECT_EQ(served + crowd_refused, 20)
        << c.name << ": " << served << " served, " << crowd_refused
        << " refused as the crowd's; else " << served_not;
    for (auto& f : fillers) EXPECT_EQ(f->Odd(), "") << c.name;
  }
}

// A client taking its answers slowly holds no more of the table than one
// sending its body slowly: near the bound, connections of parties beyond
// their share that are writing answers are closed to make room too. The
// clients here read nothing (within a write window longer than the test),
// come from more addresses than hold the table at a quarter each, and stop
// connecting once the table is full: once a connection of theirs is turned
// away at once, or some have been closed to make room for others.
TEST(SlowClients, NearTheConnectionBoundAnswersTakenSlowlyGiveWay) {
  ServiceOptions o;
  o.env = {"VANTU_MAX_CONNECTIONS=100", "VANTU_WRITE_WINDOW_MS=300000"};
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();
  // Requests whose answers (301s naming a long path) are more than the
  // sockets hold: an answer is being written as long as the client reads
  // nothing.
  std::string each;
  for (int i = 0; i < 64; ++i)
    each += "GET /x//" + std::string(60000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto requests = std::make_shared<const std::string>(std::move(each));
  std::vector<std::unique_ptr<Raw>> conns;
  int closed = 0;
  for (int k = 0; k < 400 && closed < 30; ++k) {
    const std::string from = "127.0.4." + std::to_string(k % 6 + 1);
    conns.push_back(std::make_unique<Raw>(svc.port(), from.c_str(), 4096));
    conns.back()->Queue(requests);
    for (int t = 0; t < 10; ++t) {
      for (auto& c : conns) c->Flush();
      std::this_thread::sleep_for(10ms);
    }
    if (conns.back()->Ended()) break;  // turned away at once
    closed = 0;
    for (auto& c : conns) closed += c->Ended() ? 1 : 0;
  }
  int served = 0;
  for (int i = 0; i < 20; ++i) served += Health(svc.port()).status == 200 ? 1 : 0;
  EXPECT_EQ(served, 20) << conns.size() << " connections opened, " << closed << " closed";
}

// An upload that keeps the pace every body must keep is never closed to
// make room: a burst of new connections that fills the table waits until
// they are slow with their header, and the upload finishes.
TEST(SlowClients, NearTheConnectionBoundAnUploadKeepingThePaceIsLeft) {
  ServiceOptions o;
  o.env = {"VANTU_MAX_CONNECTIONS=100", "VANTU_BODY_WINDOW_MS=120000"};
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params(), o)) << svc.Stderr();
  Raw upload(svc.port());
  ASSERT_TRUE(
      upload.Send("POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" +
                  std::string(50000, 'u')));
  // Over a second in its body phase, then the burst: nothing else is there
  // to close while it is new.
  std::this_thread::sleep_for(1500ms);
  std::vector<std::unique_ptr<Raw>> burst;
  for (int i = 0; i < 120; ++i) burst.push_back(std::make_unique<Raw>(svc.port()));
  // Once the service has taken them (the last is past the bound: closed).
  burst.back()->ReadToEnd(10s);
  ASSERT_TRUE(upload.Send(std::string(10000, 'u')));
  ASSERT_TRUE(upload.ReadAnswers(1, 60s)) << upload.in();
  EXPECT_EQ(upload.Count("HTTP/1.1 200 OK"), 1) << upload.in();
  EXPECT_TRUE(NewClientServed(svc.port()));
}

TEST(GracefulStop, RequestsArrivedBeforeTheInterruptAreAllAnswered) {
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params())) << svc.Stderr();
  const std::string auth = "GET /auth-test HTTP/1.1\r\nHost: x\r\nAuthorization: token system:" +
                           ServiceOptions().system_user_token + "\r\n\r\n";
  // 256 kept-alive connections, each answered once.
  constexpr int kConns = 256;
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Raw>(svc.port()));
    ASSERT_TRUE(conns.back()->Send(kHealth));
    ASSERT_TRUE(conns.back()->ReadAnswers(1)) << i;
  }
  // A request on each (answered on the work pool or at once; every fourth
  // connection pipelines a second one), and the interrupt right after.
  std::vector<int> expected(kConns);
  for (int i = 0; i < kConns; ++i) {
    std::string bytes = i % 2 ? auth : kHealth;
    if (i % 4 == 0) bytes += auth;
    expected[i] = 1 + 1 + (i % 4 == 0 ? 1 : 0);
    ASSERT_TRUE(conns[i]->Send(bytes));
  }
  svc.Interrupt();
  int answered = 0;
  std::string failed;
  for (int i = 0; i < kConns; ++i) {
    conns[i]->ReadToEnd();
    if (conns[i]->Count("HTTP/1.1 200 OK") == expected[i] &&
        conns[i]->Answers() == size_t(expected[i])) {
      ++answered;
    } else if (failed.empty()) {
      failed = std::to_string(i) + ": " + conns[i]->in();
    }
  }
  EXPECT_EQ(answered, kConns) << failed;
  EXPECT_EQ(svc.Wait(), 0) << svc.Stderr();
  EXPECT_NE(svc.Stderr().find("Server gracefully stopped"), std::string::npos) << svc.Stderr();
}

TEST(Framing, TransferEncodingOtherThanChunkedIsRefused) {
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params())) << svc.Stderr();
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  // After each request, a second one: answered only when the first was
  // framed as sent (no body read as a request of its own).
  const std::string next = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, version, fields, body;
    std::string answers;  // status codes in order
  };
  const Case cases[] = {
      {"chunked", "1.1", "Transfer-Encoding: chunked\r\n", chunked_body, "200 501"},
      {"Chunked, spaced", "1.1", "Transfer-Encoding:  Chunked \r\n", chunked_body, "200 501"},
      {"gzip, chunked", "1.1", "Transfer-Encoding: gzip, chunked\r\n", chunked_body, "400"},
      {"chunked, gzip", "1.1", "Transfer-Encoding: chunked, gzip\r\n", chunked_body, "400"},
      {"chunked, chunked", "1.1", "Transfer-Encoding: chunked, chunked\r\n", chunked_body, "400"},
      {"identity", "1.1", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello", "400"},
      {"empty", "1.1", "Transfer-Encoding: \r\n", "", "400"},
      {"two fields", "1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked_body, "400"},
      // HTTP/1.0 has no transfer codings: the body is read by its length, and
      // the connection ends with the answer, so a coded body sent without one
      // is never read as a request.
      {"HTTP/1.0 reads by length, then closes", "1.0",
       "Transfer-Encoding: gzip\r\nContent-Length: 5\r\nConnection: keep-alive\r\n", "hello",
       "200"},
      {"HTTP/1.0 without a length", "1.0", "Transfer-Encoding: gzip\r\nConnection: keep-alive\r\n",
       "hello", "200"},
      // A chunked body is decoded all the same, and the connection closes.
      {"HTTP/1.0 chunked", "1.0", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n",
       chunked_body, "200"},
  };
  for (const auto& c : cases) {
    std::string out =
        SendRaw(svc.port(), "POST /health-check HTTP/" + c.version + "\r\nHost: x\r\n" + c.fields +
                                "\r\n" + c.body + next);
    std::string statuses;
    for (auto pos = out.find("HTTP/1."); pos != std::string::npos;
         pos = out.find("HTTP/1.", pos + 1)) {
      statuses += (statuses.empty() ? "" : " ") + out.substr(pos + 9, 3);
    }
    EXPECT_EQ(statuses, c.answers) << c.name << "\n" << out;
    if (c.answers == "400" || c.version == "1.0") {
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
    }
  }
}

// What an HTTP/1.1 header must hold to be read: one Host (HTTP/1.0 may
// have none), no field folded onto a next line (a front proxy passing the
// fold on may frame the body otherwise), the header and chunk-size lines
// within their bounds, however their bytes arrive; a header refused names
// its cause in the 400's body. Each request is followed by another on the
// same connection, answered only when the first was read as sent.
TEST(Framing, HostFoldsAndChunkLines) {
  Service svc;
  ASSERT_TRUE(svc.Start(TestDb::Get().params())) << svc.Stderr();
  const std::string next = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string long_ext = "1;e=" + std::string(5000, 'v') + "\r\nx\r\n0\r\n\r\n";
  // Header fields of about a KiB each.
  auto kib_fields = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      out += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, 50 ms apart
    std::string answers;              // status codes in order
    std::string says = {};            // the refusal's whole body, if given
  };
  const Case cases[] = {
      {"one Host", {"GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n"}, "200 501"},
      {"no Host",
       {"GET /health-check HTTP/1.1\r\n\r\n"},
       "400",
       "400 Bad Request: HTTP/1.1 request without Host header"},
      {"two Host fields",
       {"GET /health-check HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
       "400",
       "400 Bad Request: more than one Host header"},
      {"a Host no host has",
       {"GET /health-check HTTP/1.1\r\nHost: a/b c\r\n\r\n"},
       "400",
       "400 Bad Request: Host header is not a host name or address"},
      {"HTTP/1.0 without Host",
       {"GET /health-check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
       "200 501"},
      {"a folded field",
       {"GET /health-check HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n"},
       "400",
       "400 Bad Request: header field folded onto a next line"},
      {"a folded Transfer-Encoding",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n"
        "Content-Length: 3\r\n\r\n0\r\n\r\n"},
       "400"},
      {"a coding other than chunked",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
        "0\r\n\r\n"},
       "400",
       "400 Bad Request: Transfer-Encoding other than chunked"},
      {"a folded Content-Length",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\t3\r\n\r\nabc"},
       "400"},
      {"white space before the first field",
       {"GET /health-check HTTP/1.1\r\n Host: x\r\n\r\n"},
       "400"},
      {"a chunk line past 4 KiB in one piece",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + long_ext},
       "400"},
      {"a chunk line past 4 KiB in pieces",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
            long_ext.substr(0, 3000),
        long_ext.substr(3000)},
       "400"},
      // The bounds and the look for folds hold for the header as a whole,
      // however its bytes arrive (the parser takes whole fields as they
      // come): a fold in a piece before the header's end, a header past the
      // limit (64 KiB) in two pieces; a chunk line of exactly 4 KiB whose
      // '\r' comes before its '\n'; a trailer arriving in small pieces.
      {"a folded Transfer-Encoding before the header's end",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\nX",
        "-More: y\r\n\r\n0\r\n\r\n"},
       "400"},
      {"a header past the limit in two pieces",
       {"GET /health-check HTTP/1.1\r\nHost: x\r\n" + kib_fields(0, 15),
        kib_fields(15, 75) + "\r\n"},
       "431"},
      {"a chunk line of 4 KiB, its line end in two pieces",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
            std::string(4092, 'v') + "\r",
        "\nx\r\n0\r\n\r\n"},
       "200 501"},
      {"a trailer in pieces",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X",
        "-T: y\r\n\r\n"},
       "200 501"},
      // A trailer's fields are dropped: its Connection does not end the
      // connection (nor does its Host make two).
      {"a trailer naming Host and Connection",
       {"POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0\r\nHost: y\r\nConnection: close\r\n\r\n"},
       "200 501"},
      {"framing beyond its allowance, whole in one piece",
       {[] {
         std::string body =
             "POST /health-check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 18; ++i) body += "1;e=" + std::string(4000, 'v') + "\r\nx\r\n";
         return body + "0\r\n\r\n";
       }()},
       "400"},
  };
  for (const auto& c : cases) {
    Raw raw(svc.port());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      raw.Send(c.pieces[i] + (i + 1 == c.pieces.size() ? next : ""));
    }
    ASSERT_TRUE(raw.ReadToEnd()) << c.name;
    const std::string& out = raw.in();
    std::string statuses;
    for (auto pos = out.find("HTTP/1."); pos != std::string::npos;
         pos = out.find("HTTP/1.", pos + 1)) {
      // A status line, not a refusal's body that names the version.
      const std::string code = out.substr(pos + 9, 3);
      if (code.size() < 3 || code.find_first_not_of("0123456789") != std::string::npos) continue;
      statuses += (statuses.empty() ? "" : " ") + code;
    }
    EXPECT_EQ(statuses, c.answers) << c.name << "\n" << out;
    if (!c.says.empty()) {
      EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.says)) << c.name << "\n" << out;
    }
  }
}

}  // namespace
