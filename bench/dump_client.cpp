// The database work of one transaction dump, done by a plain Connector/C
// client: the baseline of the dump benchmark. On one connection it runs the
// service's statement for the rows of a portal in a time window, fetches
// every row (each column as text), and for each row of a dumped type runs the
// service's customer lookup by the row's account, as the service does for an
// account it has not met before in the dump. Prints the rows dumped per second.
//
// Usage: bench_dump_client SOCKET DATABASE PORTAL START END RUNS
//   START, END: "YYYY-MM-DD HH:MM:SS" in the session's zone (UTC).
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The statements as the service sends them.
constexpr std::string_view kRows =
    "SELECT uniq, portal, login, account, locid, serialnumber, created, type, ccnum, authcode, "
    "cctrans, `transaction`, payinfo, source, status, substatus, ststoken, tariff, subtariff, "
    "paid, currency, amount, fixed, charges, services, kvademandcharge, fuel, vat, wh, cfw, cfng, "
    "other, bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, bt4wh, bt4amt, bt5wh, bt5amt, bt6wh, "
    "bt6amt, bt7wh, bt7amt, bt8wh, bt8amt, bt9wh, bt9amt, bt10wh, bt10amt, mgmtfee, mgmtfeetax, "
    "description, batchnum, vendoraddtransfee, lastmod, vendortrans, vendornumber, wallet, "
    "checknum, checkname, bankname, levy, levy2, levy3, govnum, gnt, tid, units, arrears FROM "
    "transactions WHERE portal = ? AND created BETWEEN ? AND ? ORDER BY created, uniq";
constexpr std::string_view kCustomer =
    "SELECT uniq, account, contract, portal, passwd, name, phone1, phone2, sms1, sms2, email1, "
    "email2, seclevel, group1, group2, group3, lastlogin, fromip, created, lastmod, address1, "
    "address2, city, state, postalcode, smsnotify, emailnotify, notifydays, maid, firstname, "
    "lastname, defaultlang, fcmnotify FROM customers WHERE portal = ? AND (account = ? OR "
    "contract = ?) LIMIT 1";
constexpr const char* kInitCommand =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'";
constexpr unsigned long kColumnBuffer = 1024;
constexpr size_t kAccountColumn = 3;
constexpr size_t kTypeColumn = 7;
constexpr std::string_view kDumpedTypes[] = {"cash",   "cash-CC", "cash-DC",
                                             "wallet", "arrears", "REVERSAL"};

void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "dump client: %s: %s\n", what, detail);
  std::exit(1);
}

// A prepared statement whose results are read as text.
struct Statement {
  MYSQL_STMT* stmt = nullptr;
  std::vector<MYSQL_BIND> results;
  std::vector<std::vector<char>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  Statement(MYSQL* mysql, std::string_view sql) {
    stmt = mysql_stmt_init(mysql);
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      Fail("prepare", mysql_stmt_error(stmt));
    }
    const unsigned nf = mysql_stmt_field_count(stmt);
    results.assign(nf, MYSQL_BIND{});
    buffers.assign(nf, std::vector<char>(kColumnBuffer));
    lengths.assign(nf, 0);
    nulls.assign(nf, 0);
    errors.assign(nf, 0);
    for (unsigned k = 0; k < nf; ++k) {
      MYSQL_BIND& b = results[k];
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers[k].data();
      b.buffer_length = kColumnBuffer;
      b.length = &lengths[k];
      b.is_null = &nulls[k];
      b.error = &errors[k];
    }
    if (mysql_stmt_bind_result(stmt, results.data()) != 0) {
      Fail("bind result", mysql_stmt_error(stmt));
    }
  }
  ~Statement() { mysql_stmt_close(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the texts and executes.
  void Execute(const std::vector<std::string>& params) {
    std::vector<MYSQL_BIND> binds(params.size(), MYSQL_BIND{});
    std::vector<unsigned long> lens(params.size());
    for (size_t k = 0; k < params.size(); ++k) {
      binds[k].buffer_type = MYSQL_TYPE_STRING;
      binds[k].buffer = const_cast<char*>(params[k].data());
      binds[k].buffer_length = params[k].size();
      lens[k] = params[k].size();
      binds[k].length = &lens[k];
    }
    if (mysql_stmt_bind_param(stmt, binds.data()) != 0) Fail("bind", mysql_stmt_error(stmt));
    if (mysql_stmt_execute(stmt) != 0) Fail("execute", mysql_stmt_error(stmt));
  }
  std::string Column(size_t k) const {
    if (nulls[k]) return {};
    return std::string(buffers[k].data(), std::min<unsigned long>(lengths[k], kColumnBuffer));
  }
};

bool Dumped(std::string_view type) {
  for (auto t : kDumpedTypes) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s SOCKET DATABASE PORTAL START END RUNS\n", argv[0]);
    return 2;
  }
  const std::string portal = argv[3], start = argv[4], end = argv[5];
  const int runs = std::atoi(argv[6]);
  if (mysql_library_init(0, nullptr, nullptr) != 0) Fail("init", "mysql_library_init");
  MYSQL* mysql = mysql_init(nullptr);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_INIT_COMMAND, kInitCommand);
  if (!mysql_real_connect(mysql, nullptr, "root", "", argv[2], 0, argv[1], 0)) {
    Fail("connect", mysql_error(mysql));
  }
  {
    Statement rows(mysql, kRows);
    Statement customer(mysql, kCustomer);
    for (int run = 0; run < runs; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      rows.Execute({portal, start, end});
      if (mysql_stmt_store_result(rows.stmt) != 0) Fail("store", mysql_stmt_error(rows.stmt));
      long long dumped = 0, found = 0;
      for (;;) {
        const int rc = mysql_stmt_fetch(rows.stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) Fail("fetch", mysql_stmt_error(rows.stmt));
        if (!Dumped(rows.Column(kTypeColumn))) continue;
        const std::string account = rows.Column(kAccountColumn);
        customer.Execute({portal, account, account});
        while (mysql_stmt_fetch(customer.stmt) != MYSQL_NO_DATA) ++found;
        mysql_stmt_free_result(customer.stmt);
        ++dumped;
      }
      mysql_stmt_free_result(rows.stmt);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("rows=%lld customers=%lld seconds=%.3f rows/s=%.0f\n", dumped, found, s,
                  dumped / s);
    }
  }
  mysql_close(mysql);
  mysql_library_end();
  return 0;
}
