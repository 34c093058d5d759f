#!/usr/bin/env bash
# Benchmarks (print figures, assert nothing):
#   http  - "/health-check" of the service with wrk at 64 and 256 keep-alive
#           connections, side by side with a minimal Beast server answering the
#           same bytes.
#   reads - the meter-read import: a CSV file of BENCH_READ_ROWS readings
#           (default 100000) of BENCH_READ_METERS registered meters (default
#           1000) POSTed to "/meters/reads/insert"; rows/s from the 202 answer
#           until the last row is stored, side by side with loading the same
#           rows into a fresh copy of meterreads with LOAD DATA LOCAL INFILE
#           through the mariadb client. Uses a database of its own.
#           BENCH_READ_ORDER=shuffled (or the name reads-shuffled): the same
#           rows in a random order (a backfill), on both sides.
#           BENCH_READ_IMPORTS=N: N imports in a row (the readings emptied
#           before each), with the service's RSS after each.
#   getmeter    - GET "/meters/get-meter" with token authentication at 64 and
#                 256 keep-alive connections, the serial number drawn per request
#                 over 100,000 meters (bench/lookup.lua), side by side with
#                 bench_plain_client: as many threads (one connection each)
#                 running the SQL statements that the service issues for one such
#                 request, taken from the server's general query log, for the
#                 same time. Uses a database of its own (bench/lookup_seed.sql).
#   getcustomer - the same for GET "/customers/get-customer", the account drawn
#                 over 100,000 customers.
#   dump  - GET "/transactions/dump" of a day holding BENCH_DUMP_ROWS sales
#           (default 100000) of as many customers: rows/s from the request to
#           the last byte of the answer (curl), side by side with
#           bench_dump_client running the service's SELECT and customer
#           lookups on one connection. Uses a database of its own.
#   balances - the bulk wallet balances (GetBulkWalletBalances, six workers)
#           of BENCH_BAL_ACCOUNTS accounts (default 10000), one currency meter
#           each, accounts/s, side by side with one SQL statement computing the
#           same per-meter balances (bench_bulk_balances). Uses a database of
#           its own.
#   sms   - BENCH_SMS_MESSAGES queued SMS (default 2000) of 5 portals delivered by
#           the service's SMS pass through the Clickatell gateway against a
#           loopback stand-in that answers at once, beside the test gateway:
#           messages/s from the first pick-up to the last "SENT" and the share
#           of the pass cap of ten messages per portal per second
#           (bench_sms_delivery). Uses a database of its own.
#   report - GET "/vendor/report" "VendorShift" over BENCH_REPORT_ROWS
#           transactions (default 100000) of one vendor group: rows/s from the
#           request to the last byte (curl), side by side with the same SELECT
#           exported as tab-separated text by the mariadb client. Uses a
#           database of its own.
#   arrears - an arrears file of BENCH_ARREARS_ROWS rows (default 10000), each
#           250.00 with 40.00 paid, POSTed to "/file-importer/balance-adj/arrears":
#           rows/s from the request to the answer (curl), side by side with a
#           plain SQL script doing the same inserts (numbers drawn as MAX + 1)
#           in one transaction through the mariadb client. Uses a database of
#           its own.
#   trinity - the bulk import of a customers file of BENCH_TRINITY_ROWS new
#           customers (default 100000) that link nothing, POSTed to
#           "/file-importer/trinity/import"; rows/s from the request to the
#           answer, side by side with loading the same rows into a fresh copy
#           of customers with LOAD DATA LOCAL INFILE through the mariadb
#           client. Uses a database of its own.
#   meters - the bulk import of a meters file of BENCH_METER_ROWS new meters
#           (default 100000) that link nothing, each with an opening read,
#           POSTed to "/file-importer/trinity/import"; rows/s from the request
#           to the answer, side by side with loading the same meters and
#           readings into fresh copies of meters and meterreads with LOAD DATA
#           LOCAL INFILE through the mariadb client (both statements in one
#           client run). Uses a database of its own.
#   soak  - getmeter's set-up, then wrk at 256 connections for BENCH_SOAK
#           (default 600s); the service's RSS after a warm-up and at the end.
#   getmeters - "/meters/get-meters" over 20,000 meters (BENCH_METERS), one
#           request and then 50 at once, with the service's RSS and peak RSS.
#   soak-mixed - a mixed load for BENCH_SOAK seconds (default 600): a read
#           route at 256 connections, e-mails queued at 16, dumps of 30,000
#           sales and meter lists in 4 loops each; RSS at the start, at the
#           end and after 10 s idle.
#   dump also runs 16 dumps at once and prints the service's RSS and peak RSS.
# Usage: scripts/bench.sh [http|reads|reads-shuffled|getmeter|getcustomer|dump|balances|sms|report|arrears|trinity|meters|soak|soak-mixed|getmeters ...]
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantu-api bench_min_server bench_plain_client bench_dump_client bench_bulk_balances bench_sms_delivery | grep -E "error|FAILED" && exit 1
bash scripts/db.sh start >/dev/null
eval "$(bash scripts/db.sh env)"

WORK="$(mktemp -d)"
PIDS=()
DROP_DBS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for d in "${DROP_DBS[@]}"; do
    mariadb --no-defaults --protocol=socket --socket="$VANTU_DB_SOCKET" -uroot \
      -e "DROP DATABASE IF EXISTS \`$d\`" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

DURATION="${BENCH_DURATION:-10s}"
THREADS="${BENCH_THREADS:-4}"
IO_THREADS="$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))"
[ "$IO_THREADS" -gt 4 ] && IO_THREADS=4

# sql ARGS...: the mariadb client as root on the private server's socket.
sql() { mariadb --no-defaults --protocol=socket --socket="$VANTU_DB_SOCKET" -uroot "$@"; }

