/*
 * Keeps failed hand-backs in one process-wide map and retries them. HandBackOne tries a row at
 * once and files it through KeepHandBack on failure; HandBackKept takes every batch of a pool,
 * queue and key out of the map, runs HandBack on each, and puts back what was not taken. The mutex
 * guards only the map, so no database call runs under it.
 */
#include "database/kept_hand_backs.h"

#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace database {
namespace {

// Rows stay with the claim they were picked under, because HandBack needs both; one key can hold
// batches of several claims.
struct Kept {
  std::string claim_by;
  std::vector<Picked> rows;
};

class Keeper {
 public:
  void Keep(const db::Pool* pool, Queue queue, std::string_view key, Kept k) {
    std::lock_guard lock(mu_);
    kept_[{pool, queue, std::string(key)}].push_back(std::move(k));
  }
  // Moves the batches out and drops the entry, so two passes running at once cannot retry the same
  // batch.
  std::vector<Kept> Take(const db::Pool* pool, Queue queue, std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(std::tuple{pool, queue, std::string(key)});
    if (it == kept_.end()) return {};
    std::vector<Kept> out = std::move(it->second);
    kept_.erase(it);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::tuple<const db::Pool*, Queue, std::string>, std::vector<Kept>> kept_;
};

Keeper& TheKeeper() {
  static Keeper keeper;
  return keeper;
}

}  // namespace

void KeepHandBack(const db::Pool& pool, Queue queue, std::string_view key, std::string claim_by,
                  std::vector<Picked> rows) {
  if (rows.empty()) return;
  TheKeeper().Keep(&pool, queue, key, Kept{std::move(claim_by), std::move(rows)});
}

// With batches A, B and C where B fails, A is handed back, B and C are kept again, and the error
// is returned without A's count.
core::Result<int64_t> HandBackKept(db::Pool& pool, Queue queue, std::string_view key) {
  std::vector<Kept> kept = TheKeeper().Take(&pool, queue, key);
  int64_t back = 0;
  std::optional<core::Error> failed;
  for (Kept& k : kept) {
    // The database still away: the rest is not tried in this pass.
    if (!failed) {
      auto r = HandBack(pool, queue, k.claim_by, k.rows);
      if (r) {
        back += *r;
        continue;
      }
      failed = r.error();
    }
    TheKeeper().Keep(&pool, queue, key, std::move(k));
  }
  if (failed) return core::Fail(*failed);
  return back;
}

std::string HandBackOne(db::Pool& pool, Queue queue, std::string_view key,
                        std::string_view claim_by, const Picked& row) {
  auto back = HandBack(pool, queue, claim_by, {&row, 1});
  if (!back) {
    KeepHandBack(pool, queue, key, std::string(claim_by), {row});
    return "kept to be handed back once the database answers: " + back.error().message();
  }
  if (*back == 1) return "handed back to the queue";
  return row.unsent ? "not handed back: its claim was taken over"
                    : "not handed back: its claim was taken over, or its going-out mark was stored";
}

}  // namespace database
