/*
 * Runs SQL on a pool of client connections and turns results into typed values with the rules and
 * error texts of Go's database/sql. A call on Pool leases a Conn, which takes the prepared
 * statement from its own cache or prepares it, binds the parameters, executes, and copies the
 * result into Rows of Cells; the Row scan methods convert those later. A Tx holds one Conn from
 * Begin until Commit or Rollback and then gives it back. Pool state is guarded by one mutex, while
 * a Conn has no lock and belongs to one holder at a time. A connection that fails in a way that
 * ends it is marked broken, and the pool closes it on its return.
 */
#include "db/db.h"

#include <errmsg.h>
#include <errno.h>
#include <mysql.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/quote.h"

namespace db {

using core::Error;
using core::ErrorKind;
using core::Fail;

namespace {

// Session set-up run by the client right after every connect: strict mode so
// that truncation and bad values are errors; zero dates stay allowed.
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";

// Prepared statements kept per connection at most; past it the cache starts over.
constexpr size_t kMaxCachedStatements = 512;

// The answer of a Tx to any call made after Commit or Rollback, whether or not that call had
// succeeded.
constexpr const char* kTxDoneText = "sql: transaction has already been committed or rolled back";

// Two ranges belong to the client library. Server errors such as 1062 or 4031 fall outside both.
bool IsClientErrno(unsigned no) { return (no >= 2000 && no <= 2999) || (no >= 5000 && no <= 5999); }

// Errors after which the connection cannot be used again.
bool BreaksConnection(unsigned no) {
  // Every client error counts, even one that leaves the socket open, because the state of the
  // protocol is then in doubt. The three server numbers announce that the server is closing this
  // connection.
  return IsClientErrno(no) || no == 1053 /* server shutdown */ ||
         no == 1927 /* connection killed */ || no == 4031 /* idle timeout */;
}

// The kind tells callers how to react and is decided apart from BreaksConnection. Client error
// 2014, for example, breaks the connection but is reported as kInternal, since it is not listed
// here.
ErrorKind KindOf(unsigned no) {
  switch (no) {
    case 1062:  // ER_DUP_ENTRY
    case 1586:  // ER_DUP_ENTRY_WITH_KEY_NAME
    case 1022:  // ER_DUP_KEY
      return ErrorKind::kConflict;
    case 1040:  // too many connections
    case 1053:  // server shutdown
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

// IsDuplicateKey searches for this exact head, such as "Error 1062 (23000): ", so a change of the
// format must be made there too. A missing state becomes HY000 and a null message becomes empty
// text.
Error MakeError(unsigned no, const char* state, const char* msg) {
  char head[64];
  std::snprintf(head, sizeof head, "Error %u (%s): ", no, (state && *state) ? state : "HY000");
  return Error(KindOf(no), std::string(head) + (msg ? msg : ""));
}

// Scan errors quote texts as Go's strconv.Quote does.
using core::Quote;

// Go's strconv.FormatFloat(v, 'g', -1, bits): shortest digits, exponent form
// below 1e-4 and from 1e6 ("1e+06", "1.5e-05").
std::string FormatFloatG(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form without a precision gives the fewest digits that read back as the same value.
  // The code below only has to place the point: 1234.5 arrives as "1.2345e+03".
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Infinity and NaN have returned already, so the text has an exponent and epos is a real
  // position.
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars takes a minus sign but no plus, so "+03" has to lose its sign first.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The sign has already been written, so a negative zero comes out as "-0".
  if (digits == "0") return out + "0";
  const int nd = static_cast<int>(digits.size());
  // 1500000 has exponent 6 and becomes "1.5e+06", while 100000 has exponent 5 and is written out
  // in full.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 6 is written "06" and 21 stays "21".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // For 1234.5 the digits are "12345" and dp is 4, giving "1234" and then ".5". For 0.00015 the
  // digits are "15" and dp is -3, giving "0.", three zeros and "15".
  const int dp = exp + 1;  // digits before the point
  if (dp > 0) {
    // Places beyond the known digits are filled with zeros: 100000 has the single digit "1" and dp
    // 6.
    for (int k = 0; k < dp; ++k) out += k < nd ? digits[static_cast<size_t>(k)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int k = dp; k < 0; ++k) out += '0';
    out.append(digits, static_cast<size_t>(std::max(dp, 0)));
  }
  return out;
}

// The name of the Go type a column value would have, for error texts.
const char* GoTypeName(const Cell& c) {
  switch (c.type) {
    case Cell::Type::kNull:
      return "<nil>";
    case Cell::Type::kInt:
      return "int64";
    case Cell::Type::kUint:
      // An unsigned value above the int64 maximum is named as bytes, because int64 cannot hold it.
      return c.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? "int64"
                                                                               : "[]uint8";
    case Cell::Type::kDouble:
      return "float64";
    case Cell::Type::kText:
      return "[]uint8";
    case Cell::Type::kTime:
      return "time.Time";
  }
  return "<nil>";
}

// Written in UTC whatever zone the pool uses, since ToCivil gets no zone. The zero time has its
// own fixed text.
std::string TimeText(TimePoint t) {
  if (core::IsZeroTime(t)) return "0001-01-01 00:00:00 +0000 UTC";
  core::CivilTime c = core::ToCivil(t, nullptr);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = b;
  if (c.nanos != 0) {
    // Trailing zeros are cut, so 120000000 nanoseconds becomes ".12". The loop stops before the
    // point, because nanos is not 0 and some digit therefore remains.
    std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(c.nanos));
    std::string frac = b;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

// The value as text, as Go's database/sql turns a column value into a string.
std::string AsString(const Cell& c) {
  switch (c.type) {
    case Cell::Type::kNull:
      return "";
    case Cell::Type::kInt:
      return std::to_string(c.i);
    case Cell::Type::kUint:
      return std::to_string(c.u);
    case Cell::Type::kDouble:
      return FormatFloatG(c.d, 64);
    case Cell::Type::kText:
      return c.text;
    case Cell::Type::kTime:
      return TimeText(c.time);
  }
  return "";
}

// Bad text and a value that does not fit are kept apart because the scan error words them
// differently.
enum class NumErr { kNone, kSyntax, kRange };

// strconv.ParseInt(s, 10, bits).
template <class T>
NumErr ParseSigned(std::string_view s, T& out) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  // from_chars knows the minus sign but not the plus, which is why the plus is cut off above. What
  // follows it must not bring a second sign, so "+-5" is refused.
  if (s.empty() || (plus && s[0] == '-')) return NumErr::kSyntax;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return NumErr::kRange;
  // Every character must be used up: "12abc" parses as 12 but stops early and is a syntax error.
  if (ec != std::errc() || p != s.data() + s.size()) return NumErr::kSyntax;
  out = v;
  return NumErr::kNone;
}

// strconv.ParseUint(s, 10, bits): no sign allowed.
template <class T>
NumErr ParseUnsigned(std::string_view s, T& out) {
  // Even "+5" and "-0" are refused here, unlike in ParseSigned.
  if (s.empty() || s[0] == '-' || s[0] == '+') return NumErr::kSyntax;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return NumErr::kRange;
  if (ec != std::errc() || p != s.data() + s.size()) return NumErr::kSyntax;
  out = v;
  return NumErr::kNone;
}

// strconv.ParseFloat(s, bits): exact rounding; overflow is a range error,
// underflow gives zero.
template <class T>
NumErr ParseFloating(std::string_view s, T& out) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return NumErr::kSyntax;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc() && p != s.data() + s.size()) return NumErr::kSyntax;
  if (ec == std::errc::invalid_argument) return NumErr::kSyntax;
  // from_chars gives the same error for too large and too small, so strtod is asked which it was.
  // "1e400" becomes infinite and is a range error; "1e-400" becomes 0 and is accepted.
  if (ec == std::errc::result_out_of_range) {
    if (p != s.data() + s.size()) return NumErr::kSyntax;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string z(s);
    double d = std::strtod(z.c_str(), nullptr);
    // The second test matters for float: 1e39 is a fine double but lies above the largest float.
    if (std::isinf(d) || std::abs(d) > static_cast<double>(std::numeric_limits<T>::max()))
      return NumErr::kRange;
    out = static_cast<T>(d);  // an underflow: zero or a subnormal
    return NumErr::kNone;
  }
  out = v;
  return NumErr::kNone;
}

// The Go name of the target type, as it appears in scan errors.
template <class T>
constexpr const char* KindName() {
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, float>) return "float32";
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Row scanning (the conversions and texts of Go's database/sql).

namespace {

// Builds the error shared by the scan conversions. The index counts from 0, and the column name is
// quoted.
std::unexpected<Error> ScanFail(const Row& row, size_t i, std::string_view detail) {
  std::string msg = "sql: Scan error on column index " + std::to_string(i) + ", name " +
                    Quote(row.name(i)) + ": ";
  msg += detail;
  return Fail(ErrorKind::kInternal, std::move(msg));
}

// A cell of the target's own type is copied directly; any other goes through its text and is
// parsed again, as in Go. The target is written only on success, so a failed scan leaves its old
// value.
template <class T>
Status ScanNumber(const Row& row, size_t i, T& out) {
  const Cell& c = row.cell(i);
  if (c.type == Cell::Type::kNull) {
    return ScanFail(row, i, std::string("converting NULL to ") + KindName<T>() + " is unsupported");
  }
  // Values of the target's own type are taken as they are.
  if constexpr (std::is_same_v<T, int64_t>) {
    if (c.type == Cell::Type::kInt) {
      out = c.i;
      return {};
    }
  }
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (c.type == Cell::Type::kUint) {
      out = c.u;
      return {};
    }
  }
  if constexpr (std::is_same_v<T, double>) {
    if (c.type == Cell::Type::kDouble) {
      out = c.d;
      return {};
    }
  }
  // The text form decides what fits. A double of 5 gives "5" and scans into an integer, but
  // 1000000 gives "1e+06", which is a syntax error for one.
  std::string s = AsString(c);
  NumErr e;
  T v{};
  if constexpr (std::is_floating_point_v<T>) {
    e = ParseFloating(s, v);
  } else if constexpr (std::is_signed_v<T>) {
    // Parsing straight into T also checks its range: "300" into an int8_t is a range error and is
    // never cut down to 8 bits.
    e = ParseSigned(s, v);
  } else {
    e = ParseUnsigned(s, v);
  }
  if (e != NumErr::kNone) {
    return ScanFail(row, i,
                    std::string("converting driver.Value type ") + GoTypeName(c) + " (" + Quote(s) +
                        ") to a " + KindName<T>() + ": " +
                        (e == NumErr::kRange ? "value out of range" : "invalid syntax"));
  }
  out = v;
  return {};
}

}  // namespace

// The message names the number of columns first and the number of targets given second.
Status Row::ScanCountError(size_t targets) const {
  return Fail("sql: expected " + std::to_string(size()) + " destination arguments in Scan, not " +
              std::to_string(targets));
}

// Numbers are accepted and formatted. NULL and times are refused, although AsString has a text for
// both, because Go refuses them as well.
Status Row::ScanOne(size_t i, std::string& out) const {
  const Cell& c = cell(i);
  switch (c.type) {
    case Cell::Type::kNull:
      return ScanFail(*this, i, "converting NULL to string is unsupported");
    case Cell::Type::kTime:
      return ScanFail(*this, i,
                      "unsupported Scan, storing driver.Value type time.Time into type *string");
    case Cell::Type::kText:
      out = c.text;
      return {};
    default:
      out = AsString(c);
      return {};
  }
}

// All the numeric overloads share ScanNumber; the type of the target selects the parser, the range
// and the name in the error.
Status Row::ScanOne(size_t i, int64_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, int32_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, int16_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, int8_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, uint64_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, uint32_t& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, double& out) const { return ScanNumber(*this, i, out); }
Status Row::ScanOne(size_t i, float& out) const { return ScanNumber(*this, i, out); }

// As database/sql's driver.Bool: 1/0 from numbers, strconv.ParseBool texts.
Status Row::ScanOne(size_t i, bool& out) const {
  const Cell& c = cell(i);
  // Puts the common words around the offending value, so the cases below supply only its
  // description.
  auto fail = [&](const std::string& what) {
    return ScanFail(*this, i, "sql/driver: couldn't convert " + what + " into type bool");
  };
  switch (c.type) {
    case Cell::Type::kNull:
      return fail("<nil> (<nil>)");
    case Cell::Type::kInt:
      // Only 0 and 1 count as booleans: 2 is an error and is not taken as true.
      if (c.i == 0 || c.i == 1) {
        out = c.i == 1;
        return {};
      }
      return fail(std::to_string(c.i));
    case Cell::Type::kUint:
      if (c.u == 0 || c.u == 1) {
        out = c.u == 1;
        return {};
      }
      // Past the int64 range the value is quoted, in line with GoTypeName, which treats it there
      // as bytes.
      return c.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? fail(std::to_string(c.u))
                 : fail(Quote(std::to_string(c.u)));
    case Cell::Type::kText: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      // The comparison is exact, so "True" is accepted but "tRUE" is not.
      if (std::find(std::begin(kTrue), std::end(kTrue), c.text) != std::end(kTrue)) {
        out = true;
        return {};
      }
      if (std::find(std::begin(kFalse), std::end(kFalse), c.text) != std::end(kFalse)) {
        out = false;
        return {};
      }
      return fail(Quote(c.text));
    }
    case Cell::Type::kDouble:
      // A double is refused even when it is exactly 0 or 1.
      return fail(FormatFloatG(c.d, 64) + " (float64)");
    case Cell::Type::kTime:
      return fail(TimeText(c.time) + " (time.Time)");
  }
  return fail("<nil> (<nil>)");
}

// There is no conversion to a time: text that looks like a date is refused, and so is NULL.
Status Row::ScanOne(size_t i, TimePoint& out) const {
  const Cell& c = cell(i);
  if (c.type == Cell::Type::kTime) {
    out = c.time;
    return {};
  }
  return ScanFail(*this, i,
                  std::string("unsupported Scan, storing driver.Value type ") + GoTypeName(c) +
                      " into type *time.Time");
}

// ---------------------------------------------------------------------------
// Connections.

namespace {

// Together with std::equal_to<> this lets the statement cache be searched by string_view without
// building a std::string. A string and a view of the same characters hash alike, which the lookup
// depends on.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Owns the client handle and the statements prepared on it. It takes no lock, so one holder at a
// time may use it; the pool sees to that by taking it off the idle list.
class Conn {
 public:
  explicit Conn(MYSQL* m) : mysql_(m) {}
  ~Conn() {
    // Statements are closed first, while the connection they belong to still exists.
    for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
    mysql_close(mysql_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when the server has closed the connection (or sent something
  // unasked, such as a kill notice) while it sat in the pool.
  bool LooksAlive() const {
    if (broken_) return false;
    if (mysql_get_ssl_cipher(mysql_) != nullptr) return true;  // TLS records may be pending
    my_socket fd = mysql_get_socket(mysql_);
    // No socket means that there is nothing left to talk to.
    if (fd < 0) return false;
    char b;
    // An idle connection has nothing to read, so "would block" is the good answer. A result of 0
    // means that the server has closed it, and a byte means that it sent something unasked.
    // Peeking leaves that byte in place, and the call does not wait.
    ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Runs one statement. rows (when not null) receives at most `limit` rows.
  // *retry is set when the statement certainly did not run because the
  // connection was found dead first.
  Status Run(std::string_view sql, const Params& params, const date::time_zone* zone, Rows* rows,
             size_t limit, ExecResult* ex, bool* retry);

  // Runs a statement without parameters over the text protocol.
  Status Simple(const char* sql) {
    // Set before the call, so a failed first use counts as a use too. Callers that need the
    // earlier value must read it first.
    used_ = true;
    if (mysql_real_query(mysql_, sql, std::strlen(sql)) != 0) return ConnFail();
    // Statements run here give no result set; drain defensively.
    do {
      if (MYSQL_RES* r = mysql_store_result(mysql_)) mysql_free_result(r);
    } while (mysql_next_result(mysql_) == 0);
    return {};
  }

  Status Ping() {
    used_ = true;
    if (mysql_ping(mysql_) != 0) return ConnFail();
    return {};
  }

  // Once true it stays true. Release looks at it to decide between pooling and closing.
  bool broken() const { return broken_; }
  // Separates a connection that may have gone stale in the pool from a fresh one; only a failure
  // on the former is worth a second connection.
  bool used() const { return used_; }
  MYSQL* handle() { return mysql_; }

 private:
  std::unexpected<Error> ConnFail() {
    // The number is taken first, since it decides both whether the connection is broken and which
    // kind of error results.
    unsigned no = mysql_errno(mysql_);
    if (BreaksConnection(no)) broken_ = true;
    return Fail(MakeError(no, mysql_sqlstate(mysql_), mysql_error(mysql_)));
  }
  std::unexpected<Error> StmtFail(MYSQL_STMT* st) {
    unsigned no = mysql_stmt_errno(st);
    // When the statement carries no error of its own, the failure is looked up on the connection.
    if (no == 0) return ConnFail();
    if (BreaksConnection(no)) broken_ = true;
    return Fail(MakeError(no, mysql_stmt_sqlstate(st), mysql_stmt_error(st)));
  }
  // The statement returned still belongs to the cache. A later Prepare may close it when it
  // empties the cache, so it must not be kept beyond the current run.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, bool* retry);
  Status Fetch(MYSQL_STMT* st, const date::time_zone* zone, Rows* rows, size_t limit);

  MYSQL* mysql_;
  // Keyed by the exact text: two spellings of one query take two entries.
  std::unordered_map<std::string, MYSQL_STMT*, StrHash, std::equal_to<>> stmts_;
  bool broken_ = false;
  bool used_ = false;
};

namespace {

// Setting up the client library is not thread-safe, and several threads may open their first
// connection at once.
std::once_flag g_library_once;

// Every failure here is reported as kUnavailable, even a refused login, because the caller has no
// usable database in either case.
Result<std::unique_ptr<Conn>> Connect(const ConnParams& p) {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Fail(ErrorKind::kUnavailable, "failed to connect to the database: out of memory");
  // Conn takes over the handle before anything else can fail, so the error return below closes it
  // as well.
  auto conn = std::make_unique<Conn>(m);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_INIT_COMMAND, kInitCommand);
  // A setting of 0 or less becomes one second.
  unsigned int ct = static_cast<unsigned>(std::max(p.connect_timeout_s, 1));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  // Without a positive setting the client's own defaults stay in force.
  if (p.rw_timeout_s > 0) {
    unsigned int rw = static_cast<unsigned>(p.rw_timeout_s);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &rw);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &rw);
  }
  // A silent reconnect would lose the prepared statements and any open transaction without the
  // code noticing, so a lost connection has to surface as an error.
  my_bool no = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  // A port below 1 means that host holds the path of a Unix socket instead of a host name.
  unsigned int proto = p.port < 1 ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  // A null name connects without choosing a default database.
  const char* dbname = p.database.empty() ? nullptr : p.database.c_str();
  MYSQL* ok;
  if (p.port < 1) {
    ok = mysql_real_connect(m, nullptr, p.user.c_str(), p.password.c_str(), dbname, 0,
                            p.host.c_str(), CLIENT_MULTI_RESULTS);
  } else {
    ok = mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), dbname,
                            static_cast<unsigned>(p.port), nullptr, CLIENT_MULTI_RESULTS);
  }
  if (!ok) {
    // The texts are read before the return, because leaving the function destroys conn and with it
    // the handle that holds them.
    Error e = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    return Fail(ErrorKind::kUnavailable, e.message());
  }
  return conn;
}

// One column's receive buffer.
struct ColBuf {
  // The kind decides which of the value fields below is in use. The result binds point into this
  // object, so it must stay where it is until the last row has been fetched.
  enum class Kind { kInt, kDouble, kFloat, kBytes, kTime, kTimeOfDay } kind = Kind::kBytes;
  bool is_unsigned = false;
  // Used for times of day alone, to know how many fraction digits to print.
  unsigned decimals = 0;
  int64_t i = 0;
  double d = 0;
  float f = 0;
  MYSQL_TIME t{};
  std::string bytes;
  // The full length of the value, which can exceed the buffer; Fetch compares the two.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// All integer types are received as 64 bits, so one buffer serves them. Decimals fall under the
// default and stay text, which keeps their digits exact.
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

TimePoint FromMysqlTime(const MYSQL_TIME& t, const date::time_zone* zone) {
  // An all-zero date stands for the zero time, the counterpart of what ToMysqlTime sends. Its time
  // of day is not looked at.
  if (t.year == 0 && t.month == 0 && t.day == 0) return core::kZeroTime;
  core::CivilTime c;
  c.year = static_cast<int>(t.year);
  c.month = static_cast<int>(t.month);
  c.day = static_cast<int>(t.day);
  c.hour = static_cast<int>(t.hour);
  c.minute = static_cast<int>(t.minute);
  c.second = static_cast<int>(t.second);
  // The client counts microseconds: 250000 becomes 250000000 nanoseconds.
  c.nanos = static_cast<int64_t>(t.second_part) * 1000;
  return core::FromCivil(c, zone);
}

MYSQL_TIME ToMysqlTime(TimePoint tp, const date::time_zone* zone) {
  MYSQL_TIME t{};
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  // The zero time is sent as an all-zero date, which the session accepts because kInitCommand
  // leaves zero dates allowed.
  if (core::IsZeroTime(tp)) return t;
  core::CivilTime c = core::ToCivil(tp, zone);
  t.year = static_cast<unsigned>(c.year);
  t.month = static_cast<unsigned>(c.month);
  t.day = static_cast<unsigned>(c.day);
  t.hour = static_cast<unsigned>(c.hour);
  t.minute = static_cast<unsigned>(c.minute);
  t.second = static_cast<unsigned>(c.second);
  // Digits below a microsecond are cut, not rounded: 1999 nanoseconds are sent as 1 microsecond,
  // so a time read back may differ slightly from the one written.
  t.second_part = static_cast<unsigned long>(c.nanos / 1000);
  return t;
}

// A TIME value as the Go driver gives it: "[-]HH:MM:SS[.ffffff]".
std::string TimeOfDayText(const MYSQL_TIME& t, unsigned decimals) {
  char b[64];
  // A TIME is a duration and may pass 24 hours: 1 day and 2 hours print as 26.
  unsigned long hours = static_cast<unsigned long>(t.day) * 24 + t.hour;
  int n =
      std::snprintf(b, sizeof b, "%s%02lu:%02u:%02u", t.neg ? "-" : "", hours, t.minute, t.second);
  std::string out(b, static_cast<size_t>(n));
  if (decimals > 0 && decimals <= 6) {
    // All six digits are written with leading zeros and then cut to the column's precision: 45000
    // with 3 decimals gives "045000" and then ".045". Decimals outside 1 to 6 add no fraction.
    std::snprintf(b, sizeof b, "%06lu", static_cast<unsigned long>(t.second_part));
    out += '.';
    out.append(b, decimals);
  }
  return out;
}

}  // namespace

// Looks in the cache first and otherwise prepares and stores the statement. On failure *retry may
// be set, which says that another connection could do better; on success it is left alone.
Result<MYSQL_STMT*> Conn::Prepare(std::string_view sql, bool* retry) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  // The whole cache goes at once, so no record of use is needed. This happens before the new
  // statement exists, which therefore survives.
  if (stmts_.size() >= kMaxCachedStatements) {
    for (auto& [text, st] : stmts_) mysql_stmt_close(st);
    stmts_.clear();
  }
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (!st) return ConnFail();
  // Makes storing a result also record the longest value of each column, from which Fetch sizes
  // its buffers. It has to be set before the result is stored.
  my_bool update_max = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  int rc = mysql_stmt_prepare(st, sql.data(), sql.size());
  if (rc != 0 && mysql_stmt_errno(st) == 1461 /* max_prepared_stmt_count reached */ &&
      !stmts_.empty()) {
    // The server's statement limit is shared by all its clients: give ours back and try again.
    for (auto& [text, cached] : stmts_) mysql_stmt_close(cached);
    // The map is emptied together with the closes, since its pointers are now dead. With an empty
    // cache there is nothing to give back, so that case goes straight to the error.
    stmts_.clear();
    rc = mysql_stmt_prepare(st, sql.data(), sql.size());
  }
  if (rc != 0) {
    // The error is copied before the close below, which frees the text it is read from.
    auto err = StmtFail(st);
    // Preparing runs nothing, so a lost connection may be retried elsewhere.
    if (IsClientErrno(mysql_stmt_errno(st))) *retry = true;
    mysql_stmt_close(st);
    return err;
  }
  // Only a statement that prepared well is cached, so a bad text is sent to the server again on
  // its next use.
  stmts_.emplace(std::string(sql), st);
  return st;
}

// Prepares, binds, executes, then collects either rows or counts, and finally clears away further
// results. A failure sets *retry only if the statement cannot have run and the connection had been
// used before.
Status Conn::Run(std::string_view sql, const Params& params, const date::time_zone* zone,
                 Rows* rows, size_t limit, ExecResult* ex, bool* retry) {
  // Read before the next line overwrites it. A failure on a brand-new connection does not come
  // from waiting in the pool, so it is not retried.
  const bool was_used = used_;
  used_ = true;
  bool prep_retry = false;
  auto prepared = Prepare(sql, &prep_retry);
  if (!prepared) {
    *retry = prep_retry && was_used;
    return std::unexpected(prepared.error());
  }
  MYSQL_STMT* st = *prepared;

  const unsigned long want = mysql_stmt_param_count(st);
  // The client library reads one bind per placeholder, so the array must match the count exactly
  // before it is handed over.
  if (want != params.size()) {
    return Fail("sql: expected " + std::to_string(want) + " arguments, got " +
                std::to_string(params.size()));
  }
  if (want > 0) {
    // All three arrays get their full size now, because the binds keep addresses into lengths and
    // times that growth would make stale.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<MYSQL_TIME> times(params.size());
    std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    for (size_t k = 0; k < params.size(); ++k) {
      MYSQL_BIND& b = binds[k];
      // The binds point at the caller's values without copying them, so params must stay unchanged
      // until the statement has executed.
      const Param::Value& v = params[k].value();
      if (std::holds_alternative<std::nullptr_t>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* iv = std::get_if<int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(iv);
      } else if (auto* uv = std::get_if<uint64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(uv);
        // Without this flag the largest uint64 value would reach the server as -1.
        b.is_unsigned = 1;
      } else if (auto* dv = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(dv);
      } else if (auto* sv = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(sv->data());
        // The length is passed explicitly, so a text may contain zero bytes.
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
    if (mysql_stmt_bind_param(st, binds.data()) != 0) return StmtFail(st);
    if (mysql_stmt_execute(st) != 0) {
      // "Gone" means the request could not be sent: nothing ran.
      *retry = was_used && mysql_stmt_errno(st) == CR_SERVER_GONE_ERROR;
      return StmtFail(st);
    }
  } else if (mysql_stmt_execute(st) != 0) {
    *retry = was_used && mysql_stmt_errno(st) == CR_SERVER_GONE_ERROR;
    return StmtFail(st);
  }

  Status result;
  if (mysql_stmt_field_count(st) > 0) {
    // With no rows to fill, the result is still read and freed, or the next statement would find
    // the connection out of step.
    result = Fetch(st, zone, rows, limit);
  } else if (ex) {
    // Read before the loop below, which may move the statement on to another result.
    ex->rows_affected = mysql_stmt_affected_rows(st);
    ex->last_insert_id = mysql_stmt_insert_id(st);
  }
  // Further result sets (procedures) are read and dropped so the connection stays in step.
  while (!broken_ && mysql_stmt_more_results(st)) {
    // The call returns 0 for a further result, a negative number when there is none, and a
    // positive one on an error.
    int rc = mysql_stmt_next_result(st);
    if (rc > 0) {
      auto err = StmtFail(st);
      // The first failure is the one reported; a later one does not replace it.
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

// Reads the whole result to the client, binds one buffer per column and copies row after row into
// cells. A null rows means that the result is only discarded.
Status Conn::Fetch(MYSQL_STMT* st, const date::time_zone* zone, Rows* rows, size_t limit) {
  // Storing everything first gives the longest length per column and frees the connection for
  // other commands. The limit therefore bounds the rows copied, not the rows the server sends.
  if (mysql_stmt_store_result(st) != 0) return StmtFail(st);
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (!meta) {
    mysql_stmt_free_result(st);
    return StmtFail(st);
  }
  const unsigned nf = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);

  // One list of names is shared by all the rows of the result.
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(nf);
  // Sized once and never grown, because the binds below point into its elements.
  std::vector<ColBuf> cols(nf);
  std::vector<MYSQL_BIND> binds(nf);
  std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
  for (unsigned k = 0; k < nf; ++k) {
    const MYSQL_FIELD& f = fields[k];
    names->emplace_back(f.name, f.name_length);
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
        // A time of day keeps its own type, as it may be negative or longer than a day.
        b.buffer_type = f.type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
        b.buffer = &c.t;
        break;
      case ColBuf::Kind::kBytes:
        // The longest value of the column sets the size: "ab" and "abcde" give 5 bytes. At least
        // one byte is kept, for a column with nothing but empty or NULL values.
        c.bytes.resize(std::max<unsigned long>(f.max_length, 1));
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        break;
    }
  }
  Status status;
  if (mysql_stmt_bind_result(st, binds.data()) != 0) {
    status = StmtFail(st);
  } else {
    const bool keep = rows != nullptr;
    // The limit counts rows already in the list, which is why callers hand over an empty one.
    while (keep && rows->size() < limit) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. A report of cut data passes on, and the length check on byte columns
      // below deals with it.
      if (rc == 1) {
        status = StmtFail(st);
        break;
      }
      std::vector<Cell> cells(nf);
      for (unsigned k = 0; k < nf && status; ++k) {
        ColBuf& c = cols[k];
        Cell& out = cells[k];
        if (c.is_null) continue;  // kNull
        switch (c.kind) {
          case ColBuf::Kind::kInt:
            if (c.is_unsigned) {
              out.type = Cell::Type::kUint;
              // The buffer is declared signed but was bound as unsigned, so the cast brings back
              // the full range of the same 64 bits.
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
            // The double is parsed from the float's short text, so 3.3f turns into the double
            // nearest to 3.3.
            std::from_chars(b, r.ptr, out.d);
            break;
          }
          case ColBuf::Kind::kTime:
            out.type = Cell::Type::kTime;
            out.time = FromMysqlTime(c.t, zone);
            break;
          case ColBuf::Kind::kTimeOfDay:
            out.type = Cell::Type::kText;
            out.text = TimeOfDayText(c.t, c.decimals);
            break;
          case ColBuf::Kind::kBytes:
            out.type = Cell::Type::kText;
            if (c.length > c.bytes.size()) {
              // Longer than the buffer (should not happen with max lengths known): fetch it whole.
              out.text.resize(c.length);
              MYSQL_BIND one;
              std::memset(&one, 0, sizeof one);
              unsigned long len = 0;
              one.buffer_type = MYSQL_TYPE_BLOB;
              one.buffer = out.text.data();
              one.buffer_length = c.length;
              one.length = &len;
              // Reads the column of the current row again from offset 0, this time into a buffer
              // of the full length.
              if (mysql_stmt_fetch_column(st, &one, k, 0) != 0) status = StmtFail(st);
            } else {
              out.text.assign(c.bytes.data(), c.length);
            }
            break;
        }
      }
      // A row with a column that failed is not added; the rows before it stay in the list.
      if (!status) break;
      rows->emplace_back(names, std::move(cells));
    }
  }
  mysql_free_result(meta);
  // Reached after a failed bind or fetch too, so the cached statement holds no old result when it
  // is next executed.
  mysql_stmt_free_result(st);
  return status;
}

// ---------------------------------------------------------------------------
// Pool.

struct Pool::Impl {
  // Guards idle and open. It is released for connecting, probing and closing, which may be slow
  // and would hold up the other threads.
  std::mutex mu;
  std::condition_variable cv;
  // Used as a stack: the connection returned last is taken first, so the busy ones stay warm and
  // the others sit idle.
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;  // idle + leased + being made
};

namespace {

// Returns its connection to the pool however the scope is left.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Conn> c) : pool_(pool), c_(std::move(c)) {}
  ~Lease() {
    // After Take the pointer is null, and nothing is returned twice.
    if (c_) pool_.Release(std::move(c_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn& operator*() { return *c_; }
  Conn* operator->() { return c_.get(); }
  // Hands over the connection and the duty to release it. The lease must not be dereferenced
  // afterwards.
  std::unique_ptr<Conn> Take() { return std::move(c_); }

 private:
  Pool& pool_;
  std::unique_ptr<Conn> c_;
};

}  // namespace

Pool::Pool(ConnParams params) : impl_(std::make_unique<Impl>()), params_(std::move(params)) {
  // With no place at all, Acquire could never open a connection and each call would end in a
  // timeout.
  if (params_.pool_size < 1) params_.pool_size = 1;
}

// Defined here, where Impl is complete. It closes the idle connections; leases and transactions
// refer to the pool and so must have ended before it.
Pool::~Pool() = default;

// Only the time zone is checked here. No connection is made until the first Acquire, so a wrong
// host or password shows up there.
Result<std::unique_ptr<Pool>> Pool::Open(ConnParams params) {
  auto zone = core::LocateZone(params.time_zone);
  if (!zone) return Fail(zone.error());
  std::unique_ptr<Pool> pool(new Pool(std::move(params)));
  pool->zone_ = *zone;
  return pool;
}

// Tries an idle connection first, then a new one while there is room, and waits otherwise. Whoever
// gets the connection must pass it to Release, or its place stays taken.
Result<std::unique_ptr<Conn>> Pool::Acquire() {
  std::unique_lock lk(impl_->mu);
  for (;;) {
    if (!impl_->idle.empty()) {
      std::unique_ptr<Conn> c = std::move(impl_->idle.back());
      impl_->idle.pop_back();
      // The connection is already off the list and still counted in open, so it can be probed
      // without the lock.
      lk.unlock();
      if (c->LooksAlive()) return c;
      c.reset();  // closed outside the lock
      lk.lock();
      // The place is given up only after the close, and the loop then starts over, often with a
      // new connection in that place.
      --impl_->open;
      continue;
    }
    if (impl_->open < params_.pool_size) {
      // The place is claimed before the lock is dropped. With 9 of 10 open, two threads could
      // otherwise both see room and make 11.
      ++impl_->open;
      lk.unlock();
      auto c = Connect(params_);
      if (!c) {
        lk.lock();
        --impl_->open;
        // The failed attempt frees its place, so a waiting thread may now try to connect itself.
        impl_->cv.notify_one();
      }
      return c;
    }
    // Every connection is in use: wait, but not forever.
    if (impl_->cv.wait_for(lk, std::chrono::seconds(params_.acquire_timeout_s)) == std::cv_status::timeout &&
        impl_->idle.empty() && impl_->open >= params_.pool_size) {
      // The conditions are checked again after a timeout, so a connection returned at the last
      // moment is still used.
      return Fail(core::ErrorKind::kUnavailable, "timed out waiting for a free database connection");
    }
  }
}

// A null connection is allowed: a transaction that has dropped its connection passes null here to
// give its place back.
void Pool::Release(std::unique_ptr<Conn> conn) {
  if (conn && !conn->broken()) {
    std::lock_guard lk(impl_->mu);
    impl_->idle.push_back(std::move(conn));
  } else {
    // Closed before taking the lock and before the count falls, so the number really open does not
    // exceed pool_size.
    conn.reset();
    std::lock_guard lk(impl_->mu);
    --impl_->open;
  }
  // One connection or one place has become free, so one waiter is enough.
  impl_->cv.notify_one();
}

namespace {

// Runs a statement on a pooled connection; a connection that turns out dead
// before the statement ran is replaced once.
template <class Fn>
Status WithConn(Pool& pool, Fn&& fn) {
  // Two passes at most: the second returns its result whatever it is.
  for (int attempt = 0;; ++attempt) {
    auto c = pool.Acquire();
    if (!c) return Fail(c.error());
    // Lives for one pass of the loop, so a dead connection is back with the pool, and closed
    // there, before the next Acquire.
    Lease lease(pool, std::move(*c));
    bool retry = false;
    Status st = fn(*lease, &retry);
    if (st || !retry || attempt > 0) return st;
  }
}

}  // namespace

// Rows are not asked for; if the statement gives a result set, it is discarded and the counts keep
// their initial values.
Result<ExecResult> Pool::Exec(std::string_view sql, const Params& params) {
  ExecResult ex;
  Status st = WithConn(*this, [&](Conn& c, bool* retry) {
    return c.Run(sql, params, zone_, nullptr, 0, &ex, retry);
  });
  if (!st) return Fail(st.error());
  return ex;
}

Result<Rows> Pool::Query(std::string_view sql, const Params& params) {
  Rows rows;
  Status st = WithConn(*this, [&](Conn& c, bool* retry) {
    // A second attempt starts from an empty list, since Run adds to what is there.
    rows.clear();
    return c.Run(sql, params, zone_, &rows, std::numeric_limits<size_t>::max(), nullptr, retry);
  });
  if (!st) return Fail(st.error());
  return rows;
}

Result<Row> Pool::QueryRow(std::string_view sql, const Params& params) {
  Rows rows;
  Status st = WithConn(*this, [&](Conn& c, bool* retry) {
    rows.clear();
    // One row is copied and any others are dropped without an error, so the query's own order
    // decides which row that is.
    return c.Run(sql, params, zone_, &rows, 1, nullptr, retry);
  });
  if (!st) return Fail(st.error());
  if (rows.empty()) return Fail(core::NoRows());
  // front() is a reference into a local list, so the explicit move is what avoids a copy of the
  // row.
  return std::move(rows.front());
}

Status Pool::Ping() {
  return WithConn(*this, [&](Conn& c, bool* retry) {
    // Has to be read before the ping, which marks the connection as used. A ping changes nothing,
    // so any failure on an older connection may be tried again.
    const bool was_used = c.used();
    Status st = c.Ping();
    *retry = !st && was_used;
    return st;
  });
}

// Has its own loop instead of WithConn, because on success the connection must leave the lease and
// stay with the transaction.
Result<std::unique_ptr<Tx>> Pool::Begin() {
  for (int attempt = 0;; ++attempt) {
    auto c = Acquire();
    if (!c) return Fail(c.error());
    Lease lease(*this, std::move(*c));
    const bool was_used = lease->used();
    Status st = lease->Simple("START TRANSACTION");
    if (st) return std::make_unique<Tx>(*this, lease.Take());
    // A transaction that began on a connection now lost is gone with it.
    if (attempt > 0 || !was_used || !lease->broken()) return Fail(st.error());
  }
}

// ---------------------------------------------------------------------------
// Transactions.

Tx::Tx(Pool& pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

Tx::~Tx() {
  // A transaction left without a Commit, by an early return for instance, is rolled back. A
  // destructor cannot report the outcome, so it is dropped.
  if (!done_) (void)Rollback();
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params) {
  // Also keeps the code below from a null conn_, which has been moved away once done_ is set.
  if (done_) return Fail(kTxDoneText);
  ExecResult ex;
  // Required by Run but not acted on: another connection would not have the earlier statements of
  // this transaction.
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), nullptr, 0, &ex, &retry);
  if (!st) return Fail(st.error());
  return ex;
}

Result<Rows> Tx::Query(std::string_view sql, const Params& params) {
  if (done_) return Fail(kTxDoneText);
  Rows rows;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), &rows, std::numeric_limits<size_t>::max(),
                         nullptr, &retry);
  if (!st) return Fail(st.error());
  return rows;
}

Result<Row> Tx::QueryRow(std::string_view sql, const Params& params) {
  // As in the other calls, a finished transaction is refused before its connection is touched.
  if (done_) return Fail(kTxDoneText);
  Rows rows;
  bool retry = false;
  Status st = conn_->Run(sql, params, pool_.zone(), &rows, 1, nullptr, &retry);
  if (!st) return Fail(st.error());
  if (rows.empty()) return Fail(core::NoRows());
  return std::move(rows.front());
}

Status Tx::Commit() {
  if (done_) return Fail(kTxDoneText);
  // Set before the server is asked, so even a failed commit ends the object and the destructor
  // does not roll back again.
  done_ = true;
  Status st = conn_->Simple("COMMIT");
  if (!st && !conn_->broken()) {
    // The connection may still hold the transaction: end it, or drop the connection.
    if (!conn_->Simple("ROLLBACK")) conn_.reset();
  }
  // The pointer may be null by now, and Release then frees just the place. A broken connection is
  // passed on and closed there.
  pool_.Release(std::move(conn_));
  // The caller gets the result of the COMMIT, even if the ROLLBACK after it went well.
  return st;
}

Status Tx::Rollback() {
  if (done_) return Fail(kTxDoneText);
  done_ = true;
  Status st = conn_->Simple("ROLLBACK");
  // Closing the connection also makes the server end whatever transaction it still held.
  if (!st) conn_.reset();  // state unknown: never pooled again
  pool_.Release(std::move(conn_));
  return st;
}

// The kind is checked first, then the number is looked for in the text that MakeError wrote. The
// three numbers are those KindOf maps to kConflict, so a new one has to be added in both places.
bool IsDuplicateKey(const core::Error& err) {
  if (!err.Is(ErrorKind::kConflict)) return false;
  const std::string& m = err.message();
  // The bracket after the number ends the match, so a longer number starting with 1062 is not
  // taken for it.
  return m.find("Error 1062 (") != std::string::npos ||
         m.find("Error 1586 (") != std::string::npos || m.find("Error 1022 (") != std::string::npos;
}

}  // namespace db
