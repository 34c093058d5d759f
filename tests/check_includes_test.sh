#!/usr/bin/env bash
# The include check on a copy of src/: the tree as it is passes; a planted
# upward include fails with the file and line; a circle between two areas fails.
set -uo pipefail
REPO="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp -r "$REPO/src" "$work/src"
out="$(python3 "$REPO/scripts/check_includes.py" "$work/src")" || fail "the tree as it is fails: $out"

cp -r "$REPO/src" "$work/up"
lines=$(wc -l < "$work/up/database/meters.cpp")
echo '#include "http/router.h"' >> "$work/up/database/meters.cpp"
out="$(python3 "$REPO/scripts/check_includes.py" "$work/up")" && fail "an upward include passed"
grep -q "^src/database/meters.cpp:$((lines + 1)): .*\"http/router.h\"" <<<"$out" ||
  fail "no file and line in: $out"

cp -r "$REPO/src" "$work/circle"
echo '#include "location/location.h"' >> "$work/circle/connector/connector.cpp"
out="$(python3 "$REPO/scripts/check_includes.py" "$work/circle")" && fail "a circle passed"
grep -q "circle: .*connector -> location" <<<"$out" || fail "no circle reported: $out"
echo "include check: 3 cases passed"
