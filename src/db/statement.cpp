// Statements on one connection: prepare (with the per-connection statement
// cache), bind, execute, fetch into rows; the server's errors as ours.
#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/conn.h"

namespace db {

using core::Error;
using core::ErrorKind;
using core::Fail;

namespace {

// Prepared statements kept per connection at most; past it the cache starts over.
constexpr size_t kMaxCachedStatements = 512;

// Receive buffer of a text column read row by row (unstored): longer values
// are fetched on their own.
constexpr unsigned long kTextBuffer = 4096;

ErrorKind KindOf(unsigned no) {
  switch (no) {
    case 1062:  // ER_DUP_ENTRY
    case 1586:  // ER_DUP_ENTRY_WITH_KEY_NAME
    case 1022:  // ER_DUP_KEY
      return ErrorKind::kConflict;
    case 1040:  // too many connections
    case 1047:  // a cluster node not ready for use (WSREP)
    // An error during a commit or rollback (a cluster node cut off from the
    // others): where no commit was asked for, nothing of the transaction is
    // stored. A failed COMMIT, or a statement of its own whose commit fails
    // (FailedAtCommit), may have been stored: the caller makes it an unknown
    // outcome.
    case 1180:
    case 1181:
    case 1053:  // server shutdown
    case 1226:  // the user's connection limit
    case 1927:  // connection killed
    case 4031:  // idle timeout
    case 2002:
    case 2003:
    case 2005:
    case 2006:
    case 2013:
    case 2055:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kInternal;
  }
}

}  // namespace

bool IsClientErrno(unsigned no) { return (no >= 2000 && no <= 2999) || (no >= 5000 && no <= 5999); }

bool BreaksConnection(unsigned no) {
  return IsClientErrno(no) || no == 1053 /* server shutdown */ ||
         no == 1927 /* connection killed */ || no == 4031 /* idle timeout */;
}

Error MakeError(unsigned no, const char* state, const char* msg) {
  char head[64];
  std::snprintf(head, sizeof head, "Error %u (%s): ", no, (state && *state) ? state : "HY000");
  return Error(KindOf(no), std::string(head) + (msg ? msg : ""));
}

namespace {

// One column's receive buffer.
struct ColBuf {
  enum class Kind { kInt, kDouble, kFloat, kBytes, kTime, kTimeOfDay } kind = Kind::kBytes;
  bool is_unsigned = false;
  unsigned decimals = 0;
  int64_t i = 0;
  double d = 0;
  float f = 0;
  MYSQL_TIME t{};
  std::string bytes;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

ColBuf::Kind KindForField(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColBuf::Kind::kInt;
    case MYSQL_TYPE_DOUBLE:
      return ColBuf::Kind::kDouble;
    case MYSQL_TYPE_FLOAT:
      return ColBuf::Kind::kFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      return ColBuf::Kind::kTime;
    case MYSQL_TYPE_TIME:
      return ColBuf::Kind::kTimeOfDay;
    default:  // decimals, texts, blobs, JSON, enums, sets, bits, geometry
      return ColBuf::Kind::kBytes;
  }
}

}  // namespace

struct ResultBinds {
  ResultBinds(const MYSQL_FIELD* fields, unsigned nf) : cols(nf), binds(nf), declared(nf) {
    auto list = std::make_shared<std::vector<std::string>>();
    list->reserve(nf);
    std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    for (unsigned k = 0; k < nf; ++k) {
      const MYSQL_FIELD& f = fields[k];
      list->emplace_back(f.name, f.name_length);
      declared[k] = Declared{f.type, f.flags & UNSIGNED_FLAG, f.decimals, f.length};
      ColBuf& c = cols[k];
      MYSQL_BIND& b = binds[k];
      c.kind = KindForField(f.type);
      c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      c.decimals = f.decimals;
      b.is_null = &c.is_null;
      b.error = &c.error;
      b.length = &c.length;
      switch (c.kind) {
        case ColBuf::Kind::kInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.i;
          b.is_unsigned = c.is_unsigned;
          break;
        case ColBuf::Kind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.d;
          break;
        case ColBuf::Kind::kFloat:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &c.f;
          break;
        case ColBuf::Kind::kTime:
        case ColBuf::Kind::kTimeOfDay:
          b.buffer_type = f.type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
          b.buffer = &c.t;
          break;
        case ColBuf::Kind::kBytes:
          b.buffer_type = MYSQL_TYPE_BLOB;  // its buffer: SizeTexts
          break;
      }
    }
    names = std::move(list);
  }

