// A minimal HTTP server for the database lookups: the yardstick of the
// service's get-meter (and get-customer) route. Beast, one io_context and one
// listening socket (SO_REUSEPORT) per thread, no framework; each thread holds
// one Connector/C connection with the statements prepared once and runs them
// synchronously on its own thread. Per request: the caller is authenticated
// ("Authorization: token LOGIN:TOKEN", the first statement of the set reads the
// user's rows by login and one of them must hold the token), then the rest of
// the set runs with the drawn value taken from the query parameter KEY, and
// the first row of the last statement is answered as a JSON object.
//
// Usage: bench_min_db_server PORT THREADS SOCKET DATABASE STATEMENT_FILE KEY LOGIN
//
// The statement file is the one of bench_plain_client; a text parameter equal
// to LOGIN is replaced by the login of the request.
#include <utility>  // before Asio under C++23

#include <mysql.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Serves lookups over HTTP by running prepared statements on the thread that received the request.
// main fills one Settings, which is only read once the threads start; each thread builds its own
// Db, io_context and acceptor, so the database connection needs no lock. Accept hands a new
// connection to a Session, which alternates Read and Answer. Answer cuts the credentials and the
// query value out of the request and passes them to Db::Lookup, which runs the statements in file
// order and writes the JSON body. That order matters: the first statement decides whether the
// caller is known, the last one supplies the record.
struct Param {
  enum class Kind { kText, kInt, kKey } kind = Kind::kText;
  std::string text;
  long long number = 0;
};

// The params stand in the order of the question marks in sql, since Execute binds params[k] to the
// k-th mark.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// Shared by all threads through references, and Prepared::source points into statements. It must
// therefore outlive the threads, and the vector must not change after they start.
struct Settings {
  std::string socket;
  std::string database;
  std::string key;    // the query parameter holding the drawn value
  std::string login;  // the login of the captured set
  std::vector<Statement> statements;
};

constexpr const char* kInitCommand =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";
constexpr unsigned long kColumnBuffer = 4096;

// Ends the whole process, also when called on a worker thread, so a database error during a
// request stops the benchmark instead of being answered.
void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "min db server: %s: %s\n", what, detail);
  std::exit(1);
}

// Appends to out as it reads, so after a false return out may hold part of the file. A parameter
// line belongs to the statement above it; one that comes before any statement falls through to the
// last branch and is refused. Empty lines are skipped.
bool ReadStatements(const char* path, std::vector<Statement>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("S\t", 0) == 0) {
      out->push_back(Statement{line.substr(2), {}});
    } else if (line.rfind("P\t", 0) == 0 && !out->empty()) {
      Param p;
      if (line == "P\tkey") {
        p.kind = Param::Kind::kKey;
      } else if (line.rfind("P\ti\t", 0) == 0) {
        p.kind = Param::Kind::kInt;
        // The number starts after the four characters of the prefix: P, tab, i, tab.
        p.number = std::strtoll(line.c_str() + 4, nullptr, 10);
      } else if (line.rfind("P\ts\t", 0) == 0) {
        p.text = line.substr(4);
      } else {
        return false;
      }
      out->back().params.push_back(std::move(p));
    } else if (!line.empty()) {
      return false;  // text queries are not part of a lookup
    }
  }
  // Lookup needs one statement to check the caller and at least one more to produce the record.
  return out->size() >= 2;
}

// A server-side statement with the memory its binds point to. The binds hold addresses of elements
// of lengths, nulls, errors, param_lengths and the column buffers, so these vectors must keep
// their size once bound.
struct Prepared {
  MYSQL_STMT* stmt = nullptr;
  const Statement* source = nullptr;
  std::vector<MYSQL_BIND> params;
  std::vector<unsigned long> param_lengths;
  std::vector<MYSQL_BIND> results;
  std::vector<std::vector<char>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  std::vector<std::string> names;
};

