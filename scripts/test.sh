#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: packages, a sanitizer
# build (ASan + UBSan), a private MariaDB, every ctest label, then stops the
# database again.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"

bash scripts/setup.sh
PRESET="${VANTU_PRESET:-asan}"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET"

bash scripts/db.sh start
summary="$(mktemp)"
trap 'rm -f "$summary"; bash "$REPO/scripts/db.sh" stop' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
ctest --preset "$PRESET" -j "$(nproc)" "$@" | tee "$summary" || status=$?
# A suite whose set-up fails (its service did not start, the database was
# not there) marks its tests "[  SKIPPED ]", which ctest counts as skipped,
# not failed, however the test program ended. No test here skips itself:
# a skipped test fails the run.
if grep -Eq '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$summary"; then
  echo "test.sh: the tests listed as skipped above did not run: their suite's set-up failed (its output is in build/$PRESET/Testing/Temporary/LastTest.log)" >&2
  # Their output, which ctest shows for failed tests only (the last 150 lines
  # of each: a CI's machine and its log are gone after the run).
  log="build/$PRESET/Testing/Temporary/LastTest.log"
  grep -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$summary" |
    sed -E 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/' | while read -r name; do
    echo "test.sh: the output of $name:" >&2
    awk -v t="Test: $name" '$0 ~ /^[0-9]+\/[0-9]+ Test: / { on = (substr($0, index($0, "Test: ")) == t) }
      on && /^<end of output>/ { on = 0 } on' "$log" | tail -n 150 >&2 || true
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