  // Whether the result still has the columns these binds were made for.
  bool Fits(const MYSQL_FIELD* fields, unsigned nf) const {
    if (nf != cols.size()) return false;
    for (unsigned k = 0; k < nf; ++k) {
      const MYSQL_FIELD& f = fields[k];
      const Declared& d = declared[k];
      if (f.type != d.type || (f.flags & UNSIGNED_FLAG) != d.unsigned_flag ||
          f.decimals != d.decimals || f.length != d.length ||
          (*names)[k] != std::string_view(f.name, f.name_length)) {
        return false;
      }
    }
    return true;
  }

  // Sizes the text columns' buffers for this execution: stored, each holds
  // the column's longest value; unstored, its declared size up to kTextBuffer.
  void SizeTexts(const MYSQL_FIELD* fields, bool store) {
    for (size_t k = 0; k < cols.size(); ++k) {
      ColBuf& c = cols[k];
      if (c.kind != ColBuf::Kind::kBytes) continue;
      const MYSQL_FIELD& f = fields[k];
      const unsigned long want = store ? std::max<unsigned long>(f.max_length, 1)
                                       : std::clamp<unsigned long>(f.length, 1, kTextBuffer);
      if (c.bytes.size() < want) c.bytes.resize(want);
      if (binds[k].buffer != c.bytes.data() || binds[k].buffer_length != c.bytes.size()) {
        binds[k].buffer = c.bytes.data();
        binds[k].buffer_length = c.bytes.size();
        bound = false;
      }
    }
  }

  void TrimTexts() {
    for (ColBuf& c : cols) {
      if (c.bytes.capacity() > kTextBuffer) std::string().swap(c.bytes);
    }
  }

  // The binds are given to the statement again only when a buffer changed:
  // the client keeps them from one execution to the next.
  bool bound = false;

  struct Declared {
    enum_field_types type;
    unsigned unsigned_flag;
    unsigned decimals;
    unsigned long length;
  };
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<ColBuf> cols;
  std::vector<MYSQL_BIND> binds;
  std::vector<Declared> declared;
};

namespace {

TimePoint FromMysqlTime(const MYSQL_TIME& t, const date::time_zone* zone) {
  if (t.year == 0 && t.month == 0 && t.day == 0) return core::kZeroTime;
  core::CivilTime c;
  c.year = static_cast<int>(t.year);
  c.month = static_cast<int>(t.month);
  c.day = static_cast<int>(t.day);
  c.hour = static_cast<int>(t.hour);
  c.minute = static_cast<int>(t.minute);
  c.second = static_cast<int>(t.second);
  c.nanos = static_cast<int64_t>(t.second_part) * 1000;
  return core::FromCivil(c, zone);
}

}  // namespace

MYSQL_TIME ToMysqlTime(TimePoint tp, const date::time_zone* zone) {
  MYSQL_TIME t{};
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  if (core::IsZeroTime(tp)) return t;
  core::CivilTime c = core::ToCivil(tp, zone);
  t.year = static_cast<unsigned>(c.year);
  t.month = static_cast<unsigned>(c.month);
  t.day = static_cast<unsigned>(c.day);
  t.hour = static_cast<unsigned>(c.hour);
  t.minute = static_cast<unsigned>(c.minute);
  t.second = static_cast<unsigned>(c.second);
  t.second_part = static_cast<unsigned long>(c.nanos / 1000);
  return t;
}

namespace {

// A TIME value as the Go driver gives it: "[-]HH:MM:SS[.ffffff]".
std::string TimeOfDayText(const MYSQL_TIME& t, unsigned decimals) {
  char b[64];
  unsigned long hours = static_cast<unsigned long>(t.day) * 24 + t.hour;
  int n =
      std::snprintf(b, sizeof b, "%s%02lu:%02u:%02u", t.neg ? "-" : "", hours, t.minute, t.second);
  std::string out(b, static_cast<size_t>(n));
  if (decimals > 0 && decimals <= 6) {
    std::snprintf(b, sizeof b, "%06lu", static_cast<unsigned long>(t.second_part));
    out += '.';
    out.append(b, decimals);
  }
  return out;
}

}  // namespace

Result<int64_t> Conn::ServerMaxConnections() {
  static constexpr std::string_view kSql = "SELECT @@max_connections";
  if (mysql_real_query(mysql_, kSql.data(), kSql.size()) != 0) return ConnFail();
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) return ConnFail();
  int64_t value = 0;
  bool ok = false;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) {
    const char* end = row[0] + std::strlen(row[0]);
    ok = std::from_chars(row[0], end, value).ec == std::errc() && value > 0;
  }
  mysql_free_result(res);
  if (!ok) return Fail("unreadable max_connections");
  return value;
}