// One thread's connection with the set prepared.
class Db {
 public:
  // Connects and prepares the whole set up front, so a request pays only for execution and
  // fetching. The init command runs as part of connecting, which is why both options are set
  // before mysql_real_connect.
  explicit Db(const Settings& s) : s_(s) {
    mysql_ = mysql_init(nullptr);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(mysql_, MYSQL_INIT_COMMAND, kInitCommand);
    if (!mysql_real_connect(mysql_, nullptr, "root", "", s_.database.c_str(), 0, s_.socket.c_str(),
                            0)) {
      Fail("connect", mysql_error(mysql_));
    }
    prepared_.resize(s_.statements.size());
    for (size_t i = 0; i < prepared_.size(); ++i) {
      Prepared& p = prepared_[i];
      p.source = &s_.statements[i];
      p.stmt = mysql_stmt_init(mysql_);
      if (mysql_stmt_prepare(p.stmt, p.source->sql.data(), p.source->sql.size()) != 0) {
        Fail("prepare", mysql_stmt_error(p.stmt));
      }
      p.params.assign(p.source->params.size(), MYSQL_BIND{});
      p.param_lengths.assign(p.source->params.size(), 0);
      const unsigned nf = mysql_stmt_field_count(p.stmt);
      p.results.assign(nf, MYSQL_BIND{});
      p.buffers.assign(nf, std::vector<char>(kColumnBuffer));
      p.lengths.assign(nf, 0);
      p.nulls.assign(nf, 0);
      p.errors.assign(nf, 0);
      // The metadata is needed only for the column names, which serve to find the token column and
      // as JSON keys. They are copied into names before the metadata is freed.
      MYSQL_RES* meta = mysql_stmt_result_metadata(p.stmt);
      MYSQL_FIELD* fields = meta ? mysql_fetch_fields(meta) : nullptr;
      for (unsigned k = 0; k < nf; ++k) {
        MYSQL_BIND& b = p.results[k];
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = p.buffers[k].data();
        b.buffer_length = kColumnBuffer;
        b.length = &p.lengths[k];
        b.is_null = &p.nulls[k];
        b.error = &p.errors[k];
        p.names.emplace_back(fields ? fields[k].name : "");
      }
      if (meta) mysql_free_result(meta);
      // The result binds are set once and stay valid for later executions, unlike the parameters,
      // which Execute binds anew.
      if (nf > 0 && mysql_stmt_bind_result(p.stmt, p.results.data()) != 0) {
        Fail("bind result", mysql_stmt_error(p.stmt));
      }
    }
  }
  ~Db() {
    // Statements are closed while their connection is still open, so the server can be told to
    // drop them.
    for (auto& p : prepared_) mysql_stmt_close(p.stmt);
    mysql_close(mysql_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The answer of one request: 200 with the record, 401, or 400 for no row.
  int Lookup(std::string_view login, std::string_view token, std::string_view key,
             std::string& body) {
    // The caller: one of the login's rows holds the token.
    Prepared& user = prepared_.front();
    Execute(user, login, key);
    // Stays -1 when the first statement returns no column named token; then no row can match and
    // the answer is 401.
    int token_col = -1;
    for (size_t k = 0; k < user.names.size(); ++k) {
      if (user.names[k] == "token") token_col = static_cast<int>(k);
    }
    bool known = false;
    // A login may have several rows, so one without the token does not settle the matter. The loop
    // also runs on after a match, to read the result to its end: rows arrive unbuffered, and the
    // connection cannot take the next statement while a result is pending.
    for (;;) {
      int rc = mysql_stmt_fetch(user.stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) Fail("fetch", mysql_stmt_error(user.stmt));
      // The null flag is tested first because a NULL column leaves the buffer as an earlier row
      // filled it.
      if (token_col >= 0 && !user.nulls[token_col] &&
          std::string_view(user.buffers[token_col].data(), user.lengths[token_col]) == token) {
        known = true;
      }
    }
    mysql_stmt_free_result(user.stmt);
    if (!known) {
      body = R"({"error":7,"message":"Invalid credentials"})";
      return 401;
    }
    bool found = false;
    // Middle statements are executed and fetched for their cost alone; their rows are dropped.
    // With three statements, index 0 checks the caller, index 1 is only run, and index 2 gives the
    // record.
    for (size_t i = 1; i < prepared_.size(); ++i) {
      Prepared& p = prepared_[i];
      Execute(p, login, key);
      const bool last = i + 1 == prepared_.size();
      for (;;) {
        int rc = mysql_stmt_fetch(p.stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) Fail("fetch", mysql_stmt_error(p.stmt));
        // The record is built inside the loop because the next fetch overwrites the column
        // buffers. Later rows are still read but leave body alone.
        if (last && !found) {
          found = true;
          Record(p, body);
        }
      }
      mysql_stmt_free_result(p.stmt);
    }
    if (!found) {
      body = R"({"error":3,"message":"failed fetching meter information"})";
      return 400;
    }
    return 200;
  }

 private:
  void Execute(Prepared& p, std::string_view login, std::string_view key) {
    // Binds point straight at the caller's text and at the statement file's values, without
    // copying. That memory has to stay in place until mysql_stmt_execute returns, which holds
    // because the request outlives the synchronous lookup.
    for (size_t k = 0; k < p.params.size(); ++k) {
      const Param& src = p.source->params[k];
      MYSQL_BIND& b = p.params[k];
      // Clears what the previous request left; a zeroed bind means a signed value that is not
      // NULL.
      std::memset(&b, 0, sizeof b);
      if (src.kind == Param::Kind::kInt) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<long long*>(&src.number);
      } else {
        // The drawn key comes first, then the login swap, then the fixed text. If LOGIN is bob and
        // amy makes the request, a text parameter bob is bound as amy, while any other text is
        // sent unchanged.
        std::string_view text = src.kind == Param::Kind::kKey ? key
                                : src.text == s_.login        ? login
                                                              : std::string_view(src.text);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(text.data());
        b.buffer_length = text.size();
        p.param_lengths[k] = text.size();
        b.length = &p.param_lengths[k];
      }
    }
    if (!p.params.empty() && mysql_stmt_bind_param(p.stmt, p.params.data()) != 0) {
      Fail("bind", mysql_stmt_error(p.stmt));
    }
    if (mysql_stmt_execute(p.stmt) != 0) Fail("execute", mysql_stmt_error(p.stmt));
  }

  // {"error":0,"data":{"column":"value",...}}, texts escaped minimally.
  static void Record(const Prepared& p, std::string& body) {
    body = R"({"error":0,"data":{)";
    for (size_t k = 0; k < p.names.size(); ++k) {
      if (k > 0) body += ',';
      body += '"';
      body += p.names[k];
      body += "\":";
      // A NULL column is written as a bare null, without quotes; other values become strings,
      // numbers included, because the columns are fetched as text.
      if (p.nulls[k]) {
        body += "null";
        continue;
      }
      body += '"';
      for (char c : std::string_view(p.buffers[k].data(), p.lengths[k])) {
        if (c == '"' || c == '\\') body += '\\';
        body += c;
      }
      body += '"';
    }
    body += "}}";
  }

  const Settings& s_;
  MYSQL* mysql_ = nullptr;
  std::vector<Prepared> prepared_;
};

std::string HttpDate() {
  // Formatting happens at most once per second and thread: requests within the same second get a
  // copy of the cached text. Being thread_local, the cache needs no lock.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// The value of query parameter `name` in a target (no percent-decoding: the
// drawn values are plain).
std::string_view QueryValue(std::string_view target, std::string_view name) {
  // Returns a view into target, so the result lives only as long as the request. An absent
  // parameter and one with an empty value both give an empty view, and the first of several equal
  // names wins.
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // The equals sign must follow the name directly. Looking for id in /x?idx=1&id=7 passes over
    // idx=1, where an x follows, and returns 7.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// One keep-alive connection. Each pending handler holds a shared_ptr to the session; when a read
// or write fails the handler returns without starting another, the last pointer goes, and the
// socket closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Db& db, const Settings& settings)
      : stream_(std::move(s)), db_(db), settings_(settings) {}
  void Read() {
    // A fresh message, so that no header of the previous request remains. buf_ is kept, as it may
    // already hold the first bytes of the next request.
    req_ = {};
    bhttp::async_read(stream_, buf_, req_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return;
                        self->Answer();
                      });
  }

 private:
  void Answer() {
    res_ = {};
    res_.version(11);
    std::string_view auth(req_[bhttp::field::authorization].data(),
                          req_[bhttp::field::authorization].size());
    std::string_view target(req_.target().data(), req_.target().size());
    // The refusal stands for a missing header, another scheme or credentials without a colon; none
    // of these reaches the database.
    int status = 401;
    std::string body = R"({"error":7,"message":"Invalid credentials"})";
    if (auth.rfind("token ", 0) == 0) {
      std::string_view cred = auth.substr(6);
      auto colon = cred.find(':');
      if (colon != std::string_view::npos) {
        // The split is at the first colon, so a token may contain colons itself: bob:a:b gives
        // login bob and token a:b. The call blocks this thread's event loop until the database has
        // answered.
        status = db_.Lookup(cred.substr(0, colon), cred.substr(colon + 1),
                            QueryValue(target, settings_.key), body);
      }
    }
    res_.result(static_cast<unsigned>(status));
    res_.set("Cache-Control", "max-age=0, private, must-revalidate");
    res_.set("Connection", "keep-alive");
    res_.set("Content-Type", "application/json; charset=utf-8");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("X-Vantu-Media-Type", "vantu.v11.10.0");
    res_.set(bhttp::field::date, HttpDate());
    res_.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res_.prepare_payload();
    // The write refers to res_ until it completes, hence a member and not a local. The next read
    // starts only then, so requests on a connection are answered one at a time.
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  Db& db_;
  const Settings& settings_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

// Keeps one accept pending and starts the next after success and failure alike. The handler keeps
// references, so acc, db and s must outlive the io_context's run.
void Accept(tcp::acceptor& acc, Db& db, const Settings& s) {
  acc.async_accept([&acc, &db, &s](beast::error_code ec, tcp::socket sock) {
    if (!ec) {
      sock.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(sock), db, s)->Read();
    }
    Accept(acc, db, s);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PORT THREADS SOCKET DATABASE STATEMENT_FILE KEY LOGIN\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int threads = std::atoi(argv[2]);
  Settings s;
  s.socket = argv[3];
  s.database = argv[4];
  if (!ReadStatements(argv[5], &s.statements)) Fail("statement file", argv[5]);
  s.key = argv[6];
  s.login = argv[7];
  if (threads < 1 || port < 1) Fail("arguments", "out of range");
  // Must be done before any thread starts, because the library's global set-up is not thread-safe.
  if (mysql_library_init(0, nullptr, nullptr) != 0) Fail("init", "mysql_library_init");
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&s, port] {
      mysql_thread_init();
      {
        // Declared before the io_context and inside its own block: sessions still held by pending
        // handlers are destroyed first, then the connection, and only then does mysql_thread_end
        // run.
        Db db(s);
        net::io_context ioc(1);
        tcp::acceptor acc(ioc);
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
        acc.open(ep.protocol());
        acc.set_option(net::socket_base::reuse_address(true));
        // Has to be set on every socket before bind, so that all threads can listen on the same
        // port; the kernel then spreads new connections among them.
        acc.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
        acc.bind(ep);
        acc.listen(4096);
        Accept(acc, db, s);
        ioc.run();
      }
      mysql_thread_end();
    });
  }
  for (auto& t : pool) t.join();
  mysql_library_end();
}
