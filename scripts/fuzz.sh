#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (own build directory,
# build/fuzz) and runs each (or the TARGETs named) for SECONDS (default 60),
# one after the other, printing what each found. Crashing inputs are kept in build/fuzz/artifacts/<target>/; the
# growing corpus in build/fuzz/corpus/<target>/ (seeded from fuzz/seeds/).
# Exit status 1 when any target found a crash. FUZZ_JOBS (default 1) targets
# run at once, each on one core.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]     (TARGET: csv, templates, ...)
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
RUN_SECONDS="${1:-60}"
TARGETS=(csv read_time json config auth router templates file_rows import_rows callback smtp_replies
  sms_replies push_reply read_files read_kept query cards sts_answers framing body_budget connection_table)
if (($# > 1)); then TARGETS=("${@:2}"); fi

# clang 16 (Debian 12): clang 14 cannot compile libstdc++'s std::expected.
# Installed when missing by scripts/setup.sh, which waits for another apt (the
# system's daily job, often just after a machine boots) instead of failing.
bash "$REPO/scripts/setup.sh" clang-16 libclang-rt-16-dev

BUILD="$REPO/build/fuzz"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVANTU_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target fuzz_targets

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
JOBS="${FUZZ_JOBS:-1}"

# Runs one target; its report goes to build/fuzz/fuzz_<target>.report, and
# the exit status is 1 when it found a crash.
fuzz_one() {
  local t="$1"
  local corpus="$BUILD/corpus/$t"
  local artifacts="$BUILD/artifacts/$t"
  local log="$BUILD/fuzz_$t.log"
  local report="$BUILD/fuzz_$t.report"
  mkdir -p "$corpus" "$artifacts"
  if [[ -d "$REPO/fuzz/seeds/$t" ]]; then cp -n "$REPO/fuzz/seeds/$t"/* "$corpus"/ 2>/dev/null || true; fi
  local status=0
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$RUN_SECONDS" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  {
    echo "== fuzz_$t: ${RUN_SECONDS}s"
    grep -E "^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb" "$log" || true
    echo "   corpus: $(find "$corpus" -type f | wc -l) inputs"
    if ((status != 0)); then
      echo "   FOUND A CRASH (exit $status); log: $log"
      grep -E "ERROR: |runtime error|SUMMARY|Test unit written to" "$log" | head -n 8 | sed 's/^/   /' || true
    else
      echo "   nothing found"
    fi
  } >"$report"
  return $((status != 0))
}

failed=0
running=0
for t in "${TARGETS[@]}"; do
  if ((running >= JOBS)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
for t in "${TARGETS[@]}"; do cat "$BUILD/fuzz_$t.report"; done
exit "$failed"
