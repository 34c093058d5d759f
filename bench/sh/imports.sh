# imports - bulk imports of several portals side by side, each step timed
#         from the request to the answer (customers and locations files
#         that link nothing, POSTed to "/file-importer/trinity/import"):
#         customers files of BENCH_IMPORTS_SIZES rows alone (default
#         "100000 300000 1000000"); while the largest runs in portal p1, a
#         one-row customers file of p2 sent again as a client does on a 429
#         or 503 (after Retry-After) until it is imported, with its time and
#         answers; a locations file of BENCH_IMPORTS_LOCATIONS rows (default
#         200000); two customers files of BENCH_IMPORTS_PAIR rows (default
#         300000) of two portals at once, and one after the other.
#         BENCH_IMPORTS_REPO (default: this checkout) names the checkout
#         whose release service and schema/ are measured, so that another
#         release's figures are taken the same way. Uses a database of its
#         own per step.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

# imports_file TABLE ROWS PREFIX OUT: a file of new records linking nothing,
# keys PREFIX1.. (rows of a million and more are short, to stay within the
# body limit).
imports_file() {
  python3 - "$1" "$2" "$3" >"$4" <<'PY'
import sys
table, rows, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
out = []
if table == "customers":
    out.append("contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,"
               "postalcode,locname,serialnum")
    short = rows > 400000
    for i in range(1, rows + 1):
        if short:
            out.append(f"{prefix}{i},G F,5,,5,,e@x,,,,,,unassigned,unassigned")
        else:
            out.append(f"{prefix}{i},Given{i} Family{i},555{i:07d},,555{i:07d},,c{i}@example.org,"
                       f"{i} Main Street,,Town,ST,{i % 100000:05d},unassigned,unassigned")
else:
    out.append("locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,"
               "meterinstalldate,contract,serialnum")
    for i in range(1, rows + 1):
        out.append(f"{prefix}{i},{i} Main Street,,Town,ST,{i % 100000:05d},1.5,2.5,,unassigned,"
                   "unassigned")
sys.stdout.write("\n".join(out) + "\n")
PY
}

# imports_start NAME: a fresh database with the schema of the measured
# checkout, two portals and the counters, and its service on BENCH_PORT.
imports_start() {
  local repo="$1" db="${VANTU_DB_NAME}_bench_imports"
  sql -e "DROP DATABASE IF EXISTS \`$db\`;
          CREATE DATABASE \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  DROP_DBS+=("$db")
  schema_apply sql "$db" "$repo/schema" >/dev/null || exit 1
  sql "$db" -e "INSERT INTO portals (portal, portalname, mnytext) VALUES ('p1', 'P1', 'USD'),
      ('p2', 'P2', 'USD');
    INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'AC', 0, 7), ('locations', 'L', 0, 7)"
  service_config "$WORK/imports.toml" "$IMPORTS_PORT" "$db" "$IMPORTS_TOKEN"
  "$repo/build/release/src/vantu-api" --config "$WORK/imports.toml" 2>"$WORK/service-imports.log" &
  IMPORTS_PID=$!
  PIDS+=("$IMPORTS_PID")
  wait_port "$IMPORTS_PORT"
}

imports_stop() {
  kill -INT "$IMPORTS_PID" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$IMPORTS_PID" 2>/dev/null || break; sleep 0.1; done
}

# imports_post PORTAL TABLE FILE OUT: one import; prints "status seconds".
imports_post() {
  local t0 t1 code
  t0="$(now_ns)"
  code="$(curl -s -o "$4" -D "$4.head" -w '%{http_code}' --max-time 3600 --data-binary @"$3" \
    -H "Authorization: token system:$IMPORTS_TOKEN" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$IMPORTS_PORT/file-importer/trinity/import?portal=$1&table=$2")"
  t1="$(now_ns)"
  awk -v c="$code" -v d="$((t1 - t0))" 'BEGIN { printf "%s %.3f\n", c, d / 1e9 }'
}

