# balances - the bulk wallet balances (GetBulkWalletBalances, six workers)
#         of BENCH_BAL_ACCOUNTS accounts (default 10000), one currency meter
#         each, accounts/s, side by side with one SQL statement computing the
#         same per-meter balances (bench_bulk_balances): BENCH_BAL_RUNS pairs
#         (default 3), the two in turns, with each pair's ratio, the median
#         ratio and the CPU time of the benchmark and of the database server
#         per run. Uses a database of its own.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_balances() {
  local n="${BENCH_BAL_ACCOUNTS:-10000}" runs="${BENCH_BAL_RUNS:-3}"
  local dbname="${VANTU_DB_NAME}_bench_bal"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('K', LPAD(seq, 6, '0')), 'bench',
             CONCAT('Customer ', seq) FROM seq_1_to_$n;
    INSERT INTO meters (portal, account, serialnumber, amiwallet)
      SELECT 'bench', CONCAT('A', LPAD(seq, 6, '0')), CONCAT('BM', LPAD(seq, 6, '0')), 'currency'
        FROM seq_1_to_$n;
    INSERT INTO wallet (portal, wallet, balance)
      SELECT 'bench', CONCAT('A', LPAD(seq, 6, '0')), seq / 100 FROM seq_1_to_$n;
    ANALYZE TABLE customers, meters, wallet" >/dev/null
  echo "== bulk wallet balances of $n accounts, $runs pairs =="
  ./build/release/bench/bench_bulk_balances "$VANTU_DB_SOCKET" "$dbname" bench "$runs" \
    "$VANTU_DB_DIR/mysqld.pid"
}
