// The database work of one lookup request, done by a plain Connector/C client:
// the baseline of the lookup benchmarks. Each thread holds one connection,
// prepares the statements once and then runs the whole set again and again
// (one "request" = every statement of the set executed and its rows fetched),
// with the drawn parameter taken anew per set from printf(format, 1..count),
// uniformly, as the HTTP load does. Prints the sets per second.
//
// Also the process's CPU time and context switches per set over the run.
//
// Usage: bench_plain_client SOCKET DATABASE THREADS SECONDS STATEMENT_FILE FORMAT COUNT
//
// The statement file holds one prepared statement per "S<TAB>sql" line, each
// followed by one line per parameter: "P<TAB>s<TAB>text" (a text),
// "P<TAB>i<TAB>number" (an integer) or "P<TAB>key" (the drawn value); a
// "Q<TAB>sql" line is a plain text query without parameters.
#include <mysql.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures how fast a set of statements runs when nothing but the client library stands between
// program and server. ReadStatements fills a Settings that all threads then only read; each thread
// owns a Worker, which must Connect before its first RunSet. The threads report through ready and
// wait for go, so connecting and preparing stay outside the measured time, and they loop until
// stop is set. Their counts are added up after the join and divided by the elapsed time.
struct Param {
  enum class Kind { kText, kInt, kKey } kind = Kind::kText;
  std::string text;
  long long number = 0;
};

struct Statement {
  std::string sql;
  std::vector<Param> params;
  bool text_query = false;  // sent as text, not prepared
};

// Workers keep a reference to it and Prepared::source points into statements, so it must stay
// alive and unchanged while they run.
struct Settings {
  std::string socket;
  std::string database;
  std::string format;
  int count = 0;
  std::vector<Statement> statements;
};

// The same session set-up as the service's connections.
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";
constexpr unsigned long kColumnBuffer = 4096;

// Returns false for a file that cannot be opened, an unknown line, a parameter with no statement
// above it, or a file without statements. out may then be partly filled.
bool ReadStatements(const char* path, std::vector<Statement>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("S\t", 0) == 0) {
      out->push_back(Statement{line.substr(2), {}, false});
    } else if (line.rfind("Q\t", 0) == 0) {
      out->push_back(Statement{line.substr(2), {}, true});
    } else if (line.rfind("P\t", 0) == 0 && !out->empty()) {
      Param p;
      if (line == "P\tkey") {
        p.kind = Param::Kind::kKey;
      } else if (line.rfind("P\ti\t", 0) == 0) {
        p.kind = Param::Kind::kInt;
        p.number = std::strtoll(line.c_str() + 4, nullptr, 10);
      } else if (line.rfind("P\ts\t", 0) == 0) {
        p.text = line.substr(4);
      } else {
        return false;
      }
      // A text query is sent as it stands, with no marks to bind a value to.
      if (out->back().text_query) return false;
      out->back().params.push_back(std::move(p));
    } else if (!line.empty()) {
      return false;
    }
  }
  return !out->empty();
}

// One prepared statement with its parameter and result binds.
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
  bool results_bound = false;
};

// Exits the whole process, whichever thread calls it, so no figures are printed for a run with a
// failed statement.
void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "plain client: %s: %s\n", what, detail);
  std::exit(1);
}

