# dump  - GET "/transactions/dump" of a day holding BENCH_DUMP_ROWS sales
#         (default 100000) of as many customers: rows/s from the request to
#         the last byte of the answer (curl), side by side with
#         bench_dump_client running the service's SELECT and customer
#         lookups on one connection. Uses a database of its own.
# dump also runs 16 dumps at once and prints the service's RSS and peak RSS.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_dump() {
  local sport="${BENCH_DUMP_PORT:-18110}" rows="${BENCH_DUMP_ROWS:-100000}" runs="${BENCH_DUMP_RUNS:-3}"
  local dbname="${VANTU_DB_NAME}_bench_dump" token="bench-dump-token"
  bench_db "$dbname"
  # One sale per customer, spread over the day 2021-08-16, cycling through the
  # six dumped types; a few rows of the day before and after stay outside.
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('K', LPAD(seq, 6, '0')), 'bench',
             CONCAT('Customer ', seq) FROM seq_1_to_$rows;
    INSERT INTO transactions (portal, login, account, locid, serialnumber, created, type, paid,
        currency, amount, services, vat, wallet, arrears, wh, bt1wh, bt1amt, vendornumber,
        checknum, checkname, payinfo, units)
      SELECT 'bench', 'cashier', CONCAT('A', LPAD(seq, 6, '0')), CONCAT('L', LPAD(seq, 6, '0')),
             CONCAT('BM', LPAD(seq, 6, '0')),
             TIMESTAMPADD(SECOND, FLOOR((seq - 1) * 86400 / $rows), '2021-08-16 00:00:00'),
             ELT(1 + seq % 6, 'cash', 'cash-CC', 'cash-DC', 'wallet', 'arrears', 'REVERSAL'),
             20, 'USD', 20, IF(seq % 6 = 3, 0, 17.39), 2.61, IF(seq % 6 = 3, 20, 0),
             IF(seq % 6 = 4, 20, 0), 12345, 12345, 17.39, 'V1', seq, 'cheque', seq - 1, 'kWh'
        FROM seq_1_to_$rows;
    INSERT INTO transactions (portal, account, created, type, amount)
      VALUES ('bench', 'A000001', '2021-08-15 23:59:59', 'cash', 1),
             ('bench', 'A000001', '2021-08-17 00:00:00', 'cash', 1);
    ANALYZE TABLE transactions, customers" >/dev/null
  service_config "$WORK/dump.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/dump.toml" 2>"$WORK/service-dump.log" & PIDS+=($!)
  wait_port "$sport"
  local spid="${PIDS[-1]}"
  echo "== /transactions/dump of a day holding $rows sales, $runs runs each =="
  echo "service RSS at start: $(rss_of "$spid"), peak $(peak_of "$spid")"
  reset_peak "$spid"
  local url="http://127.0.0.1:$sport/transactions/dump?portal=bench&end_date=2021-08-16T23:59:59Z"
  local i out code secs n best_service=0 best_plain=0 rate readers="${BENCH_DUMP_READERS:-0}" rpid=""
  if [ "$readers" -gt 0 ]; then
    # The single dumps beside a read route at that many connections.
    echo "(the single dumps beside wrk reading /meters/ami-control/is-holiday at $readers connections)"
    wrk -t"$THREADS" -c"$readers" -d"${BENCH_DUMP_READ_SECS:-900}s" --latency \
      "http://127.0.0.1:$sport/meters/ami-control/is-holiday?portal=bench&date=2021-08-16" \
      >"$WORK/dump-reads.txt" 2>&1 & rpid=$!
    PIDS+=("$rpid")
    sleep 2
  fi
  for i in $(seq 1 "$runs"); do
    out="$(curl -s -o "$WORK/dump.answer" -w '%{http_code} %{time_total}' \
      -H "Authorization: token system:$token" "$url")"
    read -r code secs <<<"$out"
    n="$(grep -o '"id":' "$WORK/dump.answer" | wc -l || true)"
    rate="$(awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')"
    printf 'service        run %d: status %s, %d rows, %s bytes in %.3f s = %s rows/s\n' "$i" "$code" \
      "$n" "$(stat -c %s "$WORK/dump.answer")" "$secs" "$rate"
    if [ "$code" != 200 ] || [ "$n" != "$rows" ]; then
      head -c 300 "$WORK/dump.answer" >&2; echo >&2; tail -n 5 "$WORK/service-dump.log" >&2; return 1
    fi
    [ "$rate" -gt "$best_service" ] && best_service="$rate"
  done
  if [ -n "$rpid" ]; then
    kill -INT "$rpid" 2>/dev/null || true
    wait "$rpid" 2>/dev/null || true
    echo "reads beside them: $(awk '/Requests\/sec/ {print $2 " req/s"} $1=="99%" {print "p99 " $2}' "$WORK/dump-reads.txt" | paste -sd, -)"
  fi
  echo "service after one dump at a time: RSS $(rss_of "$spid"), peak $(peak_of "$spid")"
  reset_peak "$spid"
  echo "16 dumps at once: $(parallel_get 16 "$url" "$WORK/dump16" \
    -H "Authorization: token system:$token")"
  n="$(grep -o '"id":' "$WORK/dump16/1.body" | wc -l || true)"
  echo "  ($n rows in the first answer); service RSS $(rss_of "$spid"), peak $(peak_of "$spid"), $(threads_of "$spid") threads"
  sleep 10
  echo "  after 10 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  while read -r line; do
    echo "plain-client   $line"
    rate="$(sed -n 's/.*rows\/s=\([0-9]*\).*/\1/p' <<<"$line")"
    [ "$rate" -gt "$best_plain" ] && best_plain="$rate"
  done < <(./build/release/bench/bench_dump_client "$VANTU_DB_SOCKET" "$dbname" bench \
             "2021-08-16 00:00:00" "2021-08-16 23:59:59" "$runs")
  awk -v a="$best_service" -v b="$best_plain" 'BEGIN {
    printf "best: service %d rows/s, plain client %d rows/s: service at %.0f%% (budget: at least 50%%)\n", a, b, 100 * a / b }'
}