Result<bool> Conn::AskInTransaction() {
  static constexpr std::string_view kSql = "SELECT @@in_transaction";
  used_ = true;
  if (mysql_real_query(mysql_, kSql.data(), kSql.size()) != 0) return ConnFail();
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) return ConnFail();
  bool open = false;
  bool read = false;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) {
    open = std::strcmp(row[0], "1") == 0;
    read = true;
  }
  mysql_free_result(res);
  if (!read) return Fail("unreadable in_transaction");
  return open;
}

Result<bool> Conn::ServerReplicates() {
  static constexpr std::string_view kSql = "SELECT @@wsrep_on";
  if (mysql_real_query(mysql_, kSql.data(), kSql.size()) != 0) {
    constexpr unsigned kUnknownVariable = 1193;
    if (mysql_errno(mysql_) == kUnknownVariable) return false;
    return ConnFail();
  }
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) return ConnFail();
  bool on = false;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) on = std::strcmp(row[0], "1") == 0;
  mysql_free_result(res);
  return on;
}

Prepared::Prepared() = default;
Prepared::~Prepared() = default;

Conn::~Conn() {
  ClearStatements();
  mysql_close(mysql_);
}

void Conn::ClearStatements() {
  recent_.fill(Recent{});
  for (auto& [text, p] : stmts_) mysql_stmt_close(p.st);
  stmts_.clear();
}

Result<Prepared*> Conn::Prepare(std::string_view sql, bool* retry) {
  for (const Recent& r : recent_) {
    if (r.text == sql.data() && r.key->size() == sql.size() &&
        std::memcmp(r.key->data(), sql.data(), sql.size()) == 0) {
      return r.prepared;
    }
  }
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    recent_[recent_next_++ % recent_.size()] = Recent{sql.data(), &it->first, &it->second};
    return &it->second;
  }
  if (stmts_.size() >= kMaxCachedStatements) ClearStatements();
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (!st) return ConnFail();
  my_bool update_max = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  int rc = mysql_stmt_prepare(st, sql.data(), sql.size());
  if (rc != 0 && mysql_stmt_errno(st) == 1461 /* max_prepared_stmt_count reached */ &&
      !stmts_.empty()) {
    // The server's statement limit is shared by all its clients: give ours back and try again.
    ClearStatements();
    rc = mysql_stmt_prepare(st, sql.data(), sql.size());
  }
  if (rc != 0) {
    auto err = StmtFail(st);
    // Preparing runs nothing, so a lost connection may be retried elsewhere.
    if (IsClientErrno(mysql_stmt_errno(st))) *retry = true;
    mysql_stmt_close(st);
    return err;
  }
  auto [it, added] = stmts_.try_emplace(std::string(sql));
  Prepared& p = it->second;
  p.st = st;
  recent_[recent_next_++ % recent_.size()] = Recent{sql.data(), &it->first, &p};
  return &p;
}

Status Conn::PrepareOnly(std::string_view sql, bool* retry) {
  const bool was_used = used_;
  used_ = true;
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (!st) return ConnFail();
  Status result;
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    result = StmtFail(st);
    *retry = was_used && IsClientErrno(mysql_stmt_errno(st));
  }
  mysql_stmt_close(st);
  return result;
}

