// Thin layer over MariaDB Connector/C: a bounded pool of connections,
// transactions that pin one connection, prepared statements with bound
// parameters only (outside input never becomes SQL text), and typed scanning
// of rows with exact NULL rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace date {
class time_zone;
}

namespace db {

using core::Result;
using core::Status;
using core::TimePoint;

// A decimal value passed as text ("12.34") and bound as a string, so the
// server parses it exactly.
struct Decimal {
  std::string text;
};

// One bound parameter.
class Param {
 public:
  using Value = std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, TimePoint, Decimal>;
  Param(std::nullptr_t) : v_(nullptr) {}
  Param(const char* s) : v_(std::string(s)) {}
  Param(std::string s) : v_(std::move(s)) {}
  Param(std::string_view s) : v_(std::string(s)) {}
  Param(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Param(int i) : v_(int64_t{i}) {}
  Param(long i) : v_(int64_t{i}) {}
  Param(long long i) : v_(int64_t{i}) {}
  Param(unsigned u) : v_(uint64_t{u}) {}
  Param(unsigned long u) : v_(uint64_t{u}) {}
  Param(unsigned long long u) : v_(uint64_t{u}) {}
  Param(double d) : v_(d) {}
  Param(float f) : v_(double{f}) {}
  Param(TimePoint t) : v_(t) {}  // kZeroTime is written as '0000-00-00 00:00:00'
  Param(Decimal d) : v_(std::move(d)) {}
  template <class T>
  Param(const std::optional<T>& o) : Param(nullptr) {
    if (o) *this = Param(*o);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Params = std::vector<Param>;

// One column value of a fetched row.
struct Cell {
  // kInt: signed integers and YEAR; kUint: UNSIGNED integers (i holds the
  // same bits); kDouble: DOUBLE and FLOAT (a FLOAT as its shortest digits).
  enum class Type { kNull, kInt, kUint, kDouble, kText, kTime };
  Type type = Type::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;  // kText: texts, blobs, JSON, decimals (exact digits), TIME ("-838:59:59.5"), BIT bytes
  TimePoint time{};  // kTime (DATE, DATETIME, TIMESTAMP): kZeroTime for a zero date
};

// Wrapper for Scan targets that read NULL as the zero value (empty text, 0,
// zero time) instead of failing.
template <class T>
struct NullZero {
  T* target;
};
template <class T>
NullZero<T> OrZero(T& target) {
  return NullZero<T>{&target};
}

class Row {
 public:
  Row() = default;
  Row(std::vector<std::string> names, std::vector<Cell> cells)
      : names_(std::make_shared<std::vector<std::string>>(std::move(names))), cells_(std::move(cells)) {}
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  const Cell& cell(size_t i) const { return cells_.at(i); }
  bool IsNull(size_t i) const { return cells_.at(i).type == Cell::Type::kNull; }
  const std::string& name(size_t i) const { return names_->at(i); }

  // Scans columns 0..n-1 into the targets in order. Supported targets:
  // std::string, int64_t, int32_t, int16_t, int8_t, uint64_t, uint32_t, bool, double, float,
  // TimePoint, std::optional<any of these> (NULL -> nullopt), NullZero<any of these>.
  // A NULL into a plain target fails with the client's conversion text, e.g.
  //   sql: Scan error on column index 6, name "theme": converting NULL to string is unsupported
  // A text that does not parse as the target number fails likewise
  //   sql: Scan error on column index 2, name "x": converting driver.Value type []uint8 ("ab") to a int64: invalid syntax
  // (NULL into bool: "sql/driver: couldn't convert <nil> (<nil>) into type bool"; NULL into a
  // time: "unsupported Scan, storing driver.Value type <nil> into type *time.Time").
  // The number of targets must equal the number of columns.
  template <class... T>
  Status Scan(T&&... targets) const {
    if (sizeof...(T) != size()) return ScanCountError(sizeof...(T));
    size_t i = 0;
    Status st;
    ((st ? (st = ScanOne(i++, targets)) : st), ...);
    return st;
  }

  // Typed single-column scans (the building blocks of Scan).
  Status ScanOne(size_t i, std::string& out) const;
  Status ScanOne(size_t i, int64_t& out) const;
  Status ScanOne(size_t i, int32_t& out) const;
  Status ScanOne(size_t i, int16_t& out) const;
  Status ScanOne(size_t i, int8_t& out) const;
  Status ScanOne(size_t i, uint64_t& out) const;
  Status ScanOne(size_t i, uint32_t& out) const;
  Status ScanOne(size_t i, bool& out) const;
  Status ScanOne(size_t i, double& out) const;
  Status ScanOne(size_t i, float& out) const;
  Status ScanOne(size_t i, TimePoint& out) const;
  template <class T>
  Status ScanOne(size_t i, std::optional<T>& out) const {
    if (IsNull(i)) {
      out.reset();
      return {};
    }
    T v{};
    auto st = ScanOne(i, v);
    if (!st) return st;
    out = std::move(v);
    return {};
  }
  template <class T>
  Status ScanOne(size_t i, NullZero<T> out) const {
    if (IsNull(i)) {
      if constexpr (std::is_same_v<T, TimePoint>) {
        *out.target = core::kZeroTime;
      } else {
        *out.target = T{};
      }
      return {};
    }
    return ScanOne(i, *out.target);
  }

 private:
  // "sql: expected %d destination arguments in Scan, not %d"
  Status ScanCountError(size_t targets) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

using Rows = std::vector<Row>;

struct ExecResult {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

// Connection settings; the parts are handed to the client separately.
struct ConnParams {
  std::string host;         // TCP host, or the socket path when port < 1
  int port = 0;             // < 1: connect by the local socket at host
  std::string user;
  std::string password;     // never logged
  std::string database;
  std::string time_zone;    // zone of DATETIME values ("" = UTC)
  int pool_size = 32;       // open connections at most
  int connect_timeout_s = 10;
  int rw_timeout_s = 0;     // 0: none
  int acquire_timeout_s = 30;  // longest wait for a free connection of the pool
};

class Pool;
class Tx;
class Conn;

// The handle every table function takes first: the pool or an open transaction.
class Database {
 public:
  virtual ~Database() = default;
  [[nodiscard]] virtual Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) = 0;
  [[nodiscard]] virtual Result<Rows> Query(std::string_view sql, const Params& params = {}) = 0;
  // The first row; core::NoRows() ("sql: no rows in result set") when nothing matched.
  [[nodiscard]] virtual Result<Row> QueryRow(std::string_view sql, const Params& params = {}) = 0;
  // The pool behind this handle (itself for a pool).
  virtual Pool& pool() = 0;
  // True for an open transaction.
  virtual bool InTx() const = 0;
};

class Pool : public Database {
 public:
  // Makes the pool; connects lazily.
  static Result<std::unique_ptr<Pool>> Open(ConnParams params);
  ~Pool() override;

  Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  Result<Row> QueryRow(std::string_view sql, const Params& params = {}) override;
  Pool& pool() override { return *this; }
  bool InTx() const override { return false; }

  // Connects once and pings.
  [[nodiscard]] Status Ping();
  // Starts a transaction on a connection of its own.
  [[nodiscard]] Result<std::unique_ptr<Tx>> Begin();

  const ConnParams& params() const { return params_; }
  const date::time_zone* zone() const { return zone_; }

  // Internal: connection leases.
  Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> conn);

 private:
  explicit Pool(ConnParams params);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ConnParams params_;
  const date::time_zone* zone_ = nullptr;
};

// A transaction: rolls back in its destructor unless committed.
class Tx : public Database {
 public:
  Tx(Pool& pool, std::unique_ptr<Conn> conn);
  ~Tx() override;
  Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  Result<Rows> Query(std::string_view sql, const Params& params = {}) override;
  Result<Row> QueryRow(std::string_view sql, const Params& params = {}) override;
  Pool& pool() override { return pool_; }
  bool InTx() const override { return true; }

  [[nodiscard]] Status Commit();
  [[nodiscard]] Status Rollback();

 private:
  Pool& pool_;
  std::unique_ptr<Conn> conn_;
  bool done_ = false;
};

// True when the error is a duplicate-key violation.
bool IsDuplicateKey(const core::Error& err);

}  // namespace db
