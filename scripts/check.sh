#!/usr/bin/env bash
# Checks that no test sees: the whole tree is formatted with clang-format
# (.clang-format at the top), and includes between the folders of src/ point
# one way (scripts/check_includes.py). Prints each offence and exits non-zero.
#   scripts/check.sh         check
#   scripts/check.sh --fix   reformat the tree in place, then check
set -uo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"

mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.h' 'src/*.cpp' 'tests/*.h' \
  'tests/*.cpp' 'bench/*.h' 'bench/*.cpp' 'fuzz/*.cpp' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
fi

rc=0
# One run over every file; each complaint begins with "<file>:<line>:<col>: ".
mapfile -t unformatted < <(clang-format --dry-run "${files[@]}" 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: \(warning\|error\): .*/\1/p' | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check: not formatted (run scripts/check.sh --fix):"
  printf '  %s\n' "${unformatted[@]}"
  rc=1
fi
if ! python3 scripts/check_includes.py src; then
  echo "check: includes point the wrong way (see above)"
  rc=1
fi
[ $rc -eq 0 ] && echo "check: format and includes OK"
exit $rc