Result<Prepared*> Conn::Execute(std::string_view sql, const Params& params,
                                const date::time_zone* zone, bool* retry) {
  const bool was_used = used_;
  used_ = true;
  sent_ = false;
  answer_lost_ = false;
  bool prep_retry = false;
  auto prepared = Prepare(sql, &prep_retry);
  if (!prepared) {
    *retry = prep_retry && was_used;
    return Fail(prepared.error());
  }
  MYSQL_STMT* st = (*prepared)->st;

  const unsigned long want = mysql_stmt_param_count(st);
  if (want != params.size()) {
    return Fail("sql: expected " + std::to_string(want) + " arguments, got " +
                std::to_string(params.size()));
  }
  if (want > 0) {
    if (param_binds_.size() < params.size()) {
      param_binds_.resize(params.size());
      param_lengths_.resize(params.size());
      param_times_.resize(params.size());
    }
    MYSQL_BIND* binds = param_binds_.data();
    unsigned long* lengths = param_lengths_.data();
    MYSQL_TIME* times = param_times_.data();
    std::memset(binds, 0, params.size() * sizeof(MYSQL_BIND));
    for (size_t k = 0; k < params.size(); ++k) {
      MYSQL_BIND& b = binds[k];
      const Param::Value& v = params[k].value();
      if (std::holds_alternative<std::nullptr_t>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* iv = std::get_if<int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(iv);
      } else if (auto* uv = std::get_if<uint64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(uv);
        b.is_unsigned = 1;
      } else if (auto* dv = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(dv);
      } else if (auto* sv = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(sv->data());
        b.buffer_length = lengths[k] = sv->size();
        b.length = &lengths[k];
      } else if (auto* tv = std::get_if<TimePoint>(&v)) {
        times[k] = ToMysqlTime(*tv, zone);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[k];
      } else if (auto* decv = std::get_if<Decimal>(&v)) {
        // As text: the server parses it exactly and rejects a bad one.
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(decv->text.data());
        b.buffer_length = lengths[k] = decv->text.size();
        b.length = &lengths[k];
      }
    }
    if (mysql_stmt_bind_param(st, binds) != 0) return StmtFail(st);
  }
  // From here a lost connection may have lost the answer of a statement
  // that ran.
  sent_ = true;
  if (mysql_stmt_execute(st) != 0) {
    // "Gone" means the request could not be sent: nothing ran.
    if (mysql_stmt_errno(st) == CR_SERVER_GONE_ERROR) sent_ = false;
    *retry = was_used && !sent_;
    return StmtFail(st);
  }
  return *prepared;
}

namespace {

// Ends a statement's run: what fails on the connection after it (a rollback,
// a question to the server) is no loss of its answer.
struct Ran {
  bool& sent;
  ~Ran() { sent = false; }
};

}  // namespace

// Further result sets (procedures) are read and dropped so the connection
// stays in step; the first failure is the statement's.
Status Conn::DropMoreResults(MYSQL_STMT* st, Status result) {
  while (!broken_ && mysql_stmt_more_results(st)) {
    int rc = mysql_stmt_next_result(st);
    if (rc > 0) {
      auto err = StmtFail(st);
      if (result) result = err;
      break;
    }
    if (rc < 0) break;
    if (mysql_stmt_field_count(st) > 0) {
      mysql_stmt_store_result(st);
      mysql_stmt_free_result(st);
    }
  }
  return result;
}

Status Conn::Run(std::string_view sql, const Params& params, const date::time_zone* zone,
                 Rows* rows, size_t limit, ExecResult* ex, bool* retry) {
  Ran ran{sent_};
  auto executed = Execute(sql, params, zone, retry);
  if (!executed) return Fail(executed.error());
  MYSQL_STMT* st = (*executed)->st;
  Status result;
  if (mysql_stmt_field_count(st) > 0) {
    result = Fetch(**executed, zone, rows, limit);
  } else if (ex) {
    ex->rows_affected = mysql_stmt_affected_rows(st);
    ex->last_insert_id = mysql_stmt_insert_id(st);
  }
  return DropMoreResults(st, std::move(result));
}

Status Conn::RunEach(std::string_view sql, const Params& params, const date::time_zone* zone,
                     bool store, const std::function<Status(Row&&)>& sink, bool* retry) {
  Ran ran{sent_};
  auto executed = Execute(sql, params, zone, retry);
  if (!executed) return Fail(executed.error());
  MYSQL_STMT* st = (*executed)->st;
  Status result;
  if (mysql_stmt_field_count(st) > 0) {
    result = FetchEach(**executed, zone, store, sink, std::numeric_limits<size_t>::max());
  }
  return DropMoreResults(st, std::move(result));
}

