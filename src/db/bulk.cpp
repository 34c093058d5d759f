// One prepared statement run over many rows in a single execution: the
// client sends the parameters as arrays, one per column, and the server runs
// the statement once per row.
#include <errmsg.h>
#include <mysql.h>

#include <limits>
#include <string>
#include <utility>

#include "db/conn.h"

namespace db {

// The column types are fixed here and cols_ never grows afterwards, so the pointers that Next
// hands out stay valid.
BulkRows::BulkRows(std::vector<Type> types) {
  cols_.reserve(types.size());
  for (Type t : types) cols_.push_back(Column{.type = t});
}

// Values arrive row by row, left to right, and next_ names the column that is due. With two
// columns, the third value given is column 0 of the second row.
BulkRows::Column* BulkRows::Next(Type t) {
  if (cols_.empty()) {
    bad_ = true;
    return nullptr;
  }
  Column& c = cols_[next_];
  // A wrong type is only noted here, so that calls can be chained; RunBulk refuses the whole batch
  // later.
  if (c.type != t) bad_ = true;
  // A row counts once its last column is filled, so between rows next_ is 0.
  if (++next_ == cols_.size()) {
    next_ = 0;
    ++rows_;
  }
  return &c;
}

BulkRows& BulkRows::Int(int64_t v) {
  if (Column* c = Next(Type::kInt)) {
    c->ints.push_back(v);
    c->indicators.push_back(STMT_INDICATOR_NONE);
  }
  return *this;
}

BulkRows& BulkRows::Double(double v) {
  if (Column* c = Next(Type::kDouble)) {
    c->doubles.push_back(v);
    c->indicators.push_back(STMT_INDICATOR_NONE);
  }
  return *this;
}

BulkRows& BulkRows::Text(std::string_view v) {
  if (Column* c = Next(Type::kText)) {
    // Offsets are kept instead of pointers, because the shared text may move as it grows. "ab"
    // then "cde" gives starts 0 and 2, sizes 2 and 3.
    c->starts.push_back(c->text.size());
    c->sizes.push_back(v.size());
    c->text.append(v);
    c->indicators.push_back(STMT_INDICATOR_NONE);
  }
  return *this;
}

BulkRows& BulkRows::Time(TimePoint v) {
  if (Column* c = Next(Type::kTime)) {
    c->times.push_back(v);
    c->indicators.push_back(STMT_INDICATOR_NONE);
  }
  return *this;
}

BulkRows& BulkRows::Null() {
  if (cols_.empty()) {
    bad_ = true;
    return *this;
  }
  // A placeholder of the column's type keeps its arrays in step with the rows.
  switch (cols_[next_].type) {
    case Type::kInt:
      Int(0);
      break;
    case Type::kDouble:
      Double(0);
      break;
    case Type::kText:
      Text({});
      break;
    case Type::kTime:
      Time(core::kZeroTime);
      break;
  }
  // The call above has already moved next_ on, so the column just filled is the one before it.
  // With three columns and next_ back at 0, that is column 2.
  Column& c = cols_[next_ == 0 ? cols_.size() - 1 : next_ - 1];
  c.indicators.back() = STMT_INDICATOR_NULL;
  return *this;
}

// The column types stay, so the same object can be filled again; a noted type error is forgotten
// too.
void BulkRows::Clear() {
  for (Column& c : cols_) {
    c.ints.clear();
    c.doubles.clear();
    c.times.clear();
    c.text.clear();
    c.starts.clear();
    c.sizes.clear();
    c.indicators.clear();
  }
  rows_ = 0;
  next_ = 0;
  bad_ = false;
}

Status Conn::RunBulk(std::string_view sql, const BulkRows& rows, const date::time_zone* zone,
                     ExecResult* ex, Rows* out) {
  *ex = ExecResult{};
  // A next_ other than 0 means that the last row is incomplete, which would leave the column
  // arrays with different lengths.
  if (rows.bad_ || rows.next_ != 0) return Fail("sql: bulk rows with a value of the wrong type");
  used_ = true;
  bool retry = false;
  auto prepared = Prepare(sql, &retry);
  if (!prepared) return Fail(prepared.error());
  MYSQL_STMT* st = (*prepared)->st;
  const size_t ncols = rows.cols_.size();
  if (mysql_stmt_param_count(st) != ncols) {
    return Fail("sql: expected " + std::to_string(mysql_stmt_param_count(st)) + " arguments, got " +
                std::to_string(ncols));
  }
  const size_t n = rows.size();
  // An empty batch succeeds without executing: an array size of 0 would mean one ordinary
  // execution, not zero rows.
  if (n == 0) return {};

  // Texts and times go as arrays of pointers to each row's value.
  std::vector<MYSQL_BIND> binds(ncols);
  // These arrays are declared outside the loop because the binds point into them until the
  // statement has executed.
  std::vector<std::vector<char*>> texts(ncols);
  std::vector<std::vector<MYSQL_TIME>> times(ncols);
  std::vector<std::vector<MYSQL_TIME*>> time_ptrs(ncols);
  for (size_t k = 0; k < ncols; ++k) {
    const BulkRows::Column& c = rows.cols_[k];
    MYSQL_BIND& b = binds[k];
    // One indicator byte per row tells the server whether to take the value or a NULL.
    b.u.indicator = const_cast<char*>(c.indicators.data());
    switch (c.type) {
      case BulkRows::Type::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(c.ints.data());
        break;
      case BulkRows::Type::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(c.doubles.data());
        break;
      case BulkRows::Type::kText: {
        auto& p = texts[k];
        p.resize(n);
        char* base = const_cast<char*>(c.text.data());
        // No text is added any more, so offsets can now become addresses.
        for (size_t r = 0; r < n; ++r) p[r] = base + c.starts[r];
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = p.data();
        b.length = const_cast<unsigned long*>(c.sizes.data());
        break;
      }
      case BulkRows::Type::kTime: {
        auto& t = times[k];
        auto& p = time_ptrs[k];
        // Sized before the loop, so that the addresses taken of its elements stay good.
        t.resize(n);
        p.resize(n);
        for (size_t r = 0; r < n; ++r) {
          t[r] = ToMysqlTime(c.times[r], zone);
          p[r] = &t[r];
        }
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = p.data();
        break;
      }
    }
  }

  unsigned int size = static_cast<unsigned int>(n);
  mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size);
  Status result;
  // The array size must be set before this bind, which then reads every buffer as an array of n
  // values.
  if (mysql_stmt_bind_param(st, binds.data()) != 0 || mysql_stmt_execute(st) != 0) {
    result = StmtFail(st);
  } else if (mysql_stmt_field_count(st) > 0) {
    // A statement with a result (RETURNING): one result set of every row's.
    result = Fetch(**prepared, zone, out, std::numeric_limits<size_t>::max());
  } else {
    ex->rows_affected = mysql_stmt_affected_rows(st);
    ex->last_insert_id = mysql_stmt_insert_id(st);
  }
  // The cached statement runs row by row again for its next user.
  unsigned int one = 0;
  // This runs after a failure as well, since the statement stays in the cache either way.
  mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &one);
  if (!result) return result;
  return DropMoreResults(st, std::move(result));
}

}  // namespace db