# bench_db NAME: a fresh database of that name with the schema, dropped at exit.
bench_db() {
  sql -e "DROP DATABASE IF EXISTS \`$1\`;
          CREATE DATABASE \`$1\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  DROP_DBS+=("$1")
  for f in schema/*.sql; do sql "$1" <"$f"; done
}

# bench_portal DB: the portal "bench" (currency USD) with every column a reader needs.
bench_portal() {
  sql "$1" -e "INSERT INTO portals (portal, portalname, header, subheader, footer, welcomepage,
        theme, group1name, group2name, group6name, color1a, color2a, color1b, color2b, vcname,
        created, lastmod, mnytext, mnysymbol, mnyplace, premnysymbol, contact, defaultsgc, stsmode,
        taxperc, payinfomodule, receiptmodule, receiptheader, dailyinterest, taxabbrev)
      VALUES ('bench', 'Bench', 'Header', '', '', '', 'default', 'Residential', 'Commercial',
        'Connection', '#004080', '#ffffff', '#e0e0e0', '#000000', 'Vantu Card', NOW(), NOW(),
        'USD', '\$', 'pre', '\$', '', '600123', 'STS', 15, 'default', 'default', 'Receipt', 0, 'VAT')"
}

wait_port() {
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$1/health-check" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}

# service_config FILE PORT DATABASE TOKEN [MORE_TOML]: the service's
# configuration for a benchmark, on 127.0.0.1:PORT against DATABASE of the
# private server, with the system token TOKEN and MORE_TOML appended.
service_config() {
  cat >"$1" <<TOML
port = "127.0.0.1:$2"
debug = false
system_user_token = "$4"
fcm_token = ""
[database.master]
name = "$3"
host = "$VANTU_DB_SOCKET"
user = "root"
passwd = ""
port = 0
driver = "mysql"
time_zone = "UTC"
${5:-}
TOML
}

run_wrk() {  # name url conns [-s script -- script arguments]
  local name="$1" url="$2" conns="$3" out
  shift 3
  out="$(wrk -t"$THREADS" -c"$conns" -d"$DURATION" --latency "$url" "$@")"
  local rps p99 errs non2xx
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  errs="$(awk '/Socket errors/ {print $0}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  printf '%-14s conns=%-4s req/s=%-10s p99=%-9s non-2xx=%-6s %s\n' "$name" "$conns" "$rps" "$p99" \
    "${non2xx:-0}" "${errs:-socket errors: none}"
  echo "$rps" > "$WORK/rps-$name-$conns"
}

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

now_ns() { date +%s%N; }

# The service's memory from /proc: resident now, peak resident (VmHWM) since
# the start or the last reset_peak, and its threads.
rss_of() { awk '/^VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
peak_of() { awk '/^VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }

# parallel_get N URL OUTDIR [curl args]: N requests at once; prints
# "status-count ... in S s".
parallel_get() {
  local n="$1" url="$2" dir="$3" i t0 t1
  shift 3
  mkdir -p "$dir"
  t0="$(now_ns)"
  for i in $(seq 1 "$n"); do
    curl -s -o "$dir/$i.body" -w '%{http_code}\n' "$@" "$url" >"$dir/$i.code" &
  done
  wait
  t1="$(now_ns)"
  printf '%s in %.3f s' "$(cat "$dir"/*.code | sort | uniq -c | awk '{printf "%s x%s ", $2, $1}')" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')"
}

bench_reads() {  # [sorted|shuffled]
  local order="${1:-${BENCH_READ_ORDER:-sorted}}" imports="${BENCH_READ_IMPORTS:-1}"
  local sport=18090 rows="${BENCH_READ_ROWS:-100000}" meters="${BENCH_READ_METERS:-1000}"
  local dbname="${VANTU_DB_NAME}_bench_reads" token="bench-reads-token"
  local csv="$WORK/reads.csv"
  bench_db "$dbname"
  sql "$dbname" -e "INSERT INTO portals (portal, portalname, mnytext) VALUES ('bench', 'Bench', 'USD');
    INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate)
      SELECT 'bench', 'unassigned', 'unassigned', CONCAT('BM', LPAD(seq, 6, '0')),
             CONCAT('BM', LPAD(seq, 6, '0')), 'none', 'UNKNOWN' FROM seq_1_to_$meters"

  # Quarter-hour readings of every meter in time order, ending now; registers
  # in kWh, 0.25 kWh per quarter hour.
  python3 - "$rows" "$meters" "$order" >"$csv" <<'PY'
import random, sys, time
rows, meters, order = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
slots = (rows + meters - 1) // meters
start = (int(time.time()) // 900 - slots) * 900
out = ["metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
       "sumforwardreactive,sumreversereactive,meterstate"]
for i in range(rows):
    m, k = i % meters + 1, i // meters
    t = time.strftime("%Y-%m-%dT%H:%M:00+00:00", time.gmtime(start + 900 * k))
    out.append(f"meter {m},BM{m:06d},,{t},1,{1000 + m * 0.01 + k * 0.25:.3f},0,{k * 0.1:.3f},0,connected")
if order == "shuffled":
    body = out[1:]
    random.Random(7).shuffle(body)
    out = out[:1] + body
sys.stdout.write("\n".join(out) + "\n")
PY

  service_config "$WORK/reads.toml" "$sport" "$dbname" "$token" "[ami_config.bench]
read_avg_days_min = 4
read_usage_threshold = 10
read_max_perc = 300
read_min_perc = 0
read_max_usage = 50"
  ./build/release/src/vantu-api --config "$WORK/reads.toml" 2>"$WORK/service-reads.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"

  echo "== meter-read import: $rows readings of $meters meters, $order ($(du -h "$csv" | cut -f1) CSV) =="
  echo "service RSS before: $(awk '/VmRSS/ {print $2, $3}' "/proc/$spid/status")"
  local round
  for round in $(seq 1 "$imports"); do
  if [ "$round" -gt 1 ]; then
    sql "$dbname" -e "TRUNCATE TABLE meterreads; TRUNCATE TABLE life;
                      UPDATE meters SET meterstate = 'UNKNOWN'"
  fi
  local t_post t0 t1 code
  t_post="$(now_ns)"
  code="$(curl -s -o "$WORK/reads.answer" -w '%{http_code}' --data-binary @"$csv" \
    -H "Authorization: token system:$token" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$sport/meters/reads/insert?portal=bench&source=bench&format=CSV")"
  t0="$(now_ns)"
  echo "answer $code $(cat "$WORK/reads.answer") after $(( (t0 - t_post) / 1000000 )) ms"
  [ "$code" = 202 ] || { tail -n 5 "$WORK/service-reads.log" >&2; return 1; }
  local stored=0 waited=0
  until [ "$stored" -ge "$rows" ]; do
    sleep 0.02
    stored="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads")"
    waited=$((waited + 1))
    if [ "$waited" -gt 30000 ]; then echo "import did not finish ($stored rows)" >&2; return 1; fi
  done
  t1="$(now_ns)"
  local suspect
  suspect="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads WHERE status = 'SUSPECT'")"

  sql "$dbname" -e "DROP TABLE IF EXISTS meterreads_load; CREATE TABLE meterreads_load LIKE meterreads"
  local l0 l1
  l0="$(now_ns)"
  sql --local-infile=1 "$dbname" -e "LOAD DATA LOCAL INFILE '$csv' INTO TABLE meterreads_load
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\n' IGNORE 1 LINES
    (@name, serialnumber, @dev, @dt, @mult, @sfa, @sra, @sfr, @srr, @state)
    SET portal = 'bench', account = 'unassigned', locid = 'unassigned',
        deviceid = IF(@dev = '', serialnumber, @dev), source = 'bench',
        billingtimestamp = STR_TO_DATE(LEFT(@dt, 19), '%Y-%m-%dT%H:%i:%s'), multiplier = @mult,
        sumforwardactive = ROUND(@sfa * 1000), sumreverseactive = ROUND(@sra * 1000),
        sumforwardreactive = ROUND(@sfr * 1000), sumreversereactive = ROUND(@srr * 1000),
        toubucket1wh = ROUND(@sfa * 1000)"
  l1="$(now_ns)"
  local loaded
  loaded="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads_load")"
  awk -v n="$rows" -v a="$((t1 - t0))" -v b="$((l1 - l0))" -v l="$loaded" -v s="$suspect" 'BEGIN {
    ra = n / (a / 1e9); rb = l / (b / 1e9)
    printf "import:    %d rows stored in %.3f s = %.0f rows/s (%d SUSPECT)\n", n, a / 1e9, ra, s
    printf "LOAD DATA: %d rows loaded in %.3f s = %.0f rows/s\n", l, b / 1e9, rb
    printf "ratio: import at %.0f%% of the LOAD DATA rate (budget: at least 25%%)\n", 100 * ra / rb
  }'
  local notes=0
  waited=0
  until [ "$notes" -ge "$meters" ] || [ "$waited" -gt 1500 ]; do
    sleep 0.02
    notes="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM life")"
    waited=$((waited + 1))
  done
  echo "meter states from the readings: $notes state notes after $(( ($(now_ns) - t0) / 1000000 )) ms"
  sleep 1
  echo "service RSS after import $round: $(awk '/VmRSS/ {print $2, $3}' "/proc/$spid/status")"
  done
  kill -INT "$spid" 2>/dev/null || true  # the port is free for the next run
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

# ---- lookups: get-meter and get-customer beside a plain Connector/C client ----
LOOKUP_PORT=18100
LOOKUP_DB=""
LOOKUP_COUNT=100000  # meters and customers of the portal "bench"
LOOKUP_LOGIN="benchapi"
LOOKUP_TOKEN="b3nch-4p1-70k3n-0000-000000000001"  # as in bench/lookup_seed.sql
# name -> "path key format" of the drawn value
declare -A LOOKUP_ROUTES=(
  [getmeter]="/meters/get-meter serialnumber BM%06d"
  [getcustomer]="/customers/get-customer account A%06d"
)

seconds_of() {  # a wrk duration (10s, 2m, 30) in seconds
  case "$1" in
    *m) echo $(( ${1%m} * 60 )) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}

lookup_sql() { mariadb --no-defaults --protocol=socket --socket="$VANTU_DB_SOCKET" -uroot "$@"; }

lookup_get() {  # path key value: one request of the bench caller, the answer on stdout
  curl -s -H "Authorization: token $LOOKUP_LOGIN:$LOOKUP_TOKEN" \
    "http://127.0.0.1:$LOOKUP_PORT$1?portal=bench&$2=$3"
}

# Once per run: the bench database with its rows, the service on it, and the
# SQL statements that the service issues for one request of each route,
# written to $WORK/statements-<name> in the statement-file form of
# bench_plain_client. The server logs the parameter values of a prepared
# statement only when the general query log was on as it was prepared, so the
# log is on from before the service starts until every route is captured.
lookup_setup() {
  [ -n "$LOOKUP_DB" ] && return 0
  LOOKUP_DB="${VANTU_DB_NAME}_bench_lookup"
  lookup_sql -e "DROP DATABASE IF EXISTS \`$LOOKUP_DB\`;
                 CREATE DATABASE \`$LOOKUP_DB\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  DROP_DBS+=("$LOOKUP_DB")
  for f in schema/*.sql; do lookup_sql "$LOOKUP_DB" <"$f"; done
  lookup_sql "$LOOKUP_DB" <bench/lookup_seed.sql
  lookup_sql "$LOOKUP_DB" -e "ANALYZE TABLE meters, customers, systemusers, portals" >/dev/null
  service_config "$WORK/lookup.toml" "$LOOKUP_PORT" "$LOOKUP_DB" ""
  local glog="$WORK/general.log" name path key format first last
  lookup_sql -e "SET GLOBAL log_output = 'FILE'; SET GLOBAL general_log_file = '$glog';
                 SET GLOBAL general_log = 1"
  # Appended, so that the log can be emptied between runs.
  ./build/release/src/vantu-api --config "$WORK/lookup.toml" 2>>"$WORK/service-lookup.log" & PIDS+=($!)
  LOOKUP_PID=$!
  wait_port "$LOOKUP_PORT"
  # Per route: a request that prepares the statements, then between two
  # markers a second request whose executions make the set.
  for name in "${!LOOKUP_ROUTES[@]}"; do
    read -r path key format <<<"${LOOKUP_ROUTES[$name]}"
    # shellcheck disable=SC2059
    first="$(printf "$format" 1)"; last="$(printf "$format" "$LOOKUP_COUNT")"
    lookup_get "$path" "$key" "$first" >/dev/null
    lookup_sql -e "SELECT 'vantu-bench-begin-$name'" >/dev/null
    lookup_get "$path" "$key" "$last" >"$WORK/capture-$name.answer"
    lookup_sql -e "SELECT 'vantu-bench-end-$name'" >/dev/null
    if ! grep -q '"error":0' "$WORK/capture-$name.answer"; then
      echo "$path answers: $(head -c 300 "$WORK/capture-$name.answer")" >&2
      return 1
    fi
  done
  lookup_sql -e "SET GLOBAL general_log = 0"
  for name in "${!LOOKUP_ROUTES[@]}"; do
    read -r path key format <<<"${LOOKUP_ROUTES[$name]}"
    # shellcheck disable=SC2059
    last="$(printf "$format" "$LOOKUP_COUNT")"
    python3 - "$glog" "$name" "$last" "$WORK/statements-$name" >"$WORK/statements-$name.txt" <<'PY'
import re, sys
log, name, key, out = sys.argv[1:5]
line_re = re.compile(r"^(?:\d{6}\s+\d+:\d+:\d+)?\s+(\d+)\s(.+?)\t(.*)$")
entries = []
for line in open(log, encoding="utf-8", errors="replace").read().split("\n"):
    m = line_re.match(line)
    if m:
        entries.append((m.group(1), m.group(2), m.group(3)))

def marker(word):
    return next(i for i, e in enumerate(entries)
                if e[1] == "Query" and f"vantu-bench-{word}-{name}'" in e[2])

begin, end = marker("begin"), marker("end")
client_conns = {entries[begin][0], entries[end][0]}
patterns = [(p, re.compile("^" + "(.*?)".join(re.escape(x) for x in p.split("?")) + "$", re.S))
            for p in (e[2] for e in entries if e[1] == "Prepare")]

def value(text):
    if text.startswith("'") and text.endswith("'"):
        v = re.sub(r"\\(.)", r"\1", text[1:-1])
        return "P\tkey" if v == key else "P\ts\t" + v
    if re.fullmatch(r"-?\d+", text):
        return "P\ti\t" + text
    sys.exit("unsupported parameter in the query log: " + text)

lines, shown = [], []
for conn, cmd, arg in entries[begin + 1:end]:
    if conn in client_conns:
        continue
    if cmd == "Query":
        if key in arg:
            sys.exit("a text query holds the drawn value: " + arg)
        lines.append("Q\t" + arg)
        shown.append(arg)
    elif cmd == "Execute":
        for text, rx in patterns:
            m = rx.match(arg)
            if m:
                lines.append("S\t" + text)
                lines.extend(value(g) for g in m.groups())
                shown.append(text)
                break
        else:
            # Prepared before the log was on: a background task of the
            # service (not this request), unless it holds the drawn value.
            if key in arg:
                sys.exit("no prepared statement matches: " + arg)
if not shown:
    sys.exit("no statements of the request in the query log")
open(out, "w").write("\n".join(lines) + "\n")
print(f"{len(shown)} statements per request (from the general query log):")
for s in shown:
    print("  " + (s if len(s) <= 110 else s[:60] + " ... " + s[-45:]))
PY
  done
}

bench_lookup() {  # name
  local name="$1" path key format
  read -r path key format <<<"${LOOKUP_ROUTES[$name]}"
  lookup_setup
  echo "== $path, token caller, $key drawn over $LOOKUP_COUNT; wrk $THREADS threads, $DURATION per run =="
  cat "$WORK/statements-$name.txt"
  local url="http://127.0.0.1:$LOOKUP_PORT"
  local script=(-s bench/lookup.lua -- "$path" "$key" "$format" "$LOOKUP_COUNT" bench
                "$LOOKUP_LOGIN" "$LOOKUP_TOKEN")
  local c plain prps
  for c in 64 256; do
    wrk -t"$THREADS" -c"$c" -d2s "$url" "${script[@]}" >/dev/null  # warm-up, not counted
    : >"$WORK/service-lookup.log"
    run_wrk service "$url" "$c" "${script[@]}"
    plain="$(./build/release/bench/bench_plain_client "$VANTU_DB_SOCKET" "$LOOKUP_DB" "$c" \
      "$(seconds_of "$DURATION")" "$WORK/statements-$name" "$format" "$LOOKUP_COUNT")"
    prps="$(sed -n 's/.*req\/s=\([0-9.]*\).*/\1/p' <<<"$plain")"
    printf '%-14s conns=%-4s req/s=%-10s (%s)\n' "plain-client" "$c" "$prps" "$plain"
    awk -v a="$(cat "$WORK/rps-service-$c")" -v b="$prps" -v c="$c" \
      'BEGIN { printf "ratio at %s connections: service/plain = %.2f\n", c, a / b }'
  done
}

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

bench_dump() {
  local sport="${BENCH_DUMP_PORT:-18110}" rows="${BENCH_DUMP_ROWS:-100000}" runs="${BENCH_DUMP_RUNS:-3}"
  local dbname="${VANTU_DB_NAME}_bench_dump" token="bench-dump-token"
  bench_db "$dbname"
  # One sale per customer, spread over the day 2021-08-16, cycling through the
  # six dumped types; a few rows of the day before and after stay outside.
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('K', LPAD(seq, 6, '0')), 'bench',
             CONCAT('Customer ', seq) FROM seq_1_to_$rows;
    INSERT INTO transactions (portal, login, account, locid, serialnumber, created, type, paid,
        currency, amount, services, vat, wallet, arrears, wh, bt1wh, bt1amt, vendornumber,
        checknum, checkname, payinfo, units)
      SELECT 'bench', 'cashier', CONCAT('A', LPAD(seq, 6, '0')), CONCAT('L', LPAD(seq, 6, '0')),
             CONCAT('BM', LPAD(seq, 6, '0')),
             TIMESTAMPADD(SECOND, FLOOR((seq - 1) * 86400 / $rows), '2021-08-16 00:00:00'),
             ELT(1 + seq % 6, 'cash', 'cash-CC', 'cash-DC', 'wallet', 'arrears', 'REVERSAL'),
             20, 'USD', 20, IF(seq % 6 = 3, 0, 17.39), 2.61, IF(seq % 6 = 3, 20, 0),
             IF(seq % 6 = 4, 20, 0), 12345, 12345, 17.39, 'V1', seq, 'cheque', seq - 1, 'kWh'
        FROM seq_1_to_$rows;
    INSERT INTO transactions (portal, account, created, type, amount)
      VALUES ('bench', 'A000001', '2021-08-15 23:59:59', 'cash', 1),
             ('bench', 'A000001', '2021-08-17 00:00:00', 'cash', 1);
    ANALYZE TABLE transactions, customers" >/dev/null
  service_config "$WORK/dump.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/dump.toml" 2>"$WORK/service-dump.log" & PIDS+=($!)
  wait_port "$sport"
  local spid="${PIDS[-1]}"
  echo "== /transactions/dump of a day holding $rows sales, $runs runs each =="
  echo "service RSS at start: $(rss_of "$spid"), peak $(peak_of "$spid")"
  reset_peak "$spid"
  local url="http://127.0.0.1:$sport/transactions/dump?portal=bench&end_date=2021-08-16T23:59:59Z"
  local i out code secs n best_service=0 best_plain=0 rate
  for i in $(seq 1 "$runs"); do
    out="$(curl -s -o "$WORK/dump.answer" -w '%{http_code} %{time_total}' \
      -H "Authorization: token system:$token" "$url")"
    read -r code secs <<<"$out"
    n="$(grep -o '"id":' "$WORK/dump.answer" | wc -l || true)"
    rate="$(awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')"
    printf 'service        run %d: status %s, %d rows, %s bytes in %.3f s = %s rows/s\n' "$i" "$code" \
      "$n" "$(stat -c %s "$WORK/dump.answer")" "$secs" "$rate"
    if [ "$code" != 200 ] || [ "$n" != "$rows" ]; then
      head -c 300 "$WORK/dump.answer" >&2; echo >&2; tail -n 5 "$WORK/service-dump.log" >&2; return 1
    fi
    [ "$rate" -gt "$best_service" ] && best_service="$rate"
  done
  echo "service after one dump at a time: RSS $(rss_of "$spid"), peak $(peak_of "$spid")"
  reset_peak "$spid"
  echo "16 dumps at once: $(parallel_get 16 "$url" "$WORK/dump16" \
    -H "Authorization: token system:$token")"
  n="$(grep -o '"id":' "$WORK/dump16/1.body" | wc -l || true)"
  echo "  ($n rows in the first answer); service RSS $(rss_of "$spid"), peak $(peak_of "$spid"), $(threads_of "$spid") threads"
  sleep 10
  echo "  after 10 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  while read -r line; do
    echo "plain-client   $line"
    rate="$(sed -n 's/.*rows\/s=\([0-9]*\).*/\1/p' <<<"$line")"
    [ "$rate" -gt "$best_plain" ] && best_plain="$rate"
  done < <(./build/release/bench/bench_dump_client "$VANTU_DB_SOCKET" "$dbname" bench \
             "2021-08-16 00:00:00" "2021-08-16 23:59:59" "$runs")
  awk -v a="$best_service" -v b="$best_plain" 'BEGIN {
    printf "best: service %d rows/s, plain client %d rows/s: service at %.0f%% (budget: at least 50%%)\n", a, b, 100 * a / b }'
}

bench_balances() {
  local n="${BENCH_BAL_ACCOUNTS:-10000}" runs="${BENCH_BAL_RUNS:-3}"
  local dbname="${VANTU_DB_NAME}_bench_bal"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('K', LPAD(seq, 6, '0')), 'bench',
             CONCAT('Customer ', seq) FROM seq_1_to_$n;
    INSERT INTO meters (portal, account, serialnumber, amiwallet)
      SELECT 'bench', CONCAT('A', LPAD(seq, 6, '0')), CONCAT('BM', LPAD(seq, 6, '0')), 'currency'
        FROM seq_1_to_$n;
    INSERT INTO wallet (portal, wallet, balance)
      SELECT 'bench', CONCAT('A', LPAD(seq, 6, '0')), seq / 100 FROM seq_1_to_$n;
    ANALYZE TABLE customers, meters, wallet" >/dev/null
  echo "== bulk wallet balances of $n accounts, $runs runs each =="
  ./build/release/bench/bench_bulk_balances "$VANTU_DB_SOCKET" "$dbname" bench "$runs"
}

bench_sms() {
  local n="${BENCH_SMS_MESSAGES:-2000}"
  local dbname="${VANTU_DB_NAME}_bench_sms"
  bench_db "$dbname"
  echo "== SMS delivery of $n messages of 5 portals =="
  ./build/release/bench/bench_sms_delivery "$VANTU_DB_SOCKET" "$dbname" "$n" 5 2>/dev/null
}

bench_report() {
  local sport=18120 rows="${BENCH_REPORT_ROWS:-100000}" runs="${BENCH_REPORT_RUNS:-3}"
  local dbname="${VANTU_DB_NAME}_bench_report" token="bench-report-token"
  bench_db "$dbname"
  # One vendor group of ten cashiers selling over one day.
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO systemusers (portal, login, name, active, vendornumber)
      VALUES ('bench', 'cashier0', 'Cashier', 1, 'V1');
    INSERT INTO transactions (portal, login, vendornumber, batchnum, created, account,
        serialnumber, type, wh, arrears, other, services, amount, vendoraddtransfee)
      SELECT 'bench', CONCAT('cashier', seq % 10), 'V1', seq % 3,
             TIMESTAMPADD(SECOND, FLOOR((seq - 1) * 86400 / $rows), '2021-08-16 00:00:00'),
             CONCAT('A', LPAD(seq, 6, '0')), CONCAT('BM', LPAD(seq, 6, '0')),
             ELT(1 + seq % 3, 'cash', 'wallet', 'cash-CC'), 12345, 0, 1.5, 17.39, 20, 0.25
        FROM seq_1_to_$rows;
    ANALYZE TABLE transactions" >/dev/null
  service_config "$WORK/report.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/report.toml" 2>"$WORK/service-report.log" & PIDS+=($!)
  wait_port "$sport"
  echo "== /vendor/report VendorShift over $rows transactions, $runs runs each =="
  local url="http://127.0.0.1:$sport/vendor/report?report=VendorShift&portal=bench&login=cashier0"
  url+="&from_date=2021-08-16&to_date=2021-08-17"
  local i out code secs n best_service=0 best_client=0 rate start end
  for i in $(seq 1 "$runs"); do
    out="$(curl -s -o "$WORK/report.answer" -w '%{http_code} %{time_total}' \
      -H "Authorization: token system:$token" "$url")"
    read -r code secs <<<"$out"
    n="$(grep -o '\\n' "$WORK/report.answer" | wc -l || true)"
    n=$((n - 2))  # the header and the totals line
    rate="$(awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')"
    printf 'service        run %d: status %s, %d rows, %s bytes in %.3f s = %s rows/s\n' "$i" "$code" \
      "$n" "$(stat -c %s "$WORK/report.answer")" "$secs" "$rate"
    if [ "$code" != 200 ] || [ "$n" != "$rows" ]; then
      head -c 300 "$WORK/report.answer" >&2; echo >&2; tail -n 5 "$WORK/service-report.log" >&2; return 1
    fi
    [ "$rate" -gt "$best_service" ] && best_service="$rate"
  done
  local query="SELECT login AS \`Login\`, batchnum AS \`Batch\`,
      DATE_FORMAT(created, '%Y-%m-%d %h:%i') AS \`Created\`, account AS \`Account\`,
      serialnumber AS \`SerialNumber\`, type AS \`Type\`, wh/1000 AS \`kWh\`,
      arrears AS \`Arrears\`, other AS \`Wallet\`, services AS \`Electricity\`,
      amount AS \`Amount\`, vendoraddtransfee AS \`Vendor Fee\` FROM transactions
      WHERE vendornumber = 'V1' AND portal = 'bench' AND created BETWEEN '2021-08-16' AND '2021-08-17'
      ORDER BY login, batch, type, created"
  for i in $(seq 1 "$runs"); do
    start="$(now_ns)"
    sql --batch "$dbname" -e "$query" >"$WORK/report.tsv"
    end="$(now_ns)"
    n=$(($(wc -l <"$WORK/report.tsv") - 1))
    rate="$(awk -v n="$n" -v ns="$((end - start))" 'BEGIN { printf "%.0f", n / (ns / 1e9) }')"
    printf 'mariadb client run %d: %d rows, %s bytes in %.3f s = %s rows/s\n' "$i" "$n" \
      "$(stat -c %s "$WORK/report.tsv")" "$(awk -v ns="$((end - start))" 'BEGIN { print ns / 1e9 }')" "$rate"
    [ "$rate" -gt "$best_client" ] && best_client="$rate"
  done
  awk -v a="$best_service" -v b="$best_client" 'BEGIN {
    printf "best: service %d rows/s, mariadb client %d rows/s: service at %.0f%% (budget: at least 50%%)\n", a, b, 100 * a / b }'
}

bench_arrears() {
  local n="${BENCH_ARREARS_ROWS:-10000}"
  local dbname="${VANTU_DB_NAME}_bench_arr" port=18090 token="bench-arrears-token"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('K', LPAD(seq, 6, '0')), 'bench',
             CONCAT('Customer ', seq) FROM seq_1_to_$n;
    INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable)
      VALUES ('bench', 'Electric', 'electricity', '4400', 1);
    ANALYZE TABLE customers" >/dev/null
  # The file: one arrear per customer, 250.00 of which 40.00 is paid.
  { echo "account,startdate,amount,paid,payplan"
    seq 1 "$n" | awk '{ printf "A%06d,2024-01-15,250,40,monthly\n", $1 }'; } >"$WORK/arrears.csv"
  # The same rows as a plain SQL script in one transaction: per row the arrears
  # and cash transactions, the issuing and payment rows (the number drawn as
  # MAX + 1) and four ledger legs.
  { echo "START TRANSACTION;"
    seq 1 "$n" | awk '{
      a = sprintf("A%06d", $1)
      printf "INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid) VALUES (\x27bench\x27, \x27system\x27, \x27%s\x27, NOW(), \x27arrears\x27, \x27import\x27, \x27APPROVED\x27, \x27ARREARS\x27, -250.00, \x27bench|system|%s|250.000000Special Arrears Created by import\x27, 0);\n", a, a
      printf "SET @t = LAST_INSERT_ID();\n"
      printf "SELECT @n := COALESCE(MAX(arrearsid), 0) + 1 FROM specialarrears WHERE portal = \x27bench\x27 AND account = \x27%s\x27 FOR UPDATE;\n", a
      printf "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, arrearstype, payplan, amount, login, startdate) VALUES (\x27bench\x27, \x27%s\x27, @n, NOW(), @t, \x27Electric\x27, \x27monthly\x27, -250.00, \x27system\x27, \x272024-01-15\x27);\n", a
      printf "INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, credit, description, arrearid, artrans) VALUES (\x27bench\x27, \x27system\x27, \x27%s\x27, NOW(), \x27import\x27, @t, \x271100\x27, 250.00, 0, \x27Outstanding arrears amounts imported\x27, @n, 1), (\x27bench\x27, \x27system\x27, \x27%s\x27, NOW(), \x27import\x27, @t, \x274400\x27, 0, 250.00, \x27Outstanding arrears amounts imported\x27, @n, 1);\n", a, a
      printf "INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid) VALUES (\x27bench\x27, \x27system\x27, \x27%s\x27, NOW(), \x27cash\x27, \x27import\x27, \x27APPROVED\x27, \x27USD\x27, 40.00, \x27bench|system|%s|40.000000\x27, 40.00);\n", a, a
      printf "SET @c = LAST_INSERT_ID();\n"
      printf "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, arrearstype, payplan, amount, login, startdate) VALUES (\x27bench\x27, \x27%s\x27, @n, NOW(), @c, \x27Electric\x27, \x27payment\x27, 40.00, \x27system\x27, \x272024-01-15\x27);\n", a
      printf "INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, credit, description, arrearid, artrans) VALUES (\x27bench\x27, \x27system\x27, \x27%s\x27, NOW(), \x27import\x27, @c, \x271010\x27, 40.00, 0, \x27ArrearsID: 1 Original: $250.00\x27, @n, 1), (\x27bench\x27, \x27system\x27, \x27%s\x27, NOW(), \x27import\x27, @c, \x271100\x27, 0, 40.00, \x27ArrearsID: 1 Original: $250.00\x27, @n, 1);\n", a, a
    }'
    echo "COMMIT;"; } >"$WORK/arrears.sql"
  local clear="DELETE FROM transactions; DELETE FROM specialarrears; DELETE FROM gl"

  service_config "$WORK/config.toml" "$port" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/config.toml" 2>"$WORK/service.log" & PIDS+=($!); disown
  wait_port "$port"
  echo "== arrears import of $n rows (each with a paid part: 2 transactions, 2 arrears rows, 4 legs) =="
  local t0 t1 code
  t0="$(date +%s.%N)"
  code="$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -X POST --data-binary @"$WORK/arrears.csv" \
    -H "Authorization: token system:$token" \
    "http://127.0.0.1:$port/file-importer/balance-adj/arrears?portal=bench&credit=4400")"
  t1="$(date +%s.%N)"
  local rows_service rows_script
  rows_service="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM specialarrears WHERE payplan <> 'payment'")"
  awk -v a="$t0" -v b="$t1" -v n="$n" -v c="$code" -v r="$rows_service" \
    'BEGIN { printf "service  HTTP %s, %s arrears written, %.2f s, %.0f rows/s\n", c, r, b - a, n / (b - a) }' \
    | tee "$WORK/arr-service"
  sql "$dbname" -e "$clear"
  t0="$(date +%s.%N)"
  sql "$dbname" <"$WORK/arrears.sql" >/dev/null
  t1="$(date +%s.%N)"
  rows_script="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM specialarrears WHERE payplan <> 'payment'")"
  awk -v a="$t0" -v b="$t1" -v n="$n" -v r="$rows_script" \
    'BEGIN { printf "script   mariadb client, one transaction, %s arrears written, %.2f s, %.0f rows/s\n", r, b - a, n / (b - a) }' \
    | tee "$WORK/arr-script"
  awk '{ for (i = 1; i <= NF; i++) if ($i == "rows/s") v[NR] = $(i - 1) } END { printf "ratio: %.0f%% of the script\n", 100 * v[1] / v[2] }' \
    "$WORK/arr-service" "$WORK/arr-script"
}

bench_trinity() {
  local sport=18110 rows="${BENCH_TRINITY_ROWS:-100000}"
  local dbname="${VANTU_DB_NAME}_bench_trinity" token="bench-trinity-token"
  local csv="$WORK/customers.csv"
  bench_db "$dbname"
  sql "$dbname" -e "INSERT INTO portals (portal, portalname, mnytext) VALUES ('bench', 'Bench', 'USD');
    INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'AC', 0, 7)"
  python3 - "$rows" >"$csv" <<'PY'
import sys
rows = int(sys.argv[1])
out = ["contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
       "locname,serialnum"]
for i in range(1, rows + 1):
    out.append(f"K{i:07d},Given{i} Middle Family{i},555{i:07d},,555{i:07d},,c{i}@example.org,"
               f"{i} Main Street,,Town,ST,{i % 100000:05d},unassigned,unassigned")
sys.stdout.write("\n".join(out) + "\n")
PY
  service_config "$WORK/trinity.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/trinity.toml" 2>"$WORK/service-trinity.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  echo "== customers import: $rows new customers without links ($(du -h "$csv" | cut -f1) CSV) =="
  local t0 t1 code
  t0="$(now_ns)"
  code="$(curl -s -o "$WORK/trinity.answer" -w '%{http_code}' --data-binary @"$csv" \
    -H "Authorization: token system:$token" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$sport/file-importer/trinity/import?portal=bench&table=customers")"
  t1="$(now_ns)"
  echo "answer $code, $(wc -c <"$WORK/trinity.answer") bytes: $(head -c 120 "$WORK/trinity.answer")..."
  [ "$code" = 200 ] || { tail -n 5 "$WORK/service-trinity.log" >&2; return 1; }
  local stored
  stored="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM customers")"

  sql "$dbname" -e "DROP TABLE IF EXISTS customers_load; CREATE TABLE customers_load LIKE customers"
  local l0 l1
  l0="$(now_ns)"
  sql --local-infile=1 "$dbname" -e "LOAD DATA LOCAL INFILE '$csv' INTO TABLE customers_load
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\n' IGNORE 1 LINES
    (contract, name, phone1, phone2, sms1, sms2, email1, address1, address2, city, state,
     postalcode, @locname, @serial)
    SET portal = 'bench', account = CONCAT('AC', SUBSTR(contract, 2)), passwd = '',
        lastname = SUBSTRING_INDEX(name, ' ', -1),
        firstname = LEFT(name, CHAR_LENGTH(name) - CHAR_LENGTH(SUBSTRING_INDEX(name, ' ', -1)) - 1),
        created = NOW()"
  l1="$(now_ns)"
  local loaded
  loaded="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM customers_load")"
  awk -v n="$stored" -v a="$((t1 - t0))" -v b="$((l1 - l0))" -v l="$loaded" 'BEGIN {
    ra = n / (a / 1e9); rb = l / (b / 1e9)
    printf "import:    %d customers stored in %.3f s = %.0f rows/s\n", n, a / 1e9, ra
    printf "LOAD DATA: %d rows loaded in %.3f s = %.0f rows/s\n", l, b / 1e9, rb
    printf "ratio: import at %.0f%% of the LOAD DATA rate (budget: at least 25%%)\n", 100 * ra / rb
  }'
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

bench_meters() {
  local sport=18130 rows="${BENCH_METER_ROWS:-100000}"
  local dbname="${VANTU_DB_NAME}_bench_meters" token="bench-meters-token"
  local csv="$WORK/meters.csv"
  bench_db "$dbname"
  sql "$dbname" -e "INSERT INTO portals (portal, portalname, mnytext) VALUES ('bench', 'Bench', 'USD')"
  # Every fourth meter keeps units; readings of 0.125 kWh steps.
  python3 - "$rows" >"$csv" <<'PY'
import sys
rows = int(sys.argv[1])
out = ["serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,"
       "addactiveread,server,wallet,contract,locname"]
for i in range(1, rows + 1):
    wallet = "units" if i % 4 == 0 else "currency"
    out.append(f"BM{i:07d},,none,T1,600123,01,1,{i},1,2,,{i * 0.125:.3f},srv1,{wallet},"
               "unassigned,unassigned")
sys.stdout.write("\n".join(out) + "\n")
PY
  service_config "$WORK/meters.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/meters.toml" 2>"$WORK/service-meters.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  echo "== meters import: $rows new meters without links, each with an opening read ($(du -h "$csv" | cut -f1) CSV) =="
  local t0 t1 code
  t0="$(now_ns)"
  code="$(curl -s -o "$WORK/meters.answer" -w '%{http_code}' --data-binary @"$csv" \
    -H "Authorization: token system:$token" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$sport/file-importer/trinity/import?portal=bench&table=meters")"
  t1="$(now_ns)"
  echo "answer $code: $(head -c 120 "$WORK/meters.answer")"
  [ "$code" = 200 ] || { tail -n 5 "$WORK/service-meters.log" >&2; return 1; }
  local stored reads
  stored="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meters")"
  reads="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads")"

  sql "$dbname" -e "DROP TABLE IF EXISTS meters_load, meterreads_load;
    CREATE TABLE meters_load LIKE meters; CREATE TABLE meterreads_load LIKE meterreads"
  local l0 l1
  l0="$(now_ns)"
  sql --local-infile=1 "$dbname" -e "LOAD DATA LOCAL INFILE '$csv' INTO TABLE meters_load
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\n' IGNORE 1 LINES
    (serialnumber, @dev, com, tariff, sgc, ststi, stskeyrev, stsexpnum, sts_base_date, sts_version,
     @maxpower, @read, server, amiwallet, @contract, @locname)
    SET portal = 'bench', id = IF(@dev = '', serialnumber, @dev), account = 'unassigned',
        locid = 'unassigned', subtariff = 'PrePaid', created = NOW();
  LOAD DATA LOCAL INFILE '$csv' INTO TABLE meterreads_load
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\n' IGNORE 1 LINES
    (serialnumber, @dev, @com, @tariff, @sgc, @ti, @keyrev, @keyexp, @basedate, @version,
     @maxpower, @read, @server, @wallet, @contract, @locname)
    SET portal = 'bench', account = 'unassigned', locid = 'unassigned',
        deviceid = IF(@dev = '', serialnumber, @dev), source = 'initial',
        billingtimestamp = NOW(), multiplier = 1, sumforwardactive = @read * 1000, usagediff = 0"
  l1="$(now_ns)"
  local loaded loaded_reads
  loaded="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meters_load")"
  loaded_reads="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads_load")"
  awk -v n="$stored" -v r="$reads" -v a="$((t1 - t0))" -v b="$((l1 - l0))" -v l="$loaded" \
      -v lr="$loaded_reads" 'BEGIN {
    ra = n / (a / 1e9); rb = l / (b / 1e9)
    printf "import:    %d meters and %d readings stored in %.3f s = %.0f rows/s\n", n, r, a / 1e9, ra
    printf "LOAD DATA: %d meters and %d readings loaded in %.3f s = %.0f rows/s\n", l, lr, b / 1e9, rb
    printf "ratio: import at %.0f%% of the LOAD DATA rate (budget: at least 25%%)\n", 100 * ra / rb
  }'
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

# "/meters/get-meters" (public) over a portal of BENCH_METERS (20,000) meters,
# 1 and then 50 requests at once, with the service's peak RSS.
bench_getmeters() {
  local sport="${BENCH_GETMETERS_PORT:-18120}" count="${BENCH_METERS:-20000}" dbname="${VANTU_DB_NAME}_bench_getmeters"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO meters (portal, serialnumber, com)
      SELECT 'bench', CONCAT('GM', LPAD(seq, 8, '0')), IF(seq % 4 = 0, 'STS', 'MultiSpeak')
        FROM seq_1_to_$count; ANALYZE TABLE meters" >/dev/null
  service_config "$WORK/getmeters.toml" "$sport" "$dbname" "bench-getmeters-token"
  ./build/release/src/vantu-api --config "$WORK/getmeters.toml" 2>"$WORK/service-getmeters.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  local url="http://127.0.0.1:$sport/meters/get-meters?portal=bench"
  echo "== /meters/get-meters over $count meters =="
  echo "service RSS at start: $(rss_of "$spid"), peak $(peak_of "$spid")"
  reset_peak "$spid"
  echo "1 request: $(parallel_get 1 "$url" "$WORK/gm1"), $(stat -c %s "$WORK/gm1/1.body") bytes;" \
    "RSS $(rss_of "$spid"), peak $(peak_of "$spid")"
  local round
  for round in 1 2 3; do
    reset_peak "$spid"
    echo "50 at once (round $round): $(parallel_get 50 "$url" "$WORK/gm50-$round");" \
      "RSS $(rss_of "$spid"), peak $(peak_of "$spid"), $(threads_of "$spid") threads"
  done
  sleep 10
  echo "after 10 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  echo "log bytes written: $(stat -c %s "$WORK/service-getmeters.log")"
}

# A mixed load for BENCH_SOAK (default 600) seconds: a public read route at
# 256 connections (wrk), e-mails queued (a write) at 16 connections, and
# dumps of 30,000 sales and meter lists of 20,000 meters, 4 loops each; the
# service's RSS at the start, at the end and after 10 s idle.
bench_soak_mixed() {
  local sport="${BENCH_SOAK_PORT:-18130}" secs="${BENCH_SOAK:-600}" dbname="${VANTU_DB_NAME}_bench_soak" token="bench-soak-token"
  secs="${secs%s}"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO meters (portal, serialnumber, com)
      SELECT 'bench', CONCAT('SM', LPAD(seq, 8, '0')), 'MultiSpeak' FROM seq_1_to_20000;
    INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 6, '0')), CONCAT('K', seq), 'bench', CONCAT('Customer ', seq)
        FROM seq_1_to_30000;
    INSERT INTO transactions (portal, login, account, serialnumber, created, type, amount,
        services, wallet, arrears, wh, vendornumber, checknum, checkname, payinfo)
      SELECT 'bench', 'cashier', CONCAT('A', LPAD(seq, 6, '0')), CONCAT('SM', LPAD(seq, 8, '0')),
             TIMESTAMPADD(SECOND, seq, '2021-08-16 00:00:00'), 'cash', 20, 17.39, 0, 0, 12345,
             'V1', seq, 'cheque', ''
        FROM seq_1_to_30000;
    ANALYZE TABLE meters, customers, transactions" >/dev/null
  service_config "$WORK/soak.toml" "$sport" "$dbname" "$token" 'force_portal = "bench"'
  ./build/release/src/vantu-api --config "$WORK/soak.toml" 2>"$WORK/service-soak.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  local base="http://127.0.0.1:$sport" auth="Authorization: token system:$token"
  echo "== mixed soak for ${secs} s: reads at 256 connections, e-mail writes at 16, dumps and meter lists in 4 loops each =="
  echo "service at start: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  reset_peak "$spid"
  local end=$(( $(date +%s) + secs )) loops=() i
  for i in 1 2 3 4; do
    ( n=0; while [ "$(date +%s)" -lt "$end" ]; do
        curl -s -o /dev/null -H "$auth" "$base/transactions/dump?portal=bench&end_date=2021-08-16T23:59:59Z"
        n=$((n + 1)); done; echo "$n" >"$WORK/soak-dumps-$i" ) & loops+=($!)
    ( n=0; while [ "$(date +%s)" -lt "$end" ]; do
        curl -s -o /dev/null "$base/meters/get-meters?portal=bench"
        n=$((n + 1)); done; echo "$n" >"$WORK/soak-meters-$i" ) & loops+=($!)
  done
  DURATION="${secs}s" run_wrk reads "$base/meters/ami-control/is-holiday?portal=bench&date=2021-08-16" 256 &
  loops+=($!)
  DURATION="${secs}s" run_wrk writes "$base/messaging/email/send?to=a%40example.com&subject=s&body=b" 16 \
    -H "$auth" &
  loops+=($!)
  wait "${loops[@]}"
  echo "dumps: $(cat "$WORK"/soak-dumps-* | awk '{s += $1} END {print s}'), meter lists: $(cat "$WORK"/soak-meters-* | awk '{s += $1} END {print s}')"
  echo "service at the end: RSS $(rss_of "$spid"), peak $(peak_of "$spid"), $(threads_of "$spid") threads"
  sleep 10
  echo "after 10 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  sleep 20
  echo "after 30 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
}

for what in "${@:-http}"; do
  case "$what" in
    http) bench_http ;;
    reads) bench_reads ;;
    reads-shuffled) bench_reads shuffled ;;
    getmeter) bench_lookup getmeter ;;
    getcustomer) bench_lookup getcustomer ;;
    dump) bench_dump ;;
    arrears) bench_arrears ;;
    trinity) bench_trinity ;;
    meters) bench_meters ;;
    soak) bench_soak ;;
    soak-mixed) bench_soak_mixed ;;
    getmeters) bench_getmeters ;;
    balances) bench_balances ;;
    report) bench_report ;;
    sms) bench_sms ;;
    *) echo "unknown benchmark: $what" >&2; exit 2 ;;
  esac
done
