# adjust - an adjustment file of BENCH_ADJUST_ROWS rows (default 10000;
#         1000000 for the large file) POSTed to "/transactions/adjust": odd
#         rows fund a customer's wallet by 25.00, even rows put an arrear of
#         40.00 on another customer; rows/s from the request to the answer,
#         beside one multi-row SQL script writing the same rows (transactions,
#         movements, wallets, arrears and legs) in one transaction; RSS and
#         CPU time as for arrears. Uses a database of its own.
#         The service file is posted BENCH_FILE_RUNS times in a row (default
#         1; the same in arrears, adjust and walletadj), each run's rows/s
#         printed: the runs after the first meet accounts that already hold
#         the rows of the earlier ones. BENCH_CHUNKED=1 posts the file
#         chunked (no length), as a client streaming it would.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_adjust() {
  local n="${BENCH_ADJUST_ROWS:-10000}"
  local dbname="${VANTU_DB_NAME}_bench_adj" port="${BENCH_PORT:-18095}" token="bench-adjust-token"
  bench_db "$dbname"
  bench_portal "$dbname"
  # One customer per row, each with a currency meter; nobody takes notices,
  # and the notice template exists.
  sql "$dbname" -e "$(seed_customers_sql "$n" meters)
    INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable)
      VALUES ('bench', 'Electric', 'electricity', '4400', 1);
    INSERT INTO content (portal, contentid, lang, content, comments)
      VALUES ('bench', 'smscurrwalladj', 'en', 'Adjusted [amount] on [account], wallet [wallet]', '');
    ANALYZE TABLE customers, meters" >/dev/null
  { echo "account,startdate,amount,paid,payplan"
    seq 1 "$n" | awk '{ if ($1 % 2) printf "A%07d,,25,,\n", $1; else printf "A%07d,2024-01-15T00:00:00Z,-40,,monthly\n", $1 }'
  } >"$WORK/adjust.csv"
  # The same rows as one multi-row SQL script in one transaction.
  cat >"$WORK/adjust.sql" <<SQL
START TRANSACTION;
CREATE TEMPORARY TABLE f (account VARCHAR(64) PRIMARY KEY, seq BIGINT, n BIGINT, t BIGINT);
INSERT INTO f (account, seq) SELECT CONCAT('A', LPAD(seq, 7, '0')), seq FROM seq_1_to_$n;
SELECT uniq FROM wallet WHERE portal = 'bench' AND wallet IN (SELECT account FROM f WHERE seq % 2 = 1) ORDER BY wallet FOR UPDATE;
SELECT uniq FROM customers WHERE portal = 'bench' AND account IN (SELECT account FROM f WHERE seq % 2 = 0) ORDER BY account FOR UPDATE;
INSERT INTO wallet (portal, wallet, balance) SELECT 'bench', account, 0 FROM f WHERE seq % 2 = 1;
INSERT INTO transactions (portal, login, account, locid, serialnumber, created, type, authcode, source, status, paid, currency, amount, other, units)
  SELECT 'bench', 'system', f.account, m.locid, m.serialnumber, NOW(), 'CREDIT', '0', 'api', 'APPROVED', 25.00, 'USD', 25.00, 25.00, 'kWh'
  FROM f JOIN meters m ON m.portal = 'bench' AND m.account = f.account WHERE f.seq % 2 = 1 ORDER BY f.account;
UPDATE f SET n = 1 + COALESCE((SELECT MAX(arrearsid) FROM specialarrears s WHERE s.portal = 'bench' AND s.account = f.account), 0) WHERE seq % 2 = 0;
INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid)
  SELECT 'bench', 'system', account, NOW(), 'arrears', 'import', 'APPROVED', 'ARREARS', -40.00,
         CONCAT('bench|system|', account, '|40.000000Special Arrears Created by import'), 0 FROM f WHERE seq % 2 = 0 ORDER BY account;
