// A stand-in for the outside STS token module: it polls the stsmq table for
// new requests ("CREATE", token1 NULL) and answers each as the meter's
// behaviour says: with tokens, with a refusal, or not at all.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "db/db.h"

namespace testsupport {

class STSModuleStandin {
 public:
  struct Behaviour {
    enum Kind { kTokens, kRefuse, kSilent } kind = kTokens;
    std::string token1;  // kTokens: the tokens; kRefuse: "Error: <digits>"
    std::string token2;  // kTokens: second token (may be empty); kRefuse: the reason
  };

  // Starts polling on a thread of its own with a pool of its own.
  explicit STSModuleStandin(const db::ConnParams& params);
  ~STSModuleStandin();
  STSModuleStandin(const STSModuleStandin&) = delete;
  STSModuleStandin& operator=(const STSModuleStandin&) = delete;

  // How requests for the meter are answered (unknown meters: silent).
  void Set(const std::string& serial, Behaviour b);

 private:
  void Run();

  std::unique_ptr<db::Pool> pool_;
  std::mutex mu_;
  std::map<std::string, Behaviour> behaviour_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