Status Conn::Fetch(Prepared& p, const date::time_zone* zone, Rows* rows, size_t limit) {
  MYSQL_STMT* st = p.st;
  if (rows == nullptr) {
    // Nothing is kept: the rows are dropped with the result.
    if (mysql_stmt_store_result(st) != 0) return StmtFail(st);
    mysql_stmt_free_result(st);
    return {};
  }
  return FetchEach(p, zone, true, {}, limit, rows);
}

Status Conn::FetchEach(Prepared& p, const date::time_zone* zone, bool store,
                       const std::function<Status(Row&&)>& sink, size_t limit, Rows* rows) {
  // Stored, the whole result comes over first and the text columns' longest
  // values are known; unstored, each row is read from the server as it is
  // taken, into buffers of the column's declared size (at most kTextBuffer;
  // a longer value is read whole on its own).
  MYSQL_STMT* st = p.st;
  if (store && mysql_stmt_store_result(st) != 0) return StmtFail(st);
  const unsigned nf = mysql_stmt_field_count(st);
  const MYSQL_FIELD* fields = mariadb_stmt_fetch_fields(st);
  if (!fields) {
    mysql_stmt_free_result(st);
    return StmtFail(st);
  }
  // The receive side is built once per statement and again only when the
  // result's shape changes (the server re-prepares a statement whose tables
  // changed, and a "SELECT *" then brings other columns).
  if (!p.result || !p.result->Fits(fields, nf)) {
    p.result = std::make_unique<ResultBinds>(fields, nf);
  }
  ResultBinds& result = *p.result;
  std::vector<ColBuf>& cols = result.cols;
  const std::shared_ptr<const std::vector<std::string>>& names = result.names;
  result.SizeTexts(fields, store);
  // Frees the receive buffers that a long value grew, so that a cached
  // statement keeps no more than a small buffer per column.
  struct Trim {
    ResultBinds& result;
    ~Trim() { result.TrimTexts(); }
  } trim{result};

  // Kept in rows, the texts of every row go into one buffer of the result
  // set and the cells of every row into one list; until the buffer is
  // complete (it may move while it grows) a text cell holds its offset in u
  // and its length in i. Handed to the sink, each row has a buffer of its own.
  auto bytes = std::make_shared<std::string>();
  std::shared_ptr<std::vector<Cell>> all;
  size_t kept = 0;        // rows whose cells are in all
  std::vector<Cell> one;  // the row for the sink
  auto add_text = [&](std::string_view t, Cell& out) {
    out.type = Cell::Type::kText;
    out.u = bytes->size();
    out.i = static_cast<int64_t>(t.size());
    bytes->append(t);
  };
  auto place_texts = [&](Cell* first, size_t n) {
    const char* base = bytes->data();
    for (Cell* c = first; c != first + n; ++c) {
      if (c->type != Cell::Type::kText) continue;
      c->text = std::string_view(base + c->u, static_cast<size_t>(c->i));
      c->u = 0;
      c->i = 0;
    }
  };
  Status status;
  if (!result.bound && mysql_stmt_bind_result(st, result.binds.data()) != 0) {
    status = StmtFail(st);
  } else {
    result.bound = true;
    const size_t room = rows != nullptr ? limit - std::min(limit, rows->size()) : limit;
    if (rows != nullptr) {
      all = std::make_shared<std::vector<Cell>>();
      // Room for what is known to come: a stored result's rows (as many as
      // are taken).
      if (store) {
        all->reserve(std::min<size_t>(room, static_cast<size_t>(mysql_stmt_num_rows(st))) * nf);
      }
    }
    for (size_t taken = 0; taken < room; ++taken) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        status = StmtFail(st);
        break;
      }
      // The row's texts go into the buffer at once, without growing it step by step.
      size_t row_text = 0;
      for (const ColBuf& c : cols) {
        if (c.kind == ColBuf::Kind::kBytes && !c.is_null) row_text += c.length;
      }
      bytes->reserve(bytes->size() + row_text);
      Cell* cells = nullptr;
      if (rows != nullptr) {
        all->resize(all->size() + nf);
        cells = all->data() + all->size() - nf;
      } else {
        one.assign(nf, Cell{});
        cells = one.data();
      }
      for (unsigned k = 0; k < nf && status; ++k) {
        ColBuf& c = cols[k];
        Cell& out = cells[k];
        if (c.is_null) continue;  // kNull
        switch (c.kind) {
          case ColBuf::Kind::kInt:
            if (c.is_unsigned) {
              out.type = Cell::Type::kUint;
              out.u = static_cast<uint64_t>(c.i);
              out.i = c.i;
            } else {
              out.type = Cell::Type::kInt;
              out.i = c.i;
            }
            break;
          case ColBuf::Kind::kDouble:
            out.type = Cell::Type::kDouble;
            out.d = c.d;
            break;
          case ColBuf::Kind::kFloat: {
            // A 32-bit float is read as its shortest decimal digits (3.3, not
            // 3.2999999523), as the Go client converts it.
            char b[32];
            auto r = std::to_chars(b, b + sizeof b, c.f);
            out.type = Cell::Type::kDouble;
            std::from_chars(b, r.ptr, out.d);
            break;
          }
          case ColBuf::Kind::kTime:
            out.type = Cell::Type::kTime;
            out.time = FromMysqlTime(c.t, zone);
            break;
          case ColBuf::Kind::kTimeOfDay:
            add_text(TimeOfDayText(c.t, c.decimals), out);
            break;
          case ColBuf::Kind::kBytes:
            if (c.length > c.bytes.size()) {
              // Longer than the buffer (should not happen with max lengths known): fetch it whole.
              std::string whole(c.length, '\0');
              MYSQL_BIND bind_one;
              std::memset(&bind_one, 0, sizeof bind_one);
              unsigned long len = 0;
              bind_one.buffer_type = MYSQL_TYPE_BLOB;
              bind_one.buffer = whole.data();
              bind_one.buffer_length = c.length;
              bind_one.length = &len;
              if (mysql_stmt_fetch_column(st, &bind_one, k, 0) != 0) status = StmtFail(st);
              add_text(whole, out);
            } else {
              add_text(std::string_view(c.bytes.data(), c.length), out);
            }
            break;
        }
      }
      if (!status) break;
      if (rows != nullptr) {
        ++kept;
        continue;
      }
      place_texts(one.data(), one.size());
      status = sink(Row(names, std::move(one), std::move(bytes)));
      if (!status) break;
      bytes = std::make_shared<std::string>();
    }
  }
  if (status && rows != nullptr && kept > 0) {
    all->resize(kept * nf);  // a row cut short by a failure is not kept
    place_texts(all->data(), all->size());
    std::shared_ptr<const std::vector<Cell>> shared = std::move(all);
    std::shared_ptr<const std::string> text = std::move(bytes);
    rows->reserve(rows->size() + kept);
    for (size_t r = 0; r < kept; ++r) rows->emplace_back(names, shared, r * nf, nf, text);
  }
  mysql_stmt_free_result(st);
  return status;
}