// One thread's connection and statements. A connection handles one command at a time, so a Worker
// is not shared between threads.
class Worker {
 public:
  explicit Worker(const Settings& s) : s_(s) {}
  ~Worker() {
    for (auto& p : prepared_) {
      // Text queries are never prepared and leave stmt null.
      if (p.stmt) mysql_stmt_close(p.stmt);
    }
    if (mysql_) mysql_close(mysql_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Connect() {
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
      if (p.source->text_query) continue;
      p.stmt = mysql_stmt_init(mysql_);
      if (mysql_stmt_prepare(p.stmt, p.source->sql.data(), p.source->sql.size()) != 0) {
        Fail("prepare", mysql_stmt_error(p.stmt));
      }
      // Caught here because mysql_stmt_bind_param reads as many binds as the statement has marks,
      // whatever the size of the array passed.
      if (mysql_stmt_param_count(p.stmt) != p.source->params.size()) {
        Fail("prepare", ("parameter count differs: " + p.source->sql).c_str());
      }
      p.params.assign(p.source->params.size(), MYSQL_BIND{});
      p.param_lengths.assign(p.source->params.size(), 0);
    }
  }

  // Runs the whole set once with `key` as the drawn value.
  void RunSet(const std::string& key) {
    for (auto& p : prepared_) {
      if (p.source->text_query) {
        RunText(p.source->sql);
        continue;
      }
      // The binds point at key and at the file's values without copying them, so key must stay
      // unchanged until the statement has been executed.
      for (size_t k = 0; k < p.params.size(); ++k) {
        const Param& src = p.source->params[k];
        MYSQL_BIND& b = p.params[k];
        std::memset(&b, 0, sizeof b);
        if (src.kind == Param::Kind::kInt) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<long long*>(&src.number);
        } else {
          const std::string& text = src.kind == Param::Kind::kKey ? key : src.text;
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
      const unsigned nf = mysql_stmt_field_count(p.stmt);
      // A statement without result columns, such as an UPDATE, has nothing to fetch.
      if (nf == 0) continue;
      // Done on the first execution only; the binds and buffers are reused for later sets.
      if (!p.results_bound) BindResults(p, nf);
      for (;;) {
        int rc = mysql_stmt_fetch(p.stmt);
        if (rc == MYSQL_NO_DATA) break;
        // Only 1 is an error. A row with a value longer than its buffer is reported by another
        // code and still counts as a row.
        if (rc == 1) Fail("fetch", mysql_stmt_error(p.stmt));
        rows_ += 1;
      }
      // Finishes the result, so that the connection is free for the next statement of the set.
      mysql_stmt_free_result(p.stmt);
    }
  }

  long long rows() const { return rows_; }

 private:
  void RunText(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail("query", mysql_error(mysql_));
    // Rows are streamed, not stored first, and must be read to the end before the next command.
    // The pointer is null for a query that returns no result set.
    if (MYSQL_RES* res = mysql_use_result(mysql_)) {
      while (mysql_fetch_row(res) != nullptr) rows_ += 1;
      mysql_free_result(res);
    }
  }

  // Every column is read as text into a buffer of its own.
  static void BindResults(Prepared& p, unsigned nf) {
    // All vectors get their final size before the loop takes addresses of their elements; growing
    // one later would leave the binds pointing at freed memory.
    p.results.assign(nf, MYSQL_BIND{});
    p.buffers.assign(nf, std::vector<char>(kColumnBuffer));
    p.lengths.assign(nf, 0);
    p.nulls.assign(nf, 0);
    p.errors.assign(nf, 0);
    for (unsigned k = 0; k < nf; ++k) {
      MYSQL_BIND& b = p.results[k];
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = p.buffers[k].data();
      b.buffer_length = kColumnBuffer;
      b.length = &p.lengths[k];
      b.is_null = &p.nulls[k];
      b.error = &p.errors[k];
    }
    if (mysql_stmt_bind_result(p.stmt, p.results.data()) != 0) {
      Fail("bind result", mysql_stmt_error(p.stmt));
    }
    p.results_bound = true;
  }

  const Settings& s_;
  MYSQL* mysql_ = nullptr;
  std::vector<Prepared> prepared_;
  long long rows_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s SOCKET DATABASE THREADS SECONDS STATEMENT_FILE FORMAT COUNT\n",
                 argv[0]);
    return 2;
  }
  Settings s;
  s.socket = argv[1];
  s.database = argv[2];
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (!ReadStatements(argv[5], &s.statements)) Fail("statement file", argv[5]);
  s.format = argv[6];
  s.count = std::atoi(argv[7]);
  if (threads < 1 || seconds <= 0 || s.count < 1) Fail("arguments", "out of range");
  if (mysql_library_init(0, nullptr, nullptr) != 0) Fail("init", "mysql_library_init");

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  // One slot per thread, written once when its loop has ended and read after the join, so plain
  // integers suffice.
  std::vector<long long> sets(threads, 0);
  std::vector<long long> rows(threads, 0);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      mysql_thread_init();
      {
        // The inner block destroys the Worker, and with it the connection, before
        // mysql_thread_end.
        Worker w(s);
        w.Connect();
        // The thread number goes into the upper 32 bits and random_device fills the lower ones, so
        // threads draw different sequences even if the device returned equal values.
        std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(t) << 32));
        std::uniform_int_distribution<int> pick(1, s.count);
        char key[128];
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        long long n = 0;
        // Tested between sets only, so a set that has begun is completed and counted. Relaxed
        // order is enough because the flag guards no other data.
        while (!stop.load(std::memory_order_relaxed)) {
          // The format has to take one int: M%05d with a draw of 42 gives M00042. Keys are cut at
          // 127 characters.
          std::snprintf(key, sizeof key, s.format.c_str(), pick(rng));
          w.RunSet(key);
          ++n;
        }
        sets[t] = n;
        rows[t] = w.rows();
      }
      mysql_thread_end();
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Taken once all threads are connected, so the CPU time of their set-up is left out.
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  const auto t0 = std::chrono::steady_clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& th : pool) th.join();
  rusage ru1{};
  getrusage(RUSAGE_SELF, &ru1);
  // Read after the join, so it includes the sets still running when stop was set. These are in the
  // totals too, which keeps the rate consistent.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long long total = 0, total_rows = 0;
  for (int t = 0; t < threads; ++t) {
    total += sets[t];
    total_rows += rows[t];
  }
  auto micros = [](const timeval& tv) { return tv.tv_sec * 1e6 + static_cast<double>(tv.tv_usec); };
  const double cpu =
      micros(ru1.ru_utime) + micros(ru1.ru_stime) - micros(ru0.ru_utime) - micros(ru0.ru_stime);
  const double switches =
      static_cast<double>(ru1.ru_nvcsw + ru1.ru_nivcsw - ru0.ru_nvcsw - ru0.ru_nivcsw);
  // Avoids dividing by zero when no set was finished. Otherwise 2000000 microseconds of CPU over
  // 10000 sets print as 200.0 per request.
  const double n = total > 0 ? static_cast<double>(total) : 1;
  std::printf("sets=%lld rows=%lld seconds=%.3f req/s=%.2f cpu_us/req=%.1f ctxsw/req=%.2f\n", total,
              total_rows, elapsed, total / elapsed, cpu / n, switches / n);
  mysql_library_end();
  return 0;
}
