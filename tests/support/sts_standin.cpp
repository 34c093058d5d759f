/*
 * Answers the open requests in stsmq from a background thread, which looks up the behaviour set
 * for each row's meter and writes the result back to the row. Set may be called while the thread
 * runs, as mu_ guards the table of behaviours.
 */
#include "support/sts_standin.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace testsupport {

STSModuleStandin::STSModuleStandin(const db::ConnParams& params) {
  auto pool = db::Pool::Open(params);
  if (!pool) throw std::runtime_error("token module stand-in: " + pool.error().message());
  pool_ = std::move(*pool);
  thread_ = std::thread([this] { Run(); });
}

STSModuleStandin::~STSModuleStandin() {
  // Seen only between two passes, so the join below waits for the current pass to finish.
  stop_ = true;
  thread_.join();
}

void STSModuleStandin::Set(const std::string& serial, Behaviour b) {
  std::lock_guard lk(mu_);
  behaviour_[serial] = std::move(b);
}

void STSModuleStandin::Run() {
  while (!stop_) {
    auto rows =
        pool_->Query("SELECT uniq, edsn FROM stsmq WHERE status = 'CREATE' AND token1 IS NULL");
    if (rows) {
      for (const auto& row : *rows) {
        int64_t uniq = 0;
        std::string edsn;
        if (!row.Scan(uniq, edsn)) continue;
        Behaviour b;
        {
          std::lock_guard lk(mu_);
          auto it = behaviour_.find(edsn);
          // The row stays open, so a behaviour set later still answers it on a later pass.
          if (it == behaviour_.end()) continue;
          // Copied so that the lock is not held during the database update.
          b = it->second;
        }
        if (b.kind == Behaviour::kSilent) continue;
        // The module answers a request once; a refusal carries its reason in token2.
        (void)pool_->Exec(
            "UPDATE stsmq SET status = 'CREATED', token1 = ?, token2 = ?, complete_dt = NOW(), "
            "token_time = NOW() WHERE uniq = ? AND token1 IS NULL",
            {b.token1, b.token2.empty() ? db::Param(nullptr) : db::Param(b.token2), uniq});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
