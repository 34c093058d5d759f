# soak  - getmeter's set-up, then wrk at 256 connections for BENCH_SOAK
#         (default 600s); the service's RSS after a warm-up and at the end.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

# A long get-meter load at 256 connections: the service's RSS after a warm-up
# and at the end of BENCH_SOAK (default 600s).
bench_soak() {
  local path key format
  read -r path key format <<<"${LOOKUP_ROUTES[getmeter]}"
  lookup_setup
  local url="http://127.0.0.1:$LOOKUP_PORT"
  local script=(-s bench/lookup.lua -- "$path" "$key" "$format" "$LOOKUP_COUNT" bench
                "$LOOKUP_LOGIN" "$LOOKUP_TOKEN")
  wrk -t"$THREADS" -c256 -d10s "$url" "${script[@]}" >/dev/null  # warm-up
  echo "service RSS after warm-up: $(awk '/VmRSS/ {print $2, $3}' "/proc/$LOOKUP_PID/status")"
  DURATION="${BENCH_SOAK:-600s}" run_wrk soak "$url" 256 "${script[@]}"
  echo "service RSS after $path at 256 connections for ${BENCH_SOAK:-600s}: $(awk '/VmRSS/ {print $2, $3}' "/proc/$LOOKUP_PID/status")"
}