# imports_resend PORTAL TABLE FILE: sends the file until it is imported, as a
# client does: on 429 or 503 again after Retry-After; prints every answer and
# the time from the first send to the import.
imports_resend() {
  local t0 t1 out="$WORK/resend.answer" res code wait n=0
  t0="$(now_ns)"
  while :; do
    n=$((n + 1))
    res="$(imports_post "$1" "$2" "$3" "$out")"
    code="${res%% *}"
    echo "  send $n: $code after ${res#* } s: $(head -c 160 "$out")"
    [ "$code" = 429 ] || [ "$code" = 503 ] || break
    [ "$n" -lt 200 ] || break
    wait="$(awk 'tolower($1) == "retry-after:" {print $2 + 0}' "$out.head")"
    sleep "${wait:-5}"
  done
  t1="$(now_ns)"
  awk -v d="$((t1 - t0))" -v n="$n" 'BEGIN { printf "  imported %.1f s after it was first sent, %d sends\n", d / 1e9, n }'
}

bench_imports() {
  local repo="${BENCH_IMPORTS_REPO:-$PWD}" sizes="${BENCH_IMPORTS_SIZES:-100000 300000 1000000}"
  local locs="${BENCH_IMPORTS_LOCATIONS:-200000}" pair="${BENCH_IMPORTS_PAIR:-300000}" n res largest=0
  IMPORTS_PORT="${BENCH_PORT:-18120}" IMPORTS_TOKEN="bench-imports-token"
  echo "== imports of $repo ($(git -C "$repo" log -1 --format=%h)) =="
  for n in $sizes; do [ "$n" -gt "$largest" ] && largest="$n"; done
  for n in $sizes; do
    imports_file customers "$n" K "$WORK/c-$n.csv"
    imports_start "$repo"
    if [ "$n" = "$largest" ]; then
      imports_file customers 1 Q "$WORK/one.csv"
      echo "customers, $n rows ($(du -h "$WORK/c-$n.csv" | cut -f1)) in p1, a one-row file of p2 meanwhile:"
      imports_post p1 customers "$WORK/c-$n.csv" "$WORK/big.answer" >"$WORK/big.res" &
      local big=$!
      sleep 5
      imports_resend p2 customers "$WORK/one.csv"
      wait "$big"
      res="$(cat "$WORK/big.res")"
    else
      res="$(imports_post p1 customers "$WORK/c-$n.csv" "$WORK/answer")"
    fi
    awk -v n="$n" -v r="$res" 'BEGIN { split(r, a, " ");
      printf "customers, %d rows: answer %s in %.1f s = %.0f rows/s\n", n, a[1], a[2], n / a[2] }'
    imports_stop
  done
  if [ "$locs" -gt 0 ]; then
    imports_file locations "$locs" N "$WORK/l.csv"
    imports_start "$repo"
    res="$(imports_post p1 locations "$WORK/l.csv" "$WORK/answer")"
    awk -v n="$locs" -v r="$res" 'BEGIN { split(r, a, " ");
      printf "locations, %d rows: answer %s in %.1f s = %.0f rows/s\n", n, a[1], a[2], n / a[2] }'
    imports_stop
  fi
  if [ "$pair" -gt 0 ]; then
    imports_file customers "$pair" A "$WORK/a.csv"
    imports_file customers "$pair" B "$WORK/b.csv"
    imports_start "$repo"
    local t0 t1 ra rb
    t0="$(now_ns)"
    imports_post p1 customers "$WORK/a.csv" "$WORK/a.answer" >"$WORK/a.res" &
    local pa=$!
    imports_post p2 customers "$WORK/b.csv" "$WORK/b.answer" >"$WORK/b.res" &
    local pb=$!
    wait "$pa" "$pb"
    t1="$(now_ns)"
    ra="$(cat "$WORK/a.res")" rb="$(cat "$WORK/b.res")"
    awk -v n="$pair" -v d="$((t1 - t0))" -v a="$ra" -v b="$rb" 'BEGIN {
      printf "two customers files of %d rows, p1 and p2 at once: %.1f s in all (p1: %s s, p2: %s s)\n",
        n, d / 1e9, a, b }'
    imports_stop
    imports_file customers "$pair" C "$WORK/c.csv"
    imports_file customers "$pair" D "$WORK/d.csv"
    imports_start "$repo"
    t0="$(now_ns)"
    ra="$(imports_post p1 customers "$WORK/c.csv" "$WORK/a.answer")"
    rb="$(imports_post p2 customers "$WORK/d.csv" "$WORK/b.answer")"
    t1="$(now_ns)"
    awk -v n="$pair" -v d="$((t1 - t0))" -v a="$ra" -v b="$rb" 'BEGIN {
      printf "the same one after the other: %.1f s in all (p1: %s s, p2: %s s)\n", d / 1e9, a, b }'
    imports_stop
  fi
}