namespace {

// The server's error number and SQLSTATE in a message, as MakeError writes
// them: "Error <n> (<SQLSTATE>): ", the first such head in the chain (the
// context added on the way up comes before it; the server's text, which may
// quote a caller's value, after it).
struct ServerError {
  unsigned no = 0;
  std::string_view state;
};

std::optional<ServerError> ServerErrorIn(const std::string& m) {
  for (size_t at = m.find("Error "); at != std::string::npos; at = m.find("Error ", at + 1)) {
    size_t i = at + 6;
    unsigned no = 0;
    while (i < m.size() && m[i] >= '0' && m[i] <= '9')
      no = no * 10 + static_cast<unsigned>(m[i++] - '0');
    if (i == at + 6 || m.compare(i, 2, " (") != 0 || i + 9 > m.size() || m[i + 7] != ')') continue;
    return ServerError{no, std::string_view(m).substr(i + 2, 5)};
  }
  return std::nullopt;
}

// Whether the server's error in err is one of these numbers.
bool HasNumber(const core::Error& err, std::initializer_list<unsigned> numbers) {
  const auto server = ServerErrorIn(err.message());
  return server && std::ranges::find(numbers, server->no) != numbers.end();
}

// Whether err is the error of a transaction the server ended silently: this
// layer's own error, which quotes no server error. A server's refusal that
// quotes the same words (a caller's value in a duplicate key) is not one.
bool EndedSilently(const core::Error& err) {
  const std::string& m = err.message();
  return err.Is(ErrorKind::kInternal) && m.find(kEndedText) != std::string::npos &&
         !ServerErrorIn(m);
}

}  // namespace