UPDATE f JOIN transactions t ON t.portal = 'bench' AND t.account = f.account SET f.t = t.uniq;
INSERT INTO walltrans (portal, wallet, login, created, type, \`transaction\`, amount, description)
  SELECT 'bench', account, 'system', NOW(), 'FUND', t, 25.00, CONCAT('system CREDITED \$25.00 into wallet ', account) FROM f WHERE seq % 2 = 1;
UPDATE wallet w JOIN (SELECT wallet, SUM(amount) AS total FROM walltrans WHERE portal = 'bench' GROUP BY wallet) m ON m.wallet = w.wallet
  SET w.balance = m.total WHERE w.portal = 'bench';
INSERT INTO specialarrears (portal, account, arrearsid, created, \`transaction\`, arrearstype, payplan, amount, login, startdate)
  SELECT 'bench', account, n, NOW(), t, 'Electric', 'monthly', -40.00, 'system', '2024-01-15 00:00:00' FROM f WHERE seq % 2 = 0;
INSERT INTO gl (portal, login, account, created, source, \`transaction\`, coa, debit, credit, description, arrearid, artrans)
  SELECT 'bench', 'system', account, NOW(), 'import', t, '1110', 40.00, 0, 'Outstanding arrears amounts imported', n, 1 FROM f WHERE seq % 2 = 0
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', t, '4400', 0, 40.00, 'Outstanding arrears amounts imported', n, 1 FROM f WHERE seq % 2 = 0;
COMMIT;
SQL
  local clear="DELETE FROM transactions; DELETE FROM specialarrears; DELETE FROM gl; DELETE FROM walltrans; DELETE FROM wallet"

  service_config "$WORK/adjust.toml" "$port" "$dbname" "$token" "[portals.bench]
trans_adj_arrears_coa = 4400"
  ./build/release/src/vantu-api --config "$WORK/adjust.toml" 2>"$WORK/service-adjust.log" & PIDS+=($!); disown
  local spid=$!
  wait_port "$port"
  echo "== adjustment file of $n rows (half funds: transaction, movement, wallet; half arrears: transaction, arrears row, 2 legs; $(du -h "$WORK/adjust.csv" | cut -f1) CSV) =="
  local t0 t1 code before run
  local cpu0 cpu1
  local written
  for run in $(seq 1 "${BENCH_FILE_RUNS:-1}"); do
    before="$(rss_kb "$spid" VmRSS)"
    rss_reset "$spid"
    cpu0="$(cpu_mark "$spid")"
    t0="$(date +%s.%N)"
    code="$(curl -s -o "$WORK/adjust.answer" -w '%{http_code}' -X POST --data-binary @"$WORK/adjust.csv" \
      -H "Authorization: token system:$token" ${BENCH_CHUNKED:+-H "Transfer-Encoding: chunked"} \
      "http://127.0.0.1:$port/transactions/adjust?portal=bench")"
    t1="$(date +%s.%N)"
    cpu1="$(cpu_mark "$spid")"
    written="$(sql -N "$dbname" -e "SELECT (SELECT COUNT(*) FROM walltrans) + (SELECT COUNT(*) FROM specialarrears)")"
    awk -v a="$t0" -v b="$t1" -v n="$n" -v c="$code" -v r="$written" -v run="$run" \
      'BEGIN { printf "service  run %d: HTTP %s, %s rows written, %.2f s, %.0f rows/s\n", run, c, r, b - a, n / (b - a) }' \
      >"$WORK/adj-run"
    cat "$WORK/adj-run"
    [ "$run" = 1 ] && cp "$WORK/adj-run" "$WORK/adj-service"
    [ "$code" = 200 ] || head -c 300 "$WORK/adjust.answer"
    cpu_line service "$cpu0" "$cpu1"
    rss_report "$spid" "$before" "$WORK/adjust.csv"
  done
  sql "$dbname" -e "$clear"
  cpu0="$(cpu_mark "$spid")"
  t0="$(date +%s.%N)"
  sql "$dbname" <"$WORK/adjust.sql" >/dev/null
  t1="$(date +%s.%N)"
  cpu1="$(cpu_mark "$spid")"
  written="$(sql -N "$dbname" -e "SELECT (SELECT COUNT(*) FROM walltrans) + (SELECT COUNT(*) FROM specialarrears)")"
  awk -v a="$t0" -v b="$t1" -v n="$n" -v r="$written" \
    'BEGIN { printf "script   mariadb client, one multi-row script in one transaction, %s rows written, %.2f s, %.0f rows/s\n", r, b - a, n / (b - a) }' \
    | tee "$WORK/adj-script"
  cpu_line script "$cpu0" "$cpu1"
  awk '{ for (i = 1; i <= NF; i++) if ($i == "rows/s") v[NR] = $(i - 1) } END { printf "ratio: %.0f%% of the script\n", 100 * v[1] / v[2] }' \
    "$WORK/adj-service" "$WORK/adj-script"
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}
