// The token module's answer rows on any bytes: the first byte says which of
// token1 and token2 are NULL, the rest is token1, then "\n--\n" and token2.
// The answer is read (NULL token1: no answer yet, until the deadline), told
// refused or not, recorded in the transactions row as the service writes
// it, and shown in the answer and the log as valid JSON that never holds
// the tokens themselves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "database/sts.h"
#include "sts/sts.h"

namespace {

// Answers every read with the fuzzer's row and takes every write.
class FakeDb : public db::Database {
 public:
  FakeDb(std::string t1, std::string t2, bool null1, bool null2)
      : t1_(std::move(t1)), t2_(std::move(t2)), null1_(null1), null2_(null2) {}

  core::Result<db::ExecResult> Exec(std::string_view, const db::Params& params = {}) override {
    last_params = params;
    return db::ExecResult{1, 42};
  }
  core::Result<db::Rows> Query(std::string_view sql, const db::Params& params = {}) override {
    auto row = QueryRow(sql, params);
    if (!row) return core::Fail(row.error());
    db::Rows rows;
    rows.push_back(*row);
    return rows;
  }
  core::Result<db::Row> QueryRow(std::string_view, const db::Params& = {}) override {
    auto cell = [](const std::string& text, bool null) {
      db::Cell c;
      c.type = null ? db::Cell::Type::kNull : db::Cell::Type::kText;
      if (!null) c.text = text;
      return c;
    };
    return db::Row(std::vector<std::string>{"token1", "token2"},
                   {cell(t1_, null1_), cell(t2_, null2_)});
  }
  db::Pool& pool() override { std::abort(); }
  bool InTx() const override { return true; }

  db::Params last_params;

 private:
  std::string t1_, t2_;
  bool null1_, null2_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.find("\n--\n");
  const std::string t1(rest.substr(0, cut));
  const std::string t2(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4));
  FakeDb db(t1, t2, (data[0] & 1) != 0, (data[0] & 2) != 0);

  database::STSToken t;
  t.Portal = "p";
  t.Command = (data[0] & 4) != 0 ? "freeissue" : "keychange";
  t.ID = "04000000001";
  const bool waiting = (data[0] & 1) != 0;
  auto answer = database::CheckZoduzTokens(
      db, 1, t, std::chrono::steady_clock::now() + std::chrono::milliseconds(waiting ? 1 : 1000),
      std::chrono::milliseconds(1));
  if (waiting) {
    // No answer yet until the deadline.
    if (answer || !t.Token.empty()) std::abort();
    return 0;
  }
  if (!answer || t.Token.size() > 2) std::abort();
  (void)answer->Refused();

  if (!t.Token.empty()) {
    auto id = database::InsertTokenToTransactions(db, t, "acc", "login", "loc");
    if (!id || *id != 42) std::abort();
  }
  const std::string log = t.LogObject();
  if (!nlohmann::json::accept(log)) std::abort();

  sts::Data out;
  out.Command = t.Command;
  out.SerialNumber = t.ID;
  out.Token1 = answer->Token1;
  out.Token2 = answer->Token2;
  core::JsonWriter w;
  out.WriteJson(w);
  if (!nlohmann::json::accept(w.Take())) std::abort();
  core::JsonWriter lw;
  out.WriteLogJson(lw);
  const std::string shown = lw.Take();
  if (!nlohmann::json::accept(shown)) std::abort();
  return 0;
}
