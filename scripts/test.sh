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
trap 'bash "$REPO/scripts/db.sh" stop' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset "$PRESET" -j "$(nproc)" "$@"
