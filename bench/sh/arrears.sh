# arrears - an arrears file of BENCH_ARREARS_ROWS rows (default 10000;
#         1000000 for the large file), each 250.00 with 40.00 paid, POSTed to
#         "/file-importer/balance-adj/arrears": rows/s from the request to the
#         answer (curl), side by side with one multi-row SQL script doing the
#         same inserts (set-based INSERT ... SELECT, numbers drawn as MAX + 1)
#         in one transaction through the mariadb client; the service's RSS
#         before, its peak during the file (VmHWM, reset before the request)
#         and its RSS after; the CPU time of the service and of the
#         database server during each side, with the load average. Uses a
#         database of its own.
#         The service file is posted BENCH_FILE_RUNS times in a row (default
#         1; the same in arrears, adjust and walletadj), each run's rows/s
#         printed: the runs after the first meet accounts that already hold
#         the rows of the earlier ones.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_arrears() {
  local n="${BENCH_ARREARS_ROWS:-10000}"
  local dbname="${VANTU_DB_NAME}_bench_arr" port="${BENCH_PORT:-18090}" token="bench-arrears-token"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "$(seed_customers_sql "$n")
    INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable)
      VALUES ('bench', 'Electric', 'electricity', '4400', 1);
    ANALYZE TABLE customers" >/dev/null
  # The file: one arrear per customer, 250.00 of which 40.00 is paid.
  { echo "account,startdate,amount,paid,payplan"
    seq 1 "$n" | awk '{ printf "A%07d,2024-01-15,250,40,monthly\n", $1 }'; } >"$WORK/arrears.csv"
  # The same rows as one multi-row SQL script in one transaction: per row the
  # arrears and cash transactions, the issuing and payment rows (the number
  # drawn as MAX + 1 of the account) and four ledger legs, each table written
  # by set-based statements over the accounts.
  cat >"$WORK/arrears.sql" <<SQL
START TRANSACTION;
CREATE TEMPORARY TABLE f (account VARCHAR(64) PRIMARY KEY, n BIGINT, t BIGINT, c BIGINT);
INSERT INTO f (account) SELECT CONCAT('A', LPAD(seq, 7, '0')) FROM seq_1_to_$n;
SELECT uniq FROM customers WHERE portal = 'bench' AND account IN (SELECT account FROM f) ORDER BY account FOR UPDATE;
UPDATE f SET n = 1 + COALESCE((SELECT MAX(arrearsid) FROM specialarrears s WHERE s.portal = 'bench' AND s.account = f.account), 0);
INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid)
  SELECT 'bench', 'system', account, NOW(), 'arrears', 'import', 'APPROVED', 'ARREARS', -250.00,
         CONCAT('bench|system|', account, '|250.000000Special Arrears Created by import'), 0 FROM f ORDER BY account;
INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid)
  SELECT 'bench', 'system', account, NOW(), 'cash', 'import', 'APPROVED', 'USD', 40.00,
         CONCAT('bench|system|', account, '|40.000000'), 40.00 FROM f ORDER BY account;
UPDATE f JOIN transactions t ON t.portal = 'bench' AND t.account = f.account AND t.type = 'arrears' SET f.t = t.uniq;
UPDATE f JOIN transactions t ON t.portal = 'bench' AND t.account = f.account AND t.type = 'cash' SET f.c = t.uniq;
INSERT INTO specialarrears (portal, account, arrearsid, created, \`transaction\`, arrearstype, payplan, amount, login, startdate)
  SELECT 'bench', account, n, NOW(), t, 'Electric', 'monthly', -250.00, 'system', '2024-01-15' FROM f
  UNION ALL SELECT 'bench', account, n, NOW(), c, 'Electric', 'payment', 40.00, 'system', '2024-01-15' FROM f;
INSERT INTO gl (portal, login, account, created, source, \`transaction\`, coa, debit, credit, description, arrearid, artrans)
  SELECT 'bench', 'system', account, NOW(), 'import', t, '1100', 250.00, 0, 'Outstanding arrears amounts imported', n, 1 FROM f
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', t, '4400', 0, 250.00, 'Outstanding arrears amounts imported', n, 1 FROM f
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', c, '1010', 40.00, 0, CONCAT('ArrearsID: ', n, ' Original: \$250.00'), n, 1 FROM f
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', c, '1100', 0, 40.00, CONCAT('ArrearsID: ', n, ' Original: \$250.00'), n, 1 FROM f;
COMMIT;
SQL
  local clear="DELETE FROM transactions; DELETE FROM specialarrears; DELETE FROM gl"

  service_config "$WORK/config.toml" "$port" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/config.toml" 2>"$WORK/service.log" & PIDS+=($!); disown
  local spid=$!
  wait_port "$port"
  echo "== arrears import of $n rows (each with a paid part: 2 transactions, 2 arrears rows, 4 legs; $(du -h "$WORK/arrears.csv" | cut -f1) CSV) =="
  local t0 t1 code before run
  local cpu0 cpu1
  local rows_service rows_script
  for run in $(seq 1 "${BENCH_FILE_RUNS:-1}"); do
    before="$(rss_kb "$spid" VmRSS)"
    rss_reset "$spid"
    cpu0="$(cpu_mark "$spid")"
    t0="$(date +%s.%N)"
    code="$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -X POST --data-binary @"$WORK/arrears.csv" \
      -H "Authorization: token system:$token" \
      "http://127.0.0.1:$port/file-importer/balance-adj/arrears?portal=bench&credit=4400")"
    t1="$(date +%s.%N)"
    cpu1="$(cpu_mark "$spid")"
    rows_service="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM specialarrears WHERE payplan <> 'payment'")"
    awk -v a="$t0" -v b="$t1" -v n="$n" -v c="$code" -v r="$rows_service" -v run="$run" \
      'BEGIN { printf "service  run %d: HTTP %s, %s arrears written, %.2f s, %.0f rows/s\n", run, c, r, b - a, n / (b - a) }' \
      >"$WORK/arr-run"
    cat "$WORK/arr-run"
    [ "$run" = 1 ] && cp "$WORK/arr-run" "$WORK/arr-service"
    [ "$code" = 200 ] || head -c 300 "$WORK/answer.json"
    cpu_line service "$cpu0" "$cpu1"
    rss_report "$spid" "$before" "$WORK/arrears.csv"
  done
  sql "$dbname" -e "$clear"
  cpu0="$(cpu_mark "$spid")"
  t0="$(date +%s.%N)"
  sql "$dbname" <"$WORK/arrears.sql" >/dev/null
  t1="$(date +%s.%N)"
  cpu1="$(cpu_mark "$spid")"
  rows_script="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM specialarrears WHERE payplan <> 'payment'")"
  awk -v a="$t0" -v b="$t1" -v n="$n" -v r="$rows_script" \
    'BEGIN { printf "script   mariadb client, one multi-row script in one transaction, %s arrears written, %.2f s, %.0f rows/s\n", r, b - a, n / (b - a) }' \
    | tee "$WORK/arr-script"
  cpu_line script "$cpu0" "$cpu1"
  awk '{ for (i = 1; i <= NF; i++) if ($i == "rows/s") v[NR] = $(i - 1) } END { printf "ratio: %.0f%% of the script\n", 100 * v[1] / v[2] }' \
    "$WORK/arr-service" "$WORK/arr-script"
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}