bool IsDuplicateKey(const core::Error& err) {
  return err.Is(ErrorKind::kConflict) && HasNumber(err, {1062, 1586, 1022});
}

bool IsOutOfRangeValue(const core::Error& err) { return HasNumber(err, {1264, 1690}); }

bool LosesTransaction(const core::Error& err) {
  // A commit whose outcome is unknown lost nothing for certain: it may be stored.
  if (err.Is(ErrorKind::kUnknownOutcome)) return false;
  if (err.Is(ErrorKind::kUnavailable)) return true;  // the connection is gone
  return EndedSilently(err) ||
         HasNumber(err, {
                            1213,  // deadlock: rolled back
                            1205,  // lock wait timeout
                            1180,  // got an error during COMMIT
                            1181,  // got an error during ROLLBACK
                            1614,  // XA branch rolled back after a deadlock
                            1412,  // table definition changed: retry the transaction
                        });
}

bool FailedAtCommit(const core::Error& err) { return HasNumber(err, {1180}); }

bool WorthRetrying(const core::Error& err) {
  // A commit that may have been stored is never run again, whatever its cause said.
  if (err.Is(ErrorKind::kUnknownOutcome)) return false;
  return EndedSilently(err) || HasNumber(err, {1213, 1205, 1614});
}

bool RunsAgain(const Database& h, const core::Error& err) {
  const auto* tx = dynamic_cast<const Tx*>(&h);
  const core::Error* lost = tx ? tx->Lost() : nullptr;
  return WorthRetrying(lost ? *lost : err);
}

bool IsDeadlock(const core::Error& err) {
  if (err.Is(ErrorKind::kUnknownOutcome)) return false;
  return HasNumber(err, {1213, 1614});
}

bool IsDatabaseCause(const core::Error& err) {
  if (err.Is(ErrorKind::kUnavailable) || err.Is(ErrorKind::kUnknownOutcome)) return true;
  if (LosesTransaction(err)) return true;
  // The server's own refusal.
  const auto server = ServerErrorIn(err.message());
  if (!server) return false;
  // Data truncated and an incorrect value carry no data-exception state.
  if (server->no == 1265 || server->no == 1366) return false;
  // A SIGNAL (a trigger's or a procedure's, another component's too) is
  // the statement's own refusal, not the database's state.
  if (server->no == 1644 || server->state == "45000") return false;
  // A JSON text the server could not read (broken, cut short, not UTF-8:
  // errors 4035 to 4040) is the statement's value, not the server's state.
  if (server->no >= 4035 && server->no <= 4040) return false;
  // A data exception, a broken constraint, or rows a value cannot stand for
  // (a subquery that gives several: a cardinality violation) are the rows'.
  return !server->state.starts_with("21") && !server->state.starts_with("22") &&
         !server->state.starts_with("23");
}

bool IsPrivilegeRefusal(const core::Error& err) {
  const auto server = ServerErrorIn(err.message());
  if (!server) return false;
  switch (server->no) {
    case 1044:  // access to the database
    case 1045:  // the login: user, password or host
    case 1142:  // a privilege on a table
    case 1143:  // a privilege on a column
      return true;
    default:
      return false;
  }
}

bool IsLoginRefusal(const core::Error& err) { return HasNumber(err, {1045}); }

bool IsDatabaseRefusal(const core::Error& err) { return HasNumber(err, {1044}); }

bool IsTableRefusal(const core::Error& err) { return HasNumber(err, {1142, 1143}); }

bool IsUnknownDatabase(const core::Error& err) { return HasNumber(err, {1049}); }

bool IsMissingTable(const core::Error& err) { return HasNumber(err, {1146}); }

}  // namespace db
