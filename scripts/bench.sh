#!/usr/bin/env bash
# Benchmarks (print figures, assert nothing):
#   http  - "/health-check" of the service with wrk at 64 and 256 keep-alive
#           connections, side by side with a minimal Beast server answering the
#           same bytes.
# Usage: scripts/bench.sh [http ...]
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantu-api bench_min_server | grep -E "error|FAILED" && exit 1
bash scripts/db.sh start >/dev/null
eval "$(bash scripts/db.sh env)"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

DURATION="${BENCH_DURATION:-10s}"
THREADS="${BENCH_THREADS:-4}"
IO_THREADS="$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))"
[ "$IO_THREADS" -gt 4 ] && IO_THREADS=4

wait_port() {
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$1/health-check" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}

run_wrk() {  # name port conns
  local out
  out="$(wrk -t"$THREADS" -c"$3" -d"$DURATION" --latency "http://127.0.0.1:$2/health-check")"
  local rps p99 errs non2xx
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  errs="$(awk '/Socket errors/ {print $0}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  printf '%-14s conns=%-4s req/s=%-10s p99=%-9s %s %s\n' "$1" "$3" "$rps" "$p99" \
    "${non2xx:+non-2xx=$non2xx}" "${errs:-socket errors: none}"
  echo "$rps" > "$WORK/rps-$1-$3"
}

bench_http() {
  local sport mport
  sport=18080; mport=18081
  cat > "$WORK/config.toml" <<TOML
port = "127.0.0.1:$sport"
debug = false
system_user_token = ""
fcm_token = ""
[database.master]
name = "$VANTU_DB_NAME"
host = "$VANTU_DB_SOCKET"
user = "root"
passwd = ""
port = 0
driver = "mysql"
time_zone = "UTC"
TOML
  ./build/release/src/vantu-api --config "$WORK/config.toml" 2>"$WORK/service.log" & PIDS+=($!)
  ./build/release/bench/bench_min_server "$mport" "$IO_THREADS" & PIDS+=($!)
  wait_port "$sport"; wait_port "$mport"
  echo "== /health-check, wrk $THREADS threads, $DURATION per run =="
  for c in 64 256; do
    run_wrk service "$sport" "$c"
    run_wrk minimal-beast "$mport" "$c"
    awk -v a="$(cat "$WORK/rps-service-$c")" -v b="$(cat "$WORK/rps-minimal-beast-$c")" -v c="$c" \
      'BEGIN { printf "ratio at %s connections: %.0f%% of the minimal server\n", c, 100*a/b }'
  done
}

for what in "${@:-http}"; do
  case "$what" in
    http) bench_http ;;
    *) echo "unknown benchmark: $what" >&2; exit 2 ;;
  esac
done
