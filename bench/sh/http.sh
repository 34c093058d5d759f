# http  - "/health-check" of the service with wrk at 64 and 256 keep-alive
#         connections, side by side with a minimal Beast server answering the
#         same bytes.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_http() {
  local sport mport
  sport=18080; mport=18081
  service_config "$WORK/config.toml" "$sport" "$VANTU_DB_NAME" ""
  ./build/release/src/vantu-api --config "$WORK/config.toml" 2>"$WORK/service.log" & PIDS+=($!); disown
  ./build/release/bench/bench_min_server "$mport" "$IO_THREADS" & PIDS+=($!); disown
  wait_port "$sport"; wait_port "$mport"
  echo "== /health-check, wrk $THREADS threads, $DURATION per run =="
  for c in 64 256; do
    run_wrk service "http://127.0.0.1:$sport/health-check" "$c"
    run_wrk minimal-beast "http://127.0.0.1:$mport/health-check" "$c"
    awk -v a="$(cat "$WORK/rps-service-$c")" -v b="$(cat "$WORK/rps-minimal-beast-$c")" -v c="$c" \
      'BEGIN { printf "ratio at %s connections: %.0f%% of the minimal server\n", c, 100*a/b }'
  done
}
