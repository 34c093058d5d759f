// Fetched rows: column values as the client gives them, and typed scanning
// with exact NULL rules and the error texts of Go's database/sql.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace db {

using core::Result;
using core::Status;
using core::TimePoint;

// One column value of a fetched row.
struct Cell {
  // kInt: signed integers and YEAR; kUint: UNSIGNED integers (i holds the
  // same bits); kDouble: DOUBLE and FLOAT (a FLOAT as its shortest digits).
  enum class Type { kNull, kInt, kUint, kDouble, kText, kTime };
  Type type = Type::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // kText: texts, blobs, JSON, decimals (exact digits), TIME ("-838:59:59.5"), BIT bytes; the
  // bytes belong to the row (its result set's one buffer), not to the cell.
  std::string_view text;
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
      : Row(std::make_shared<std::vector<std::string>>(std::move(names)), std::move(cells)) {}
  // bytes: the buffer that the cells' texts point into (kept as long as the row).
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells,
      std::shared_ptr<const std::string> bytes = {})
      : names_(std::move(names)),
        all_(std::make_shared<const std::vector<Cell>>(std::move(cells))),
        first_(all_->data()),
        size_(all_->size()),
        bytes_(std::move(bytes)) {}
  // The row whose cells are all[from, from + n): the rows of one result share
  // one list of cells.
  Row(std::shared_ptr<const std::vector<std::string>> names,
      std::shared_ptr<const std::vector<Cell>> all, size_t from, size_t n,
      std::shared_ptr<const std::string> bytes)
      : names_(std::move(names)), all_(std::move(all)), bytes_(std::move(bytes)) {
    if (from + n > all_->size()) throw std::out_of_range("db::Row");
    first_ = all_->data() + from;
    size_ = n;
  }

  size_t size() const { return size_; }
  const Cell& cell(size_t i) const {
    if (i >= size_) throw std::out_of_range("db::Row::cell");
    return first_[i];
  }
  bool IsNull(size_t i) const { return cell(i).type == Cell::Type::kNull; }
  const std::string& name(size_t i) const { return names_->at(first_name_ + i); }

  // Columns from..from+n-1 as a row of their own (a joined row read in parts,
  // each part scanned as its own table's row would be).
  // It shares the names, cells and texts of this row.
  Row Slice(size_t from, size_t n) const {
    if (from + n > size_) throw std::out_of_range("db::Row::Slice");
    Row part;
    part.names_ = names_;
    part.first_name_ = first_name_ + from;
    part.all_ = all_;
    part.first_ = first_ + from;
    part.size_ = n;
    part.bytes_ = bytes_;
    return part;
  }

  // Scans columns 0..n-1 into the targets in order. Supported targets:
  // std::string, int64_t, int32_t, int16_t, int8_t, uint64_t, uint32_t, bool, double, float,
  // TimePoint, std::optional<any of these> (NULL -> nullopt), NullZero<any of these>.
  // A NULL into a plain target fails with the client's conversion text, e.g.
  //   sql: Scan error on column index 6, name "theme": converting NULL to string is unsupported
  // A text that does not parse as the target number fails likewise
  //   sql: Scan error on column index 2, name "x": converting driver.Value type []uint8 ("ab") to a
  //   int64: invalid syntax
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
  size_t first_name_ = 0;  // names_[first_name_] names first_[0] (a slice of a wider row)
  std::shared_ptr<const std::vector<Cell>> all_;  // holds the cells
  const Cell* first_ = nullptr;                   // this row's first cell in all_
  size_t size_ = 0;
  std::shared_ptr<const std::string> bytes_;
};

using Rows = std::vector<Row>;

}  // namespace db
