// The SMS gateways' answers on any bytes: the first byte picks the gateway,
// the second the HTTP status of the answers, the rest is the answer body (a
// gateway that asks twice gets the part before "\n--\n" first). Every
// gateway reads the answer to a success or a failure with a text, never a
// crash; a failure leaves no empty text. The SMSFinder socket mode reads its
// answer from a loopback listener of this target (a free port) that sends the
// body back on each connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "config/config.h"
#include "core/context.h"
#include "outbound_stub.h"
#include "quiet_context.h"
#include "sms/gateway.h"
#include "sms/smsfinder.h"

namespace {

constexpr std::string_view kWords[] = {"test",       "twilio",        "teleios",   "ucantel",
                                       "aloglobal",  "smsfinderHttp", "synermaxx", "clickatell",
                                       "elmar-rest", "smsfinder"};
int g_socket_port = 0;

// The answer the socket listener sends next.
std::mutex g_mu;
std::string g_socket_answer;

// Listens on a free loopback port (g_socket_port); the returned socket is
// served by Serve.
int Bind() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) std::abort();
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
  g_socket_port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection at a time: reads the request, sends the answer, closes.
void Serve(int fd) {
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    (void)!recv(c, buf, sizeof buf, 0);
    std::string answer;
    {
      std::lock_guard lock(g_mu);
      answer = g_socket_answer;
    }
    (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }
}
constexpr int kStatuses[] = {200, 201, 202, 400, 401, 404, 500, 503};

const core::Context& Ctx() { return QuietContext(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view word = kWords[data[0] % std::size(kWords)];
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<outbound::Response> answers;
  const size_t cut = body.find("\n--\n");
  for (std::string_view part :
       {body.substr(0, cut), cut == body.npos ? body : body.substr(cut + 4)}) {
    outbound::Response r;
    r.status = status;
    r.status_text = std::to_string(status) + " Status";
    r.body = std::string(part);
    answers.push_back(std::move(r));
  }
  fuzzstub::SetResponses(std::move(answers));

  config::SMSConfig cfg;
  cfg.SendMethod = std::string(word);
  cfg.User = "user";
  cfg.Passwd = "secret";
  cfg.APIID = "api";
  cfg.From = "Vantu";
  cfg.URL = "https://gw.test/send";
  cfg.ClickatellURL = "https://gw.test/messages/http/send";
  cfg.TwilioLookupURL = "https://lookup.test/v1/PhoneNumbers/";
  if (word == "smsfinder") {
    static std::once_flag started;
    std::call_once(started, [] {
      sms::smsfinder::SetSocketLimitsForTest(
          {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
      std::thread(Serve, Bind()).detach();
    });
    {
      std::lock_guard lock(g_mu);
      g_socket_answer = std::string(body.substr(0, 512));
    }
    cfg.URL = "127.0.0.1";
    cfg.Port = std::to_string(g_socket_port);
    cfg.User.clear();
    cfg.Passwd.clear();
  }
  auto gw = sms::NewGateway(word, cfg);
  if (!gw) std::abort();
  database::SMS m;
  m.Portal = "p";
  m.ToNum = "+15551234567";
  m.Reply = "Your balance is $1.00";
  auto st = gw->Send(Ctx(), m);
  if (!st && st.error().message().empty()) std::abort();
  return 0;
}
