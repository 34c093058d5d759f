# soak-mixed - a mixed load for BENCH_SOAK seconds (default 600): a read
#         route at 256 connections, e-mails queued at 16, dumps of 30,000
#         sales and meter lists in 4 loops each; RSS at the start, at the
#         end and after 10, 30 and 90 s idle (the last once the pool has
#         closed its idle database connections).
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

# A mixed load for BENCH_SOAK (default 600) seconds: a public read route at
# 256 connections (wrk), e-mails queued (a write) at 16 connections, and
# dumps of 30,000 sales and meter lists of 20,000 meters, 4 loops each; the
# service's RSS at the start, at the end and after 10 s idle.
bench_soak_mixed() {
  local sport="${BENCH_SOAK_PORT:-18130}" secs="${BENCH_SOAK:-600}" dbname="${VANTU_DB_NAME}_bench_soak" token="bench-soak-token"
  secs="${secs%s}"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO meters (portal, serialnumber, com)
      SELECT 'bench', CONCAT('SM', LPAD(seq, 8, '0')), 'MultiSpeak' FROM seq_1_to_20000;
    INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('K', seq), 'bench', CONCAT('Customer ', seq)
        FROM seq_1_to_30000;
    INSERT INTO transactions (portal, login, account, serialnumber, created, type, amount,
        services, wallet, arrears, wh, vendornumber, checknum, checkname, payinfo)
      SELECT 'bench', 'cashier', CONCAT('A', LPAD(seq, 6, '0')), CONCAT('SM', LPAD(seq, 8, '0')),
             TIMESTAMPADD(SECOND, seq, '2021-08-16 00:00:00'), 'cash', 20, 17.39, 0, 0, 12345,
             'V1', seq, 'cheque', ''
        FROM seq_1_to_30000;
    ANALYZE TABLE meters, customers, transactions" >/dev/null
  service_config "$WORK/soak.toml" "$sport" "$dbname" "$token" "" 'force_portal = "bench"'
  ./build/release/src/vantu-api --config "$WORK/soak.toml" 2>"$WORK/service-soak.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  local base="http://127.0.0.1:$sport" auth="Authorization: token system:$token"
  echo "== mixed soak for ${secs} s: reads at 256 connections, e-mail writes at 16, dumps and meter lists in 4 loops each =="
  echo "service at start: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  # One answer of the write route first: a load of failures would measure nothing.
  echo "one e-mail queued: $(curl -s -H "$auth" "$base/messaging/email/send?to=ab%40example.com&subject=s&body=b" | head -c 300)"
  reset_peak "$spid"
  local end=$(( $(date +%s) + secs )) loops=() i
  for i in 1 2 3 4; do
    ( n=0; while [ "$(date +%s)" -lt "$end" ]; do
        curl -s -o /dev/null -H "$auth" "$base/transactions/dump?portal=bench&end_date=2021-08-16T23:59:59Z"
        n=$((n + 1)); done; echo "$n" >"$WORK/soak-dumps-$i" ) & loops+=($!)
    ( n=0; while [ "$(date +%s)" -lt "$end" ]; do
        curl -s -o /dev/null "$base/meters/get-meters?portal=bench"
        n=$((n + 1)); done; echo "$n" >"$WORK/soak-meters-$i" ) & loops+=($!)
  done
  DURATION="${secs}s" run_wrk reads "$base/meters/ami-control/is-holiday?portal=bench&date=2021-08-16" 256 &
  loops+=($!)
  DURATION="${secs}s" run_wrk writes "$base/messaging/email/send?to=ab%40example.com&subject=s&body=b" 16 \
    -H "$auth" &
  loops+=($!)
  wait "${loops[@]}"
  echo "dumps: $(cat "$WORK"/soak-dumps-* | awk '{s += $1} END {print s}'), meter lists: $(cat "$WORK"/soak-meters-* | awk '{s += $1} END {print s}')"
  echo "service at the end: RSS $(rss_of "$spid"), peak $(peak_of "$spid"), $(threads_of "$spid") threads"
  sleep 10
  echo "after 10 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  sleep 20
  echo "after 30 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads, $(db_conns_of "$spid") database connections"
  # The pool closes connections beyond its core after a minute idle: the
  # figure after that tells what the open connections held.
  sleep 60
  echo "after 90 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads, $(db_conns_of "$spid") database connections"
}
