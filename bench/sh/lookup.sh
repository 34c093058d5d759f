# getmeter    - GET "/meters/get-meter" with token authentication at 64 and
#               256 keep-alive connections, the serial number drawn per request
#               over 100,000 meters (bench/lookup.lua), side by side with
#               bench_min_db_server (a minimal Beast server, one io_context
#               and one connection per thread, authenticating and running
#               the same statements) and bench_plain_client (threads with one
#               connection each running the SQL statements that the service
#               issues for one such request, taken from the server's general
#               query log), both at the plain client's best thread count of
#               BENCH_PLAIN_THREADS (default "8 16 32 64"); with the CPU time
#               and context switches per request of each. Uses a database of its own (bench/lookup_seed.sql).
# getcustomer - the same for GET "/customers/get-customer", the account drawn
#               over 100,000 customers.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_lookup() {  # name
  local name="$1" path key format
  read -r path key format <<<"${LOOKUP_ROUTES[$name]}"
  lookup_setup
  echo "== $path, token caller, $key drawn over $LOOKUP_COUNT; wrk $THREADS threads, $DURATION per run =="
  cat "$WORK/statements-$name.txt"
  local url="http://127.0.0.1:$LOOKUP_PORT"
  local script=(-s bench/lookup.lua -- "$path" "$key" "$format" "$LOOKUP_COUNT" bench
                "$LOOKUP_LOGIN" "$LOOKUP_TOKEN")
  # The plain client's best thread count (short runs), then the minimal
  # server with as many threads (one connection each).
  local t plain prps best_t=0 best_rps=0
  for t in ${BENCH_PLAIN_THREADS:-8 16 32 64}; do
    plain="$(./build/release/bench/bench_plain_client "$VANTU_DB_SOCKET" "$LOOKUP_DB" "$t" 3 \
      "$WORK/statements-$name" "$format" "$LOOKUP_COUNT")"
    prps="$(sed -n 's/.*req\/s=\([0-9.]*\).*/\1/p' <<<"$plain")"
    echo "plain client, $t threads, 3 s: $prps req/s"
    if awk -v a="$prps" -v b="$best_rps" 'BEGIN { exit !(a > b) }'; then best_t="$t"; best_rps="$prps"; fi
  done
  local mport=$((LOOKUP_PORT + 1))
  ./build/release/bench/bench_min_db_server "$mport" "$best_t" "$VANTU_DB_SOCKET" "$LOOKUP_DB" \
    "$WORK/statements-$name" "$key" "$LOOKUP_LOGIN" 2>"$WORK/min-db-server.log" & PIDS+=($!)
  local mpid=$!
  wait_port "$mport"
  local murl="http://127.0.0.1:$mport"
  local c
  for c in 64 256; do
    wrk -t"$THREADS" -c"$c" -d2s "$url" "${script[@]}" >/dev/null  # warm-up, not counted
    wrk -t"$THREADS" -c"$c" -d2s "$murl" "${script[@]}" >/dev/null
    : >"$WORK/service-lookup.log"
    echo "-- $c connections (load: $(cut -d' ' -f1-3 /proc/loadavg)) --"
    run_wrk_usage service "$LOOKUP_PID" "$url" "$c" "${script[@]}"
    run_wrk_usage minimal-db "$mpid" "$murl" "$c" "${script[@]}"
    plain="$(./build/release/bench/bench_plain_client "$VANTU_DB_SOCKET" "$LOOKUP_DB" "$best_t" \
      "$(seconds_of "$DURATION")" "$WORK/statements-$name" "$format" "$LOOKUP_COUNT")"
    prps="$(sed -n 's/.*req\/s=\([0-9.]*\).*/\1/p' <<<"$plain")"
    printf '%-14s threads=%-4s req/s=%-10s (%s)\n' "plain-client" "$best_t" "$prps" "$plain"
    awk -v a="$(cat "$WORK/rps-service-$c")" -v m="$(cat "$WORK/rps-minimal-db-$c")" -v b="$prps" -v c="$c" \
      'BEGIN { printf "ratio at %s connections: service/minimal = %.2f (goal 0.90), service/plain = %.2f, minimal/plain = %.2f\n", c, a / m, a / b, m / b }'
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^cpu_us\/req=/) { sub(/.*=/, "", $i); v[NR] = $i } }
      END { printf "cpu per request: service/minimal = %.2f (goal at most 1.5)\n", v[1] / v[2] }' \
      "$WORK/usage-service-$c" "$WORK/usage-minimal-db-$c"
  done
  # The port is free for the next lookup mode (the listening sockets share it).
  kill "$mpid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$mpid" 2>/dev/null || break; sleep 0.1; done
}
