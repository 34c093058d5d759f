# getmeters - "/meters/get-meters" over 20,000 meters (BENCH_METERS), one
#         request and then 50 at once, with the service's RSS and peak RSS.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

# "/meters/get-meters" (public) over a portal of BENCH_METERS (20,000) meters,
# 1 and then 50 requests at once, with the service's peak RSS.
bench_getmeters() {
  local sport="${BENCH_GETMETERS_PORT:-18120}" count="${BENCH_METERS:-20000}" dbname="${VANTU_DB_NAME}_bench_getmeters"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO meters (portal, serialnumber, com)
      SELECT 'bench', CONCAT('GM', LPAD(seq, 8, '0')), IF(seq % 4 = 0, 'STS', 'MultiSpeak')
        FROM seq_1_to_$count; ANALYZE TABLE meters" >/dev/null
  service_config "$WORK/getmeters.toml" "$sport" "$dbname" "bench-getmeters-token"
  ./build/release/src/vantu-api --config "$WORK/getmeters.toml" 2>"$WORK/service-getmeters.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  local url="http://127.0.0.1:$sport/meters/get-meters?portal=bench"
  echo "== /meters/get-meters over $count meters =="
  echo "service RSS at start: $(rss_of "$spid"), peak $(peak_of "$spid")"
  reset_peak "$spid"
  echo "1 request: $(parallel_get 1 "$url" "$WORK/gm1"), $(stat -c %s "$WORK/gm1/1.body") bytes;" \
    "RSS $(rss_of "$spid"), peak $(peak_of "$spid")"
  local round
  for round in 1 2 3; do
    reset_peak "$spid"
    echo "50 at once (round $round): $(parallel_get 50 "$url" "$WORK/gm50-$round");" \
      "RSS $(rss_of "$spid"), peak $(peak_of "$spid"), $(threads_of "$spid") threads"
  done
  sleep 10
  echo "after 10 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  echo "log bytes written: $(stat -c %s "$WORK/service-getmeters.log")"
}
