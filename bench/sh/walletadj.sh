# walletadj - a currency fund file and then a unit (kWh) fund file of
#         BENCH_WALLETADJ_ROWS rows each (default 10000; 1000000 for the
#         large file), one row per customer, POSTed to
#         "/file-importer/balance-adj/currency/fund" and ".../units/fund":
#         rows/s from the request to the answer, RSS as for arrears. Uses a
#         database of its own.
#         The service file is posted BENCH_FILE_RUNS times in a row (default
#         1; the same in arrears, adjust and walletadj), each run's rows/s
#         printed: the runs after the first meet accounts that already hold
#         the rows of the earlier ones.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_walletadj() {
  local n="${BENCH_WALLETADJ_ROWS:-10000}"
  local dbname="${VANTU_DB_NAME}_bench_wadj" port="${BENCH_PORT:-18096}" token="bench-walletadj-token"
  bench_db "$dbname"
  bench_portal "$dbname"
  # One customer per row, each with a currency meter; nobody takes notices.
  sql "$dbname" -e "$(seed_customers_sql "$n" meters)
    ANALYZE TABLE customers, meters" >/dev/null
  { echo "account,startdate,amount,paid,payplan"
    seq 1 "$n" | awk '{ printf "A%07d,,25,,\n", $1 }'
  } >"$WORK/walletadj.csv"
  service_config "$WORK/walletadj.toml" "$port" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/walletadj.toml" 2>"$WORK/service-walletadj.log" & PIDS+=($!); disown
  local spid=$!
  wait_port "$port"
  local target t0 t1 code before written run
  for target in currency units; do
    echo "== balance adjustment \"$target\" fund file of $n rows (transaction and movement per row; $(du -h "$WORK/walletadj.csv" | cut -f1) CSV) =="
    for run in $(seq 1 "${BENCH_FILE_RUNS:-1}"); do
      before="$(rss_kb "$spid" VmRSS)"
      rss_reset "$spid"
      t0="$(date +%s.%N)"
      code="$(curl -s -o "$WORK/walletadj.answer" -w '%{http_code}' -X POST --data-binary @"$WORK/walletadj.csv" \
        -H "Authorization: token system:$token" \
        "http://127.0.0.1:$port/file-importer/balance-adj/$target/fund?portal=bench")"
      t1="$(date +%s.%N)"
      if [ "$target" = currency ]; then
        written="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM walltrans")"
      else
        written="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM unitwalltrans")"
      fi
      awk -v a="$t0" -v b="$t1" -v n="$n" -v c="$code" -v r="$written" -v run="$run" -v ld="$(cut -d' ' -f1-3 /proc/loadavg)" \
        'BEGIN { printf "service  run %d: HTTP %s, %s movements written, %.2f s, %.0f rows/s (load %s)\n", run, c, r, b - a, n / (b - a), ld }'
      [ "$code" = 200 ] || head -c 300 "$WORK/walletadj.answer"
      rss_report "$spid" "$before" "$WORK/walletadj.csv"
    done
  done
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}
