#!/usr/bin/env bash
# Benchmarks (print figures, assert nothing). Each mode is a file of
# bench/sh/ named after it, whose opening comment says what it measures and
# which settings it takes; reads-shuffled is in reads.sh, getmeter and
# getcustomer in lookup.sh, readorder-pause in readorder.sh. What the modes share (build, database, service
# start, wrk, RSS) is bench/sh/lib.sh.
# The file modes listen on BENCH_PORT (default: a fixed port of each mode).
# Usage: scripts/bench.sh [http|reads|reads-shuffled|reads-pause|getmeter|getcustomer|dump|balances|sms|report|arrears|adjust|walletadj|trinity|meters|contention|soak|soak-mixed|getmeters|cluster|admission|readorder|readorder-pause|readflood|readaccept|keyrace ...]
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
# shellcheck source=bench/sh/lib.sh
source bench/sh/lib.sh

# MODE -> the file of bench/sh/ and the call: the file named after the mode
# defines bench_<mode> ("-" written "_"), but for modes sharing a function.
declare -A BENCH_SOURCED=()
for what in "${@:-http}"; do
  case "$what" in
    reads-shuffled) file=reads; call=(bench_reads shuffled) ;;
    readorder-pause) file=readorder; call=(bench_readorder_pause) ;;
    getmeter|getcustomer) file=lookup; call=(bench_lookup "$what") ;;
    lib|lookup) file="" ;;
    *) file="$what"; call=("bench_${what//-/_}") ;;
  esac
  if [[ ! "$file" =~ ^[a-z][a-z0-9-]*$ || ! -f "bench/sh/$file.sh" ]]; then
    echo "unknown benchmark: $what" >&2; exit 2
  fi
  if [ -z "${BENCH_SOURCED[$file]:-}" ]; then
    # shellcheck source=/dev/null
    source "bench/sh/$file.sh"
    BENCH_SOURCED[$file]=1
  fi
  "${call[@]}"
done
