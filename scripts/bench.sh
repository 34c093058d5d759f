#!/usr/bin/env bash
# Benchmarks (print figures, assert nothing):
#   http  - "/health-check" of the service with wrk at 64 and 256 keep-alive
#           connections, side by side with a minimal Beast server answering the
#           same bytes.
#   reads - the meter-read import: a CSV file of BENCH_READ_ROWS readings
#           (default 100000) of BENCH_READ_METERS registered meters (default
#           1000) POSTed to "/meters/reads/insert"; rows/s from the POST
#           until the last row is stored (the time to the 202 shown apart), side by side with loading the same
#           rows into a fresh copy of meterreads with LOAD DATA LOCAL INFILE
#           through the mariadb client. Uses a database of its own.
#           BENCH_READ_ORDER=shuffled (or the name reads-shuffled): the same
#           rows in a random order (a backfill), on both sides.
#           BENCH_READ_IMPORTS=N: N imports in a row (the readings emptied
#           before each), with the service's RSS after each: before, peak
#           during the import (VmHWM, reset before the POST), after, and the
#           peak's growth as a multiple of the file's size. The body limit
#           (64 MiB) holds some 850,000 rows of this file.
#           BENCH_READ_LOG=FILE keeps the service's log there.
#           BENCH_READ_FORMAT=JSON posts the same readings as a JSON list
#           (format=JSON; the body limit holds some 300,000 of them); the
#           LOAD DATA side still loads the CSV file.
#           Also the CPU time of the service and of the database server from
#           the POST to the last row, and of the server for LOAD DATA.
#   getmeter    - GET "/meters/get-meter" with token authentication at 64 and
#                 256 keep-alive connections, the serial number drawn per request
#                 over 100,000 meters (bench/lookup.lua), side by side with
#                 bench_min_db_server (a minimal Beast server, one io_context
#                 and one connection per thread, authenticating and running
#                 the same statements) and bench_plain_client (threads with one
#                 connection each running the SQL statements that the service
#                 issues for one such request, taken from the server's general
#                 query log), both at the plain client's best thread count of
#                 BENCH_PLAIN_THREADS (default "8 16 32 64"); with the CPU time
#                 and context switches per request of each. Uses a database of its own (bench/lookup_seed.sql).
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
#           same per-meter balances (bench_bulk_balances): BENCH_BAL_RUNS pairs
#           (default 3), the two in turns, with each pair's ratio, the median
#           ratio and the CPU time of the benchmark and of the database server
#           per run. Uses a database of its own.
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
#   arrears - an arrears file of BENCH_ARREARS_ROWS rows (default 10000;
#           1000000 for the large file), each 250.00 with 40.00 paid, POSTed to
#           "/file-importer/balance-adj/arrears": rows/s from the request to the
#           answer (curl), side by side with one multi-row SQL script doing the
#           same inserts (set-based INSERT ... SELECT, numbers drawn as MAX + 1)
#           in one transaction through the mariadb client; the service's RSS
#           before, its peak during the file (VmHWM, reset before the request)
#           and its RSS after; the CPU time of the service and of the
#           database server during each side, with the load average. Uses a
#           database of its own.
#   adjust - an adjustment file of BENCH_ADJUST_ROWS rows (default 10000;
#           1000000 for the large file) POSTed to "/transactions/adjust": odd
#           rows fund a customer's wallet by 25.00, even rows put an arrear of
#           40.00 on another customer; rows/s from the request to the answer,
#           beside one multi-row SQL script writing the same rows (transactions,
#           movements, wallets, arrears and legs) in one transaction; RSS and
#           CPU time as for arrears. Uses a database of its own.
#   walletadj - a currency fund file and then a unit (kWh) fund file of
#           BENCH_WALLETADJ_ROWS rows each (default 10000; 1000000 for the
#           large file), one row per customer, POSTed to
#           "/file-importer/balance-adj/currency/fund" and ".../units/fund":
#           rows/s from the request to the answer, RSS as for arrears. Uses a
#           database of its own.
#   arrears, adjust and walletadj post their service file BENCH_FILE_RUNS times
#           in a row (default 1), each run's rows/s printed: the runs after the
#           first meet accounts that already hold the rows of the earlier ones.
#   trinity - the bulk import of a customers file of BENCH_TRINITY_ROWS new
#           customers (default 100000; 1000000 for the large file, whose rows
#           are shorter to stay within the body limit) that link
#           nothing, with the service's RSS before, peak and after, POSTed to
#           "/file-importer/trinity/import"; rows/s from the request to the
#           answer, side by side with loading the same rows into a fresh copy
#           of customers with LOAD DATA LOCAL INFILE through the mariadb
#           client. Uses a database of its own.
#   meters - the bulk import of a meters file of BENCH_METER_ROWS new meters
#           (default 100000; 1000000 for the large file) that link nothing,
#           each with an opening read, RSS as for trinity,
#           POSTed to "/file-importer/trinity/import"; rows/s from the request
#           to the answer, side by side with loading the same meters and
#           readings into fresh copies of meters and meterreads with LOAD DATA
#           LOCAL INFILE through the mariadb client (both statements in one
#           client run). Uses a database of its own.
#   contention - BENCH_CONTENTION_CLIENTS clients (default 64) for
#           BENCH_CONTENTION_SECONDS (default 60) doing, in turn, currency
#           top-ups of a few accounts (BENCH_CONTENTION_ACCOUNTS, default 8),
#           payments of one external vendor group and reversals of sales of
#           four sellers to those accounts (bench/contention.py, no retries in
#           the client): successes, failures (goal 0), units of work the
#           service ran again after a deadlock or lock wait timeout per 1,000
#           requests (from its stop log), requests/s, and whether every wallet
#           still holds the sum of its movements. Uses a database of its own.
#   soak  - getmeter's set-up, then wrk at 256 connections for BENCH_SOAK
#           (default 600s); the service's RSS after a warm-up and at the end.
#   cluster - the Galera cluster of scripts/cluster.sh with the lookup rows
#           (bench/lookup_seed.sql), three instances each on its own node, and
#           get-meter mixed with top-ups (a one-row currency fund file every
#           BENCH_CLUSTER_EVERY requests, default 10, over the first 1000
#           accounts) spread over them by three wrk runs at once (each
#           BENCH_CLUSTER_CONNECTIONS connections, default 64, one per wrk
#           thread) for BENCH_CLUSTER_DURATION (default 60s): two runs, then a
#           run in which node 2 is killed with SIGKILL BENCH_CLUSTER_KILL_AFTER
#           seconds into the load (default 10) and brought back at once by
#           scripts/cluster.sh under the load, which goes on until
#           BENCH_CLUSTER_AFTER_BACK seconds (default 30) after the node's
#           return (how it caught up and when is printed); then one instance
#           on one node the same way. Prints requests/s, failures (non-200 or an error
#           code), top-ups, the certification failures of the nodes (each a
#           retried or failed unit of work) and the money check after each run:
#           wallets whose balance differs from the sum of their movements; per
#           node the time flow control held commits, the transactions aborted
#           by another node's write (BF aborts), its certification failures
#           and causal reads (units of work run again start once the node
#           caught up); per instance its latency and socket errors (wrk waits 10 s for an
#           answer), and the units of work the instances ran again or that
#           failed after their retries (their stop log lines). Then the
#           per-account check: each top-up's answer recorded by account
#           (bench/cluster.lua: 200, refused, or outcome unknown: 5xx or no
#           answer) against the FUND movements and CREDIT transactions the run
#           added to the account: accounts short of their 200 answers (goal
#           0), FUND movements whose transaction has no row (goal 0), accounts
#           holding more rows than their 200 and unknown answers (stored, yet
#           answered as refused), and whether every node holds the same rows.
#           VANTU_CLUSTER_PORT_BASE and VANTU_CLUSTER_DIR as for scripts/cluster.sh.
#   getmeters - "/meters/get-meters" over 20,000 meters (BENCH_METERS), one
#           request and then 50 at once, with the service's RSS and peak RSS.
#   soak-mixed - a mixed load for BENCH_SOAK seconds (default 600): a read
#           route at 256 connections, e-mails queued at 16, dumps of 30,000
#           sales and meter lists in 4 loops each; RSS at the start, at the
#           end and after 10, 30 and 90 s idle (the last once the pool has
#           closed its idle database connections).
#   dump also runs 16 dumps at once and prints the service's RSS and peak RSS.
# The file modes listen on BENCH_PORT (default: a fixed port of each mode).
# Usage: scripts/bench.sh [http|reads|reads-shuffled|getmeter|getcustomer|dump|balances|sms|report|arrears|adjust|walletadj|trinity|meters|contention|soak|soak-mixed|getmeters|cluster ...]
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantu-api bench_min_server bench_min_db_server bench_plain_client bench_dump_client bench_bulk_balances bench_sms_delivery | grep -E "error|FAILED" && exit 1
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
  # BENCH_KEEP=1 keeps the work directory (the services' logs, wrk's output).
  if [ -n "${BENCH_KEEP:-}" ]; then echo "bench: kept $WORK" >&2; else rm -rf "$WORK"; fi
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
  for _ in $(seq 1 300); do curl -s -o /dev/null "http://127.0.0.1:$1/health-check" && return 0; sleep 0.1; done
  echo "nothing answers on port $1" >&2; return 1
}

# service_config FILE PORT DATABASE TOKEN [MORE_TOML [TOP_TOML]]: the service's
# configuration for a benchmark, on 127.0.0.1:PORT against DATABASE of the
# private server, with the system token TOKEN, MORE_TOML appended (tables)
# and TOP_TOML among the top-level keys.
service_config() {
  cat >"$1" <<TOML
port = "127.0.0.1:$2"
debug = false
system_user_token = "$4"
fcm_token = ""
${6:-}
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

# rss_kb PID FIELD: VmRSS or VmHWM of a process, in kB.
rss_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
# rss_reset PID: the process's peak (VmHWM) starts again from its RSS now.
rss_reset() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
# rss_report PID BEFORE_KB [FILE]: RSS before, the peak since rss_reset, RSS
# now and after 2 s idle, in MB; with FILE also the growth of the peak over
# the RSS before as a multiple of the file's size, and whether the memory was
# given back (after 2 s idle within 100 MB of before).
rss_report() {
  local pid="$1" before="$2" file="${3:-}" peak now idle size=0
  peak="$(rss_kb "$pid" VmHWM)"
  now="$(rss_kb "$pid" VmRSS)"
  sleep 2
  idle="$(rss_kb "$pid" VmRSS)"
  [ -n "$file" ] && size="$(stat -c %s "$file")"
  awk -v b="$before" -v p="$peak" -v n="$now" -v i="$idle" -v f="$size" 'BEGIN {
    printf "service RSS: before %.0f MB, peak %.0f MB, after %.0f MB, after 2 s idle %.0f MB\n",
      b / 1024, p / 1024, n / 1024, i / 1024
    if (f > 0)
      printf "memory: peak growth %.1f x the file (%.1f MB); given back: %s\n",
        (p - b) * 1024 / f, f / 1048576, (i - b <= 100 * 1024) ? "yes" : "no" }'
}

# The service's memory from /proc: resident now, peak resident (VmHWM) since
# the start or the last reset_peak, and its threads.
rss_of() { awk '/^VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
peak_of() { awk '/^VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$1/status"; }
# Unix-socket connections of a process (its database connections, here).
db_conns_of() { ss -xp 2>/dev/null | grep -c "pid=$1,"; }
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
  local format="${BENCH_READ_FORMAT:-CSV}"
  local sport="${BENCH_PORT:-18090}" rows="${BENCH_READ_ROWS:-100000}" meters="${BENCH_READ_METERS:-1000}"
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
  # The same readings as a JSON list, for BENCH_READ_FORMAT=JSON.
  local posted="$csv"
  if [ "$format" = JSON ]; then
    posted="$WORK/reads.json"
    python3 - "$csv" >"$posted" <<'PY'
import csv, json, sys
with open(sys.argv[1], newline="") as f:
    rows = csv.DictReader(f)
    out = []
    for r in rows:
        out.append(json.dumps({
            "metername": r["metername"], "serialnumber": r["serialnumber"],
            "datetime": r["datetime"], "multiplier": 1,
            "sumforwardactive": float(r["sumforwardactive"]), "sumreverseactive": 0,
            "sumforwardreactive": float(r["sumforwardreactive"]), "sumreversereactive": 0,
            "meterstate": r["meterstate"]}, separators=(",", ":")))
sys.stdout.write("[" + ",\n".join(out) + "]\n")
PY
  fi

  service_config "$WORK/reads.toml" "$sport" "$dbname" "$token" "[ami_config.bench]
read_avg_days_min = 4
read_usage_threshold = 10
read_max_perc = 300
read_min_perc = 0
read_max_usage = 50"
  ./build/release/src/vantu-api --config "$WORK/reads.toml" 2>"${BENCH_READ_LOG:-$WORK/service-reads.log}" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"

  echo "== meter-read import: $rows readings of $meters meters, $order ($(du -h "$posted" | cut -f1) $format) =="
  echo "service RSS before: $(awk '/VmRSS/ {print $2, $3}' "/proc/$spid/status")"
  local round
  for round in $(seq 1 "$imports"); do
  if [ "$round" -gt 1 ]; then
    sql "$dbname" -e "TRUNCATE TABLE meterreads; TRUNCATE TABLE life;
                      UPDATE meters SET meterstate = 'UNKNOWN'"
  fi
  local t_post t0 t1 code before cpu0 cpu1 dbpid
  before="$(rss_kb "$spid" VmRSS)"
  rss_reset "$spid"
  dbpid="$(cat "$VANTU_DB_DIR/mysqld.pid")"
  cpu0="$(proc_usage "$spid" | cut -d' ' -f1) $(proc_usage "$dbpid" | cut -d' ' -f1)"
  t_post="$(now_ns)"
  code="$(curl -s -o "$WORK/reads.answer" -w '%{http_code}%{stderr}curl: answer complete %{time_total} s after its start\n' --data-binary @"$posted" \
    -H "Authorization: token system:$token" \
    "http://127.0.0.1:$sport/meters/reads/insert?portal=bench&source=bench&format=$format")"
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
  cpu1="$(proc_usage "$spid" | cut -d' ' -f1) $(proc_usage "$dbpid" | cut -d' ' -f1)"
  local suspect
  suspect="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads WHERE status = 'SUSPECT'")"

  sql "$dbname" -e "DROP TABLE IF EXISTS meterreads_load; CREATE TABLE meterreads_load LIKE meterreads"
  local l0 l1 lcpu0 lcpu1
  lcpu0="$(proc_usage "$dbpid" | cut -d' ' -f1)"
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
  lcpu1="$(proc_usage "$dbpid" | cut -d' ' -f1)"
  local loaded
  loaded="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads_load")"
  awk -v n="$rows" -v a="$((t1 - t_post))" -v w="$((t0 - t_post))" -v b="$((l1 - l0))" -v l="$loaded" \
      -v s="$suspect" -v ld="$(cut -d' ' -f1-3 /proc/loadavg)" -v c0="$cpu0" -v c1="$cpu1" -v lc0="$lcpu0" -v lc1="$lcpu1" \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
    ra = n / (a / 1e9); rb = l / (b / 1e9)
    printf "import:    %d rows stored %.3f s from the POST (%.3f s of it before the 202) = %.0f rows/s (%d SUSPECT)\n", n, a / 1e9, w / 1e9, ra, s
    printf "LOAD DATA: %d rows loaded in %.3f s = %.0f rows/s\n", l, b / 1e9, rb
    printf "ratio: import at %.0f%% of the LOAD DATA rate from the POST (goal: at least 50%%; load %s)\n", 100 * ra / rb, ld
    split(c0, x, " "); split(c1, y, " ")
    printf "cpu from the POST to the last row: service %.2f s, database server %.2f s (with the row counts polled); LOAD DATA: database server %.2f s\n", (y[1] - x[1]) / hz, (y[2] - x[2]) / hz, (lc1 - lc0) / hz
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
  rss_report "$spid" "$before" "$posted"
  done
  kill -INT "$spid" 2>/dev/null || true  # the port is free for the next run
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

# ---- lookups: get-meter and get-customer beside a plain Connector/C client ----
LOOKUP_PORT="${BENCH_LOOKUP_PORT:-18100}"  # and the next port for the minimal server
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

# Only the connection that ran the request: other clients of the server (a
# test run, another benchmark) leave their statements in the log too.
request_conns = {e[0] for e in entries[begin + 1:end]
                 if e[1] == "Execute" and key in e[2] and e[0] not in client_conns}
lines, shown = [], []
for conn, cmd, arg in entries[begin + 1:end]:
    if conn in client_conns or conn not in request_conns:
        continue
    if cmd == "Query":
        if arg.startswith("SET SESSION"):
            continue  # the set-up of a connection opened for this request, not a statement of it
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

# proc_usage PID: "CPU-ticks context-switches" of a process so far (every
# thread alive now; CPU also of threads that ended).
proc_usage() {
  local ticks sw
  ticks="$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat")"
  sw="$(cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }')"
  echo "$ticks $sw"
}

# run_wrk_usage NAME PID URL CONNS ARGS...: run_wrk, then the CPU time and
# context switches of PID per request over the run.
run_wrk_usage() {
  local name="$1" pid="$2" url="$3" conns="$4" before after
  shift 4
  before="$(proc_usage "$pid")"
  run_wrk "$name" "$url" "$conns" "$@"
  after="$(proc_usage "$pid")"
  awk -v b="$before" -v a="$after" -v r="$(cat "$WORK/rps-$name-$conns")" -v d="$(seconds_of "$DURATION")" \
      -v hz="$(getconf CLK_TCK)" -v name="$name" 'BEGIN {
    split(b, x, " "); split(a, y, " "); n = r * d
    printf "%-14s cpu_us/req=%.1f ctxsw/req=%.2f\n", name, (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) / n
  }' | tee "$WORK/usage-$name-$conns"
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
  # The plain client's best thread count (short runs), then the minimal
  # server with as many threads (one connection each).
  local t plain prps best_t=0 best_rps=0
  for t in ${BENCH_PLAIN_THREADS:-8 16 32 64}; do
    plain="$(./build/release/bench/bench_plain_client "$VANTU_DB_SOCKET" "$LOOKUP_DB" "$t" 3 \
      "$WORK/statements-$name" "$format" "$LOOKUP_COUNT")"
    prps="$(sed -n 's/.*req\/s=\([0-9.]*\).*/\1/p' <<<"$plain")"
    echo "plain client, $t threads, 3 s: $prps req/s"
    if awk -v a="$prps" -v b="$best_rps" 'BEGIN { exit !(a > b) }'; then best_t="$t"; best_rps="$prps"; fi
  done
  local mport=$((LOOKUP_PORT + 1))
  ./build/release/bench/bench_min_db_server "$mport" "$best_t" "$VANTU_DB_SOCKET" "$LOOKUP_DB" \
    "$WORK/statements-$name" "$key" "$LOOKUP_LOGIN" 2>"$WORK/min-db-server.log" & PIDS+=($!)
  local mpid=$!
  wait_port "$mport"
  local murl="http://127.0.0.1:$mport"
  local c
  for c in 64 256; do
    wrk -t"$THREADS" -c"$c" -d2s "$url" "${script[@]}" >/dev/null  # warm-up, not counted
    wrk -t"$THREADS" -c"$c" -d2s "$murl" "${script[@]}" >/dev/null
    : >"$WORK/service-lookup.log"
    echo "-- $c connections (load: $(cut -d' ' -f1-3 /proc/loadavg)) --"
    run_wrk_usage service "$LOOKUP_PID" "$url" "$c" "${script[@]}"
    run_wrk_usage minimal-db "$mpid" "$murl" "$c" "${script[@]}"
    plain="$(./build/release/bench/bench_plain_client "$VANTU_DB_SOCKET" "$LOOKUP_DB" "$best_t" \
      "$(seconds_of "$DURATION")" "$WORK/statements-$name" "$format" "$LOOKUP_COUNT")"
    prps="$(sed -n 's/.*req\/s=\([0-9.]*\).*/\1/p' <<<"$plain")"
    printf '%-14s threads=%-4s req/s=%-10s (%s)\n' "plain-client" "$best_t" "$prps" "$plain"
    awk -v a="$(cat "$WORK/rps-service-$c")" -v m="$(cat "$WORK/rps-minimal-db-$c")" -v b="$prps" -v c="$c" \
      'BEGIN { printf "ratio at %s connections: service/minimal = %.2f (goal 0.90), service/plain = %.2f, minimal/plain = %.2f\n", c, a / m, a / b, m / b }'
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^cpu_us\/req=/) { sub(/.*=/, "", $i); v[NR] = $i } }
      END { printf "cpu per request: service/minimal = %.2f (goal at most 1.5)\n", v[1] / v[2] }' \
      "$WORK/usage-service-$c" "$WORK/usage-minimal-db-$c"
  done
  # The port is free for the next lookup mode (the listening sockets share it).
  kill "$mpid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$mpid" 2>/dev/null || break; sleep 0.1; done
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
  local i out code secs n best_service=0 best_plain=0 rate readers="${BENCH_DUMP_READERS:-0}" rpid=""
  if [ "$readers" -gt 0 ]; then
    # The single dumps beside a read route at that many connections.
    echo "(the single dumps beside wrk reading /meters/ami-control/is-holiday at $readers connections)"
    wrk -t"$THREADS" -c"$readers" -d"${BENCH_DUMP_READ_SECS:-900}s" --latency \
      "http://127.0.0.1:$sport/meters/ami-control/is-holiday?portal=bench&date=2021-08-16" \
      >"$WORK/dump-reads.txt" 2>&1 & rpid=$!
    PIDS+=("$rpid")
    sleep 2
  fi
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
  if [ -n "$rpid" ]; then
    kill -INT "$rpid" 2>/dev/null || true
    wait "$rpid" 2>/dev/null || true
    echo "reads beside them: $(awk '/Requests\/sec/ {print $2 " req/s"} $1=="99%" {print "p99 " $2}' "$WORK/dump-reads.txt" | paste -sd, -)"
  fi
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
  echo "== bulk wallet balances of $n accounts, $runs pairs =="
  ./build/release/bench/bench_bulk_balances "$VANTU_DB_SOCKET" "$dbname" bench "$runs" \
    "$VANTU_DB_DIR/mysqld.pid"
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

# seed_customers_sql N [meters]: the SQL of N customers of portal "bench"
# (accounts A0000001..., contracts K0000001...), and with "meters" a currency
# meter each.
seed_customers_sql() {
  echo "INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', LPAD(seq, 7, '0')), CONCAT('K', LPAD(seq, 7, '0')), 'bench',
             CONCAT('Customer ', seq) FROM seq_1_to_$1;"
  [ "${2:-}" = meters ] || return 0
  echo "INSERT INTO meters (portal, account, locid, serialnumber, amiwallet, units)
      SELECT 'bench', CONCAT('A', LPAD(seq, 7, '0')), CONCAT('L', seq), CONCAT('M', seq),
             'currency', 'kWh' FROM seq_1_to_$1;"
}

# cpu_mark PID: "service-ticks database-ticks" so far; cpu_line LABEL MARK0
# MARK1: the CPU seconds of each between two marks, with the load average.
cpu_mark() {
  echo "$(proc_usage "$1" | cut -d' ' -f1) $(proc_usage "$(cat "$VANTU_DB_DIR/mysqld.pid")" | cut -d' ' -f1)"
}
cpu_line() {
  awk -v l="$1" -v a="$2" -v b="$3" -v hz="$(getconf CLK_TCK)" -v ld="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%s cpu: service %.2f s, database server %.2f s (load %s)\n", l, (y[1] - x[1]) / hz, (y[2] - x[2]) / hz, ld }'
}

bench_arrears() {
  local n="${BENCH_ARREARS_ROWS:-10000}"
  local dbname="${VANTU_DB_NAME}_bench_arr" port="${BENCH_PORT:-18090}" token="bench-arrears-token"
  bench_db "$dbname"
  bench_portal "$dbname"
  sql "$dbname" -e "$(seed_customers_sql "$n")
    INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable)
      VALUES ('bench', 'Electric', 'electricity', '4400', 1);
    ANALYZE TABLE customers" >/dev/null
  # The file: one arrear per customer, 250.00 of which 40.00 is paid.
  { echo "account,startdate,amount,paid,payplan"
    seq 1 "$n" | awk '{ printf "A%07d,2024-01-15,250,40,monthly\n", $1 }'; } >"$WORK/arrears.csv"
  # The same rows as one multi-row SQL script in one transaction: per row the
  # arrears and cash transactions, the issuing and payment rows (the number
  # drawn as MAX + 1 of the account) and four ledger legs, each table written
  # by set-based statements over the accounts.
  cat >"$WORK/arrears.sql" <<SQL
START TRANSACTION;
CREATE TEMPORARY TABLE f (account VARCHAR(64) PRIMARY KEY, n BIGINT, t BIGINT, c BIGINT);
INSERT INTO f (account) SELECT CONCAT('A', LPAD(seq, 7, '0')) FROM seq_1_to_$n;
SELECT uniq FROM customers WHERE portal = 'bench' AND account IN (SELECT account FROM f) ORDER BY account FOR UPDATE;
UPDATE f SET n = 1 + COALESCE((SELECT MAX(arrearsid) FROM specialarrears s WHERE s.portal = 'bench' AND s.account = f.account), 0);
INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid)
  SELECT 'bench', 'system', account, NOW(), 'arrears', 'import', 'APPROVED', 'ARREARS', -250.00,
         CONCAT('bench|system|', account, '|250.000000Special Arrears Created by import'), 0 FROM f ORDER BY account;
INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid)
  SELECT 'bench', 'system', account, NOW(), 'cash', 'import', 'APPROVED', 'USD', 40.00,
         CONCAT('bench|system|', account, '|40.000000'), 40.00 FROM f ORDER BY account;
UPDATE f JOIN transactions t ON t.portal = 'bench' AND t.account = f.account AND t.type = 'arrears' SET f.t = t.uniq;
UPDATE f JOIN transactions t ON t.portal = 'bench' AND t.account = f.account AND t.type = 'cash' SET f.c = t.uniq;
INSERT INTO specialarrears (portal, account, arrearsid, created, \`transaction\`, arrearstype, payplan, amount, login, startdate)
  SELECT 'bench', account, n, NOW(), t, 'Electric', 'monthly', -250.00, 'system', '2024-01-15' FROM f
  UNION ALL SELECT 'bench', account, n, NOW(), c, 'Electric', 'payment', 40.00, 'system', '2024-01-15' FROM f;
INSERT INTO gl (portal, login, account, created, source, \`transaction\`, coa, debit, credit, description, arrearid, artrans)
  SELECT 'bench', 'system', account, NOW(), 'import', t, '1100', 250.00, 0, 'Outstanding arrears amounts imported', n, 1 FROM f
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', t, '4400', 0, 250.00, 'Outstanding arrears amounts imported', n, 1 FROM f
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', c, '1010', 40.00, 0, CONCAT('ArrearsID: ', n, ' Original: \$250.00'), n, 1 FROM f
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', c, '1100', 0, 40.00, CONCAT('ArrearsID: ', n, ' Original: \$250.00'), n, 1 FROM f;
COMMIT;
SQL
  local clear="DELETE FROM transactions; DELETE FROM specialarrears; DELETE FROM gl"

  service_config "$WORK/config.toml" "$port" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/config.toml" 2>"$WORK/service.log" & PIDS+=($!); disown
  local spid=$!
  wait_port "$port"
  echo "== arrears import of $n rows (each with a paid part: 2 transactions, 2 arrears rows, 4 legs; $(du -h "$WORK/arrears.csv" | cut -f1) CSV) =="
  local t0 t1 code before run
  local cpu0 cpu1
  local rows_service rows_script
  for run in $(seq 1 "${BENCH_FILE_RUNS:-1}"); do
    before="$(rss_kb "$spid" VmRSS)"
    rss_reset "$spid"
    cpu0="$(cpu_mark "$spid")"
    t0="$(date +%s.%N)"
    code="$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -X POST --data-binary @"$WORK/arrears.csv" \
      -H "Authorization: token system:$token" \
      "http://127.0.0.1:$port/file-importer/balance-adj/arrears?portal=bench&credit=4400")"
    t1="$(date +%s.%N)"
    cpu1="$(cpu_mark "$spid")"
    rows_service="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM specialarrears WHERE payplan <> 'payment'")"
    awk -v a="$t0" -v b="$t1" -v n="$n" -v c="$code" -v r="$rows_service" -v run="$run" \
      'BEGIN { printf "service  run %d: HTTP %s, %s arrears written, %.2f s, %.0f rows/s\n", run, c, r, b - a, n / (b - a) }' \
      >"$WORK/arr-run"
    cat "$WORK/arr-run"
    [ "$run" = 1 ] && cp "$WORK/arr-run" "$WORK/arr-service"
    [ "$code" = 200 ] || head -c 300 "$WORK/answer.json"
    cpu_line service "$cpu0" "$cpu1"
    rss_report "$spid" "$before" "$WORK/arrears.csv"
  done
  sql "$dbname" -e "$clear"
  cpu0="$(cpu_mark "$spid")"
  t0="$(date +%s.%N)"
  sql "$dbname" <"$WORK/arrears.sql" >/dev/null
  t1="$(date +%s.%N)"
  cpu1="$(cpu_mark "$spid")"
  rows_script="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM specialarrears WHERE payplan <> 'payment'")"
  awk -v a="$t0" -v b="$t1" -v n="$n" -v r="$rows_script" \
    'BEGIN { printf "script   mariadb client, one multi-row script in one transaction, %s arrears written, %.2f s, %.0f rows/s\n", r, b - a, n / (b - a) }' \
    | tee "$WORK/arr-script"
  cpu_line script "$cpu0" "$cpu1"
  awk '{ for (i = 1; i <= NF; i++) if ($i == "rows/s") v[NR] = $(i - 1) } END { printf "ratio: %.0f%% of the script\n", 100 * v[1] / v[2] }' \
    "$WORK/arr-service" "$WORK/arr-script"
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

bench_adjust() {
  local n="${BENCH_ADJUST_ROWS:-10000}"
  local dbname="${VANTU_DB_NAME}_bench_adj" port="${BENCH_PORT:-18095}" token="bench-adjust-token"
  bench_db "$dbname"
  bench_portal "$dbname"
  # One customer per row, each with a currency meter; nobody takes notices,
  # and the notice template exists.
  sql "$dbname" -e "$(seed_customers_sql "$n" meters)
    INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable)
      VALUES ('bench', 'Electric', 'electricity', '4400', 1);
    INSERT INTO content (portal, contentid, lang, content, comments)
      VALUES ('bench', 'smscurrwalladj', 'en', 'Adjusted [amount] on [account], wallet [wallet]', '');
    ANALYZE TABLE customers, meters" >/dev/null
  { echo "account,startdate,amount,paid,payplan"
    seq 1 "$n" | awk '{ if ($1 % 2) printf "A%07d,,25,,\n", $1; else printf "A%07d,2024-01-15T00:00:00Z,-40,,monthly\n", $1 }'
  } >"$WORK/adjust.csv"
  # The same rows as one multi-row SQL script in one transaction.
  cat >"$WORK/adjust.sql" <<SQL
START TRANSACTION;
CREATE TEMPORARY TABLE f (account VARCHAR(64) PRIMARY KEY, seq BIGINT, n BIGINT, t BIGINT);
INSERT INTO f (account, seq) SELECT CONCAT('A', LPAD(seq, 7, '0')), seq FROM seq_1_to_$n;
SELECT uniq FROM wallet WHERE portal = 'bench' AND wallet IN (SELECT account FROM f WHERE seq % 2 = 1) ORDER BY wallet FOR UPDATE;
SELECT uniq FROM customers WHERE portal = 'bench' AND account IN (SELECT account FROM f WHERE seq % 2 = 0) ORDER BY account FOR UPDATE;
INSERT INTO wallet (portal, wallet, balance) SELECT 'bench', account, 0 FROM f WHERE seq % 2 = 1;
INSERT INTO transactions (portal, login, account, locid, serialnumber, created, type, authcode, source, status, paid, currency, amount, other, units)
  SELECT 'bench', 'system', f.account, m.locid, m.serialnumber, NOW(), 'CREDIT', '0', 'api', 'APPROVED', 25.00, 'USD', 25.00, 25.00, 'kWh'
  FROM f JOIN meters m ON m.portal = 'bench' AND m.account = f.account WHERE f.seq % 2 = 1 ORDER BY f.account;
UPDATE f SET n = 1 + COALESCE((SELECT MAX(arrearsid) FROM specialarrears s WHERE s.portal = 'bench' AND s.account = f.account), 0) WHERE seq % 2 = 0;
INSERT INTO transactions (portal, login, account, created, type, source, status, currency, arrears, description, paid)
  SELECT 'bench', 'system', account, NOW(), 'arrears', 'import', 'APPROVED', 'ARREARS', -40.00,
         CONCAT('bench|system|', account, '|40.000000Special Arrears Created by import'), 0 FROM f WHERE seq % 2 = 0 ORDER BY account;
UPDATE f JOIN transactions t ON t.portal = 'bench' AND t.account = f.account SET f.t = t.uniq;
INSERT INTO walltrans (portal, wallet, login, created, type, \`transaction\`, amount, description)
  SELECT 'bench', account, 'system', NOW(), 'FUND', t, 25.00, CONCAT('system CREDITED \$25.00 into wallet ', account) FROM f WHERE seq % 2 = 1;
UPDATE wallet w JOIN (SELECT wallet, SUM(amount) AS total FROM walltrans WHERE portal = 'bench' GROUP BY wallet) m ON m.wallet = w.wallet
  SET w.balance = m.total WHERE w.portal = 'bench';
INSERT INTO specialarrears (portal, account, arrearsid, created, \`transaction\`, arrearstype, payplan, amount, login, startdate)
  SELECT 'bench', account, n, NOW(), t, 'Electric', 'monthly', -40.00, 'system', '2024-01-15 00:00:00' FROM f WHERE seq % 2 = 0;
INSERT INTO gl (portal, login, account, created, source, \`transaction\`, coa, debit, credit, description, arrearid, artrans)
  SELECT 'bench', 'system', account, NOW(), 'import', t, '1110', 40.00, 0, 'Outstanding arrears amounts imported', n, 1 FROM f WHERE seq % 2 = 0
  UNION ALL SELECT 'bench', 'system', account, NOW(), 'import', t, '4400', 0, 40.00, 'Outstanding arrears amounts imported', n, 1 FROM f WHERE seq % 2 = 0;
COMMIT;
SQL
  local clear="DELETE FROM transactions; DELETE FROM specialarrears; DELETE FROM gl; DELETE FROM walltrans; DELETE FROM wallet"

  service_config "$WORK/adjust.toml" "$port" "$dbname" "$token" "[portals.bench]
trans_adj_arrears_coa = 4400"
  ./build/release/src/vantu-api --config "$WORK/adjust.toml" 2>"$WORK/service-adjust.log" & PIDS+=($!); disown
  local spid=$!
  wait_port "$port"
  echo "== adjustment file of $n rows (half funds: transaction, movement, wallet; half arrears: transaction, arrears row, 2 legs; $(du -h "$WORK/adjust.csv" | cut -f1) CSV) =="
  local t0 t1 code before run
  local cpu0 cpu1
  local written
  for run in $(seq 1 "${BENCH_FILE_RUNS:-1}"); do
    before="$(rss_kb "$spid" VmRSS)"
    rss_reset "$spid"
    cpu0="$(cpu_mark "$spid")"
    t0="$(date +%s.%N)"
    code="$(curl -s -o "$WORK/adjust.answer" -w '%{http_code}' -X POST --data-binary @"$WORK/adjust.csv" \
      -H "Authorization: token system:$token" \
      "http://127.0.0.1:$port/transactions/adjust?portal=bench")"
    t1="$(date +%s.%N)"
    cpu1="$(cpu_mark "$spid")"
    written="$(sql -N "$dbname" -e "SELECT (SELECT COUNT(*) FROM walltrans) + (SELECT COUNT(*) FROM specialarrears)")"
    awk -v a="$t0" -v b="$t1" -v n="$n" -v c="$code" -v r="$written" -v run="$run" \
      'BEGIN { printf "service  run %d: HTTP %s, %s rows written, %.2f s, %.0f rows/s\n", run, c, r, b - a, n / (b - a) }' \
      >"$WORK/adj-run"
    cat "$WORK/adj-run"
    [ "$run" = 1 ] && cp "$WORK/adj-run" "$WORK/adj-service"
    [ "$code" = 200 ] || head -c 300 "$WORK/adjust.answer"
    cpu_line service "$cpu0" "$cpu1"
    rss_report "$spid" "$before" "$WORK/adjust.csv"
  done
  sql "$dbname" -e "$clear"
  cpu0="$(cpu_mark "$spid")"
  t0="$(date +%s.%N)"
  sql "$dbname" <"$WORK/adjust.sql" >/dev/null
  t1="$(date +%s.%N)"
  cpu1="$(cpu_mark "$spid")"
  written="$(sql -N "$dbname" -e "SELECT (SELECT COUNT(*) FROM walltrans) + (SELECT COUNT(*) FROM specialarrears)")"
  awk -v a="$t0" -v b="$t1" -v n="$n" -v r="$written" \
    'BEGIN { printf "script   mariadb client, one multi-row script in one transaction, %s rows written, %.2f s, %.0f rows/s\n", r, b - a, n / (b - a) }' \
    | tee "$WORK/adj-script"
  cpu_line script "$cpu0" "$cpu1"
  awk '{ for (i = 1; i <= NF; i++) if ($i == "rows/s") v[NR] = $(i - 1) } END { printf "ratio: %.0f%% of the script\n", 100 * v[1] / v[2] }' \
    "$WORK/adj-service" "$WORK/adj-script"
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

bench_walletadj() {
  local n="${BENCH_WALLETADJ_ROWS:-10000}"
  local dbname="${VANTU_DB_NAME}_bench_wadj" port="${BENCH_PORT:-18096}" token="bench-walletadj-token"
  bench_db "$dbname"
  bench_portal "$dbname"
  # One customer per row, each with a currency meter; nobody takes notices.
  sql "$dbname" -e "$(seed_customers_sql "$n" meters)
    ANALYZE TABLE customers, meters" >/dev/null
  { echo "account,startdate,amount,paid,payplan"
    seq 1 "$n" | awk '{ printf "A%07d,,25,,\n", $1 }'
  } >"$WORK/walletadj.csv"
  service_config "$WORK/walletadj.toml" "$port" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/walletadj.toml" 2>"$WORK/service-walletadj.log" & PIDS+=($!); disown
  local spid=$!
  wait_port "$port"
  local target t0 t1 code before written run
  for target in currency units; do
    echo "== balance adjustment \"$target\" fund file of $n rows (transaction and movement per row; $(du -h "$WORK/walletadj.csv" | cut -f1) CSV) =="
    for run in $(seq 1 "${BENCH_FILE_RUNS:-1}"); do
      before="$(rss_kb "$spid" VmRSS)"
      rss_reset "$spid"
      t0="$(date +%s.%N)"
      code="$(curl -s -o "$WORK/walletadj.answer" -w '%{http_code}' -X POST --data-binary @"$WORK/walletadj.csv" \
        -H "Authorization: token system:$token" \
        "http://127.0.0.1:$port/file-importer/balance-adj/$target/fund?portal=bench")"
      t1="$(date +%s.%N)"
      if [ "$target" = currency ]; then
        written="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM walltrans")"
      else
        written="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM unitwalltrans")"
      fi
      awk -v a="$t0" -v b="$t1" -v n="$n" -v c="$code" -v r="$written" -v run="$run" -v ld="$(cut -d' ' -f1-3 /proc/loadavg)" \
        'BEGIN { printf "service  run %d: HTTP %s, %s movements written, %.2f s, %.0f rows/s (load %s)\n", run, c, r, b - a, n / (b - a), ld }'
      [ "$code" = 200 ] || head -c 300 "$WORK/walletadj.answer"
      rss_report "$spid" "$before" "$WORK/walletadj.csv"
    done
  done
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

bench_trinity() {
  local sport="${BENCH_PORT:-18110}" rows="${BENCH_TRINITY_ROWS:-100000}"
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
# Large files get short rows, to stay within the 64 MiB body limit.
short = rows > 400000
for i in range(1, rows + 1):
    if short:
        out.append(f"K{i},G F,5,,5,,e@x,,,,,,unassigned,unassigned")
        continue
    out.append(f"K{i:07d},Given{i} Middle Family{i},555{i:07d},,555{i:07d},,c{i}@example.org,"
               f"{i} Main Street,,Town,ST,{i % 100000:05d},unassigned,unassigned")
sys.stdout.write("\n".join(out) + "\n")
PY
  service_config "$WORK/trinity.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/trinity.toml" 2>"$WORK/service-trinity.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  echo "== customers import: $rows new customers without links ($(du -h "$csv" | cut -f1) CSV) =="
  local t0 t1 code before
  before="$(rss_kb "$spid" VmRSS)"
  rss_reset "$spid"
  t0="$(now_ns)"
  code="$(curl -s -o "$WORK/trinity.answer" -w '%{http_code}' --data-binary @"$csv" \
    -H "Authorization: token system:$token" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$sport/file-importer/trinity/import?portal=bench&table=customers")"
  t1="$(now_ns)"
  echo "answer $code, $(wc -c <"$WORK/trinity.answer") bytes: $(head -c 120 "$WORK/trinity.answer")..."
  rss_report "$spid" "$before"
  echo "file $(( $(stat -c %s "$csv") / 1048576 )) MB: peak at most 3x the file is $(( 3 * $(stat -c %s "$csv") / 1048576 )) MB above the RSS before"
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
  local sport="${BENCH_PORT:-18130}" rows="${BENCH_METER_ROWS:-100000}"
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
# Large files get short rows, to stay within the 64 MiB body limit.
short = rows > 400000
for i in range(1, rows + 1):
    wallet = "units" if i % 4 == 0 else "currency"
    if short:
        out.append(f"M{i},,none,T,1,1,1,1,1,2,,1,s,{wallet},unassigned,unassigned")
        continue
    out.append(f"BM{i:07d},,none,T1,600123,01,1,{i},1,2,,{i * 0.125:.3f},srv1,{wallet},"
               "unassigned,unassigned")
sys.stdout.write("\n".join(out) + "\n")
PY
  service_config "$WORK/meters.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/meters.toml" 2>"$WORK/service-meters.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  echo "== meters import: $rows new meters without links, each with an opening read ($(du -h "$csv" | cut -f1) CSV) =="
  local t0 t1 code before
  before="$(rss_kb "$spid" VmRSS)"
  rss_reset "$spid"
  t0="$(now_ns)"
  code="$(curl -s -o "$WORK/meters.answer" -w '%{http_code}' --data-binary @"$csv" \
    -H "Authorization: token system:$token" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$sport/file-importer/trinity/import?portal=bench&table=meters")"
  t1="$(now_ns)"
  echo "answer $code: $(head -c 120 "$WORK/meters.answer")"
  rss_report "$spid" "$before"
  echo "file $(( $(stat -c %s "$csv") / 1048576 )) MB: peak at most 3x the file is $(( 3 * $(stat -c %s "$csv") / 1048576 )) MB above the RSS before"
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

# ---- several instances on a Galera cluster ----
CLUSTER_BASE="${VANTU_CLUSTER_PORT_BASE:-26700}"  # as scripts/cluster.sh
cluster_sql() {  # node ARGS...
  local node="$1"
  shift
  mariadb --no-defaults -h127.0.0.1 -P"$((CLUSTER_BASE + node))" -uroot "$@"
}

# Per node, one line: the flow-control pause (ns), the local transactions
# aborted by another node's write (BF aborts), the certification failures and
# the server's count of causal reads (it rises with the units of work run
# again, which start with a causal wait on a Galera node).
cluster_node_stats() {  # node
  cluster_sql "$1" -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN
    ('wsrep_flow_control_paused_ns', 'wsrep_local_bf_aborts', 'wsrep_local_cert_failures',
     'wsrep_causal_reads')" | sort | awk '{printf "%s ", $2}'
}

CLUSTER_ACCOUNTS=1000  # the top-ups go to accounts A000001..A001000

# What the topped-up accounts hold, as a node sees it once it has applied all
# the cluster committed: one line per account, its number, its FUND movements
# and its CREDIT transactions.
cluster_account_rows() {  # node database
  cluster_sql "$1" "$2" -N -e "SET SESSION wsrep_sync_wait = 1;
    SELECT seq,
      (SELECT COUNT(*) FROM walltrans w WHERE w.portal = 'bench'
         AND w.wallet = CONCAT('A', LPAD(seq, 6, '0')) AND w.type = 'FUND'),
      (SELECT COUNT(*) FROM transactions t WHERE t.account = CONCAT('A', LPAD(seq, 6, '0'))
         AND t.portal = 'bench' AND t.type = 'CREDIT')
    FROM seq_1_to_$CLUSTER_ACCOUNTS"
}

# FUND movements whose transaction has no transactions row.
cluster_orphans() {  # node database
  cluster_sql "$1" "$2" -N -e "SET SESSION wsrep_sync_wait = 1;
    SELECT COUNT(*) FROM walltrans w WHERE w.portal = 'bench' AND w.type = 'FUND'
      AND NOT EXISTS (SELECT 1 FROM transactions t WHERE t.uniq = w.\`transaction\`)"
}

# The per-account check of a run: the top-ups' answers (from the wrk runs'
# answer files) against the rows the run added to each account (after minus
# before). A 200 is owed its FUND movement and its CREDIT row: an account with
# fewer rows than 200 answers lost work answered as done. A refusal (an answer
# below 500 other than a 200) must have stored nothing: an account with more
# rows than its 200 answers and unknown outcomes (5xx, no answer) stored work
# answered as refused.
cluster_account_check() {  # name database before_file orphans_before
  local name="$1" db="$2" before="$3" orphans0="$4" n
  cluster_account_rows 1 "$db" >"$WORK/rows-$name-after"
  for n in 2 3; do
    cluster_account_rows "$n" "$db" >"$WORK/rows-$name-after-$n"
  done
  local agree="yes"
  for n in 2 3; do
    cmp -s "$WORK/rows-$name-after" "$WORK/rows-$name-after-$n" || agree="no (node $n differs)"
  done
  local orphans
  orphans="$(cluster_orphans 1 "$db")"
  cat "$WORK"/answers-"$name"-* 2>/dev/null | awk -v before="$before" \
    -v after="$WORK/rows-$name-after" -v orph="$((orphans - orphans0))" -v orph_all="$orphans" \
    -v agree="$agree" '
    { ok[$1] += $2; ref[$1] += $3; unk[$1] += $4 + $5; cut += $5 }
    END {
      while ((getline l < before) > 0) { split(l, x, "\t"); f0[x[1]] = x[2]; c0[x[1]] = x[3] }
      while ((getline l < after) > 0) {
        split(l, x, "\t"); a = x[1]; f = x[2] - f0[a]; c = x[3] - c0[a]
        F += f; C += c; O += ok[a]; R += ref[a]; U += unk[a]
        if (f < ok[a] || c < ok[a]) { short++; if (shown_s++ < 5) ss = ss sprintf(" A%06d(200s %d, FUND %d, CREDIT %d)", a, ok[a], f, c) }
        if (f > ok[a] + unk[a] || c > ok[a] + unk[a]) { over++; if (shown_o++ < 5) so = so sprintf(" A%06d(200s %d, refused %d, unknown %d, FUND %d, CREDIT %d)", a, ok[a], ref[a], unk[a], f, c) }
        if (f != c) diff++
      }
      printf "  per-account check: top-ups answered 200 %d, refused %d, outcome unknown %d (%d of them still in flight when the load stopped); rows added: FUND movements %d, CREDIT rows %d\n", O, R, U, cut, F, C
      printf "    accounts holding fewer rows than their 200 answers: %d (goal 0)%s\n", short, ss
      printf "    FUND movements without their transactions row: %d new (goal 0), %d in all\n", orph, orph_all
      printf "    accounts holding more rows than their 200 and unknown answers (stored, answered as refused): %d%s\n", over, so
      printf "    accounts whose FUND movements and CREDIT rows differ in number: %d; nodes 2 and 3 hold the same per-account rows as node 1: %s\n", diff, agree
    }'
}

# cluster_run NAME INSTANCES [NODE]: INSTANCES instances (instance i on node i),
# the mixed load over them, the figures and the checks. With NODE, that node
# is killed (SIGKILL) BENCH_CLUSTER_KILL_AFTER seconds (default 10) into the
# load and brought back at once by scripts/cluster.sh, under the load.
cluster_run() {
  local name="$1" count="$2" victim="${3:-}" i port db="${VANTU_DB_NAME:-vantu}"
  local base=$((CLUSTER_BASE + 50))
  local pids=() dur="${BENCH_CLUSTER_DURATION:-60s}" conns="${BENCH_CLUSTER_CONNECTIONS:-64}"
  # With a node killed, the load lasts until BENCH_CLUSTER_AFTER_BACK seconds
  # (default 30) after the node's return, which on a busy machine may take
  # minutes (recovery, the transfer scripts, the transfer); at most 600 s.
  [[ -z "$victim" ]] || dur=600s
  for ((i = 1; i <= count; i++)); do
    port=$((base + i))
    cat >"$WORK/cluster-$i.toml" <<TOML
port = "127.0.0.1:$port"
debug = false
system_user_token = "cluster-bench-token"
instance_id = "bench-$i"
[database.master]
name = "$db"
host = "127.0.0.1"
port = $((CLUSTER_BASE + i))
user = "root"
passwd = ""
driver = "mysql"
time_zone = "UTC"
TOML
    ./build/release/src/vantu-api --config "$WORK/cluster-$i.toml" 2>"$WORK/cluster-$name-$i.log" &
    PIDS+=($!)
    pids+=($!)
    wait_port "$port"
  done
  local outs=() n node0=() orphans0
  for n in 1 2 3; do node0[n]="$(cluster_node_stats "$n")"; done
  cluster_account_rows 1 "$db" >"$WORK/rows-$name-before"
  orphans0="$(cluster_orphans 1 "$db")"
  for ((i = 1; i <= count; i++)); do
    port=$((base + i))
    # A slow answer (a top-up run again after lost certifications on a busy
    # machine) is waited for up to 10 s, not counted as a socket error at 2 s.
    # One connection per wrk thread: the script then knows which top-up an
    # answer belongs to.
    wrk -t"$conns" -c"$conns" -d"$dur" --timeout 10s "http://127.0.0.1:$port" -s bench/cluster.lua -- \
      "$LOOKUP_COUNT" "$CLUSTER_ACCOUNTS" \
      "${BENCH_CLUSTER_EVERY:-10}" "$LOOKUP_LOGIN" "$LOOKUP_TOKEN" cluster-bench-token \
      "$WORK/answers-$name-$i" >"$WORK/wrk-$name-$i.out" 2>&1 &
    outs+=($!)
  done
  local killer=""
  if [[ -n "$victim" ]]; then
    (
      sleep "${BENCH_CLUSTER_KILL_AFTER:-10}"
      t0=$(date +%s.%N)
      bash scripts/cluster.sh kill "$victim"
      bash scripts/cluster.sh start "$victim"
      t1=$(date +%s.%N)
      echo "node $victim back in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s after the kill"
      sleep "${BENCH_CLUSTER_AFTER_BACK:-30}"
      # wrk stops on SIGINT as at the end of its time, and reports.
      kill -INT "${outs[@]}" 2>/dev/null || true
    ) >"$WORK/kill-$name.log" 2>&1 &
    killer=$!
  fi
  local o load0 load_secs
  load0=$(date +%s)
  for o in "${outs[@]}"; do wait "$o" || true; done
  load_secs=$(($(date +%s) - load0))
  if [[ -n "$killer" ]]; then
    wait "$killer" || { echo "  bringing node $victim back failed:"; sed 's/^/    /' "$WORK/kill-$name.log"; }
    grep -E 'killed|synced by|synced$|back in' "$WORK/kill-$name.log" | sed 's/^/  /'
    echo "  load for $load_secs s in all"
  fi
  local reqs=0 fails=0 tops=0 errs=0 rps=0 line
  for ((i = 1; i <= count; i++)); do
    line="$(grep '^CLUSTER' "$WORK/wrk-$name-$i.out")"
    reqs=$((reqs + $(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$line")))
    fails=$((fails + $(sed 's/.*failures=\([0-9]*\).*/\1/' <<<"$line")))
    tops=$((tops + $(sed 's/.*topups=\([0-9]*\).*/\1/' <<<"$line")))
    errs=$((errs + $(sed 's/.*errors=\([0-9]*\).*/\1/' <<<"$line")))
    rps="$(awk -v a="$rps" -v b="$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk-$name-$i.out")" \
      'BEGIN { printf "%.1f", a + b }')"
  done
  # A node killed and started again counts from its start.
  [[ -z "$victim" ]] || node0[victim]="0 0 0 0"
  local retries=0 mismatched wallets node1=()
  for n in 1 2 3; do
    node1[n]="$(cluster_node_stats "$n")"
    retries=$((retries + $(awk -v a="${node0[n]}" -v b="${node1[n]}" \
      'BEGIN { split(a, x, " "); split(b, y, " "); print y[4] - x[4] }')))
  done
  mismatched="$(cluster_sql 1 "$db" -N -e "SET SESSION wsrep_sync_wait = 1;
    SELECT COUNT(*) FROM wallet w WHERE w.portal = 'bench'
    AND w.balance <> (SELECT COALESCE(SUM(t.amount), 0) FROM walltrans t
                      WHERE t.portal = w.portal AND t.wallet = w.wallet)")"
  wallets="$(cluster_sql 1 "$db" -N -e "SELECT COUNT(*) FROM wallet WHERE portal = 'bench'")"
  printf '%-22s req/s=%-9s requests=%-8s failures=%-6s socket-errors=%-5s top-ups=%-7s certification-failures=%-5s wallets=%s money-check-mismatches=%s\n' \
    "$name" "$rps" "$reqs" "$fails" "$errs" "$tops" "$retries" "$wallets" "$mismatched"
  cluster_account_check "$name" "$db" "$WORK/rows-$name-before" "$orphans0"
  # Sorted by name: causal_reads, flow_control_paused_ns, bf_aborts, cert_failures.
  for n in 1 2 3; do
    awk -v n="$n" -v a="${node0[n]}" -v b="${node1[n]}" 'BEGIN {
      split(a, x, " "); split(b, y, " ")
      printf "  node %d: flow control paused %.1f s, BF aborts %d, certification failures %d, causal reads %d\n",
        n, (y[2] - x[2]) / 1e9, y[3] - x[3], y[4] - x[4], y[1] - x[1]
    }'
  done
  for ((i = 1; i <= count; i++)); do
    line="$(grep '^CLUSTER' "$WORK/wrk-$name-$i.out")"
    [[ "$line" == *"errors=0 "* ]] || echo "  instance $i socket errors: ${line#*errors=}"
    echo "  instance $i latency (avg, stdev, max):$(awk '/^ *Latency/ {print " " $2 ", " $3 ", " $4}' \
      "$WORK/wrk-$name-$i.out")"
  done
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  # Each instance logs at its stop how many units of work it ran again after
  # a deadlock (a lost certification on Galera) and how many failed still.
  local tx_retries=0 tx_failed=0 v
  for ((i = 1; i <= count; i++)); do
    line="$(grep 'run again after a deadlock' "$WORK/cluster-$name-$i.log" | tail -1)"
    v="$(sed -n 's/.*"retries":\([0-9]*\).*/\1/p' <<<"$line")"
    tx_retries=$((tx_retries + ${v:-0}))
    v="$(sed -n 's/.*"failed_after_retries":\([0-9]*\).*/\1/p' <<<"$line")"
    tx_failed=$((tx_failed + ${v:-0}))
  done
  echo "  $name: transactions run again (service) $tx_retries, failed after the retries $tx_failed"
}

bench_cluster() {
  bash scripts/cluster.sh start >"$WORK/cluster-start.log" 2>&1 ||
    { tail -20 "$WORK/cluster-start.log" >&2; return 1; }
  local db="${VANTU_DB_NAME:-vantu}"
  if [ "$(cluster_sql 1 "$db" -N -e "SELECT COUNT(*) FROM meters WHERE portal = 'bench'")" = 0 ]; then
    cluster_sql 1 "$db" <bench/lookup_seed.sql
  fi
  # Every node holds the seed before the load starts: a read with
  # wsrep_sync_wait waits until its node has applied what the cluster committed.
  local n seeded
  seeded="$(cluster_sql 1 "$db" -N -e "SELECT COUNT(*) FROM meters WHERE portal = 'bench'")"
  for n in 2 3; do
    [ "$(cluster_sql "$n" "$db" -N -e "SET SESSION wsrep_sync_wait = 1;
      SELECT COUNT(*) FROM meters WHERE portal = 'bench'")" = "$seeded" ] ||
      { echo "node $n does not hold the seed ($seeded meters on node 1)" >&2; return 1; }
  done
  echo "== Galera cluster (scripts/cluster.sh), get-meter + top-ups, $((${BENCH_CLUSTER_EVERY:-10}))th request a top-up, ${BENCH_CLUSTER_DURATION:-60s} per run =="
  cluster_run "three-instances" 3
  cluster_run "three-instances-again" 3
  cluster_run "three-instances-node-2-killed" 3 2
  cluster_run "one-instance-one-node" 1
}

bench_contention() {
  local clients="${BENCH_CONTENTION_CLIENTS:-64}" seconds="${BENCH_CONTENTION_SECONDS:-60}"
  local accounts="${BENCH_CONTENTION_ACCOUNTS:-8}" sales="${BENCH_CONTENTION_SALES:-40000}"
  local dbname="${VANTU_DB_NAME}_bench_cont" port="${BENCH_PORT:-18095}" first=1000001
  bench_db "$dbname"
  bench_portal "$dbname"
  # Callers (API tokens), four sellers of a "Credit" group, an external
  # "Credit" group of three cashiers owing plenty, the accounts with a wallet,
  # and the sales: each with a currency and a unit movement of its own.
  sql "$dbname" -e "
    INSERT INTO perms (cat, subcat, perm, description, longdesc, active)
      VALUES ('import', 'files', 'trinity', 'Imports', 'Import files', 1);
    INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active,
        created, vendor, vendornumber, stationidlist)
      VALUES ('bench', 'imp', '', 'imp-token', 'Importer', 'SysAdmin', 70, 1, NOW(), 0, '', '*'),
             ('bench', 'clerk', '', 'clerk-token', 'Clerk', 'SysAdmin', 70, 1, NOW(), 0, '', '*'),
             ('bench', 'boss', '', 'boss-token', 'Boss', 'SysAdmin', 70, 1, NOW(), 0, '', '*');
    INSERT INTO userperms (portal, login, perm) VALUES ('bench', 'imp', 'trinity');
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, \`external\`)
      VALUES ('bench', 'V1', 'Sellers', 'Credit', 0), ('bench', 'EX', 'External', 'Credit', 1);
    INSERT INTO systemusers (portal, login, passwd, name, systemrole, active, created, vendor,
        vendornumber)
      SELECT 'bench', CONCAT('cash', seq), '', 'Seller', 'Cashier', 1, NOW(), 1, 'V1'
      FROM seq_1_to_4
      UNION ALL SELECT 'bench', CONCAT('ex', seq), '', 'Cashier', 'Cashier', 1, NOW(), 1, 'EX'
      FROM seq_1_to_3;
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber)
      SELECT 'bench', CONCAT('cash', seq), 100000.00, 1, 'V1' FROM seq_1_to_4
      UNION ALL SELECT 'bench', CONCAT('ex', seq), 100000000.00, 1, 'EX' FROM seq_1_to_3;
    INSERT INTO customers (portal, account, name)
      SELECT 'bench', CONCAT('A', seq), CONCAT('Customer ', seq) FROM seq_1_to_$accounts;
    INSERT INTO wallet (portal, wallet, balance)
      SELECT 'bench', CONCAT('A', seq), 0 FROM seq_1_to_$accounts;
    INSERT INTO transactions (uniq, portal, login, account, created, type, amount, wh,
        vendornumber)
      SELECT $first - 1 + seq, 'bench', CONCAT('cash', 1 + seq % 4),
             CONCAT('A', 1 + seq % $accounts), NOW(), 'cash', 0.10, 100, 'V1'
      FROM seq_1_to_$sales;
    INSERT INTO walltrans (portal, wallet, login, created, type, \`transaction\`, amount,
        description)
      SELECT 'bench', CONCAT('A', 1 + seq % $accounts), CONCAT('cash', 1 + seq % 4), NOW(),
             'FUND', $first - 1 + seq, 0.10, '' FROM seq_1_to_$sales;
    INSERT INTO unitwalltrans (portal, account, login, type, \`transaction\`, amount, units,
        created, lastmod)
      SELECT 'bench', CONCAT('A', 1 + seq % $accounts), CONCAT('cash', 1 + seq % 4), 'ADJ',
             $first - 1 + seq, 0.1, 'kWh', NOW(), NOW() FROM seq_1_to_$sales;
    ANALYZE TABLE transactions, walltrans, unitwalltrans" >/dev/null
  service_config "$WORK/config.toml" "$port" "$dbname" "bench-contention-token"
  ./build/release/src/vantu-api --config "$WORK/config.toml" 2>"$WORK/service.log" & local spid=$!
  PIDS+=("$spid"); disown
  wait_port "$port"
  echo "== contention: $clients clients for ${seconds}s: top-ups of $accounts accounts, payments of one group, reversals of 4 sellers' sales =="
  python3 bench/contention.py "$port" "$clients" "$seconds" "$accounts" "$first" "$sales" \
    | tee "$WORK/contention.out"
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
  local retries failed_after requests
  retries="$(grep -o '"retries":[0-9]*' "$WORK/service.log" | tail -1 | cut -d: -f2)"
  failed_after="$(grep -o '"failed_after_retries":[0-9]*' "$WORK/service.log" | tail -1 | cut -d: -f2)"
  requests="$(awk -F= '$1=="requests" {print $2}' "$WORK/contention.out")"
  awk -v r="${retries:-0}" -v n="${requests:-0}" -v f="${failed_after:-0}" 'BEGIN {
    printf "retries=%d (%.2f per 1,000 requests), failed after the retries=%d\n", r, n ? 1000 * r / n : 0, f }'
  sql -N "$dbname" -e "
    SELECT CONCAT('wallets not holding the sum of their movements: ', COUNT(*)) FROM wallet w
      WHERE w.portal = 'bench' AND w.balance <> (SELECT SUM(amount) FROM walltrans t
        WHERE t.portal = w.portal AND t.wallet = w.wallet);
    SELECT CONCAT('unit wallets not holding the sum of their movements: ', COUNT(*))
      FROM unitwallet u WHERE u.portal = 'bench' AND ABS(u.balance - (SELECT SUM(amount)
        FROM unitwalltrans t WHERE t.portal = u.portal AND t.account = u.account
        AND t.units = u.units)) > 1e-6;
    SELECT CONCAT('sellers owing what their reversals left: ', SUM(vendorbalance = 100000.00 -
        0.10 * (SELECT COUNT(*) FROM transactions t WHERE t.portal = 'bench' AND
        t.login = b.login AND t.substatus = 'REVERSED')), ' of 4')
      FROM vendorbalance b WHERE portal = 'bench' AND vendornumber = 'V1'"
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
  service_config "$WORK/soak.toml" "$sport" "$dbname" "$token" "" 'force_portal = "bench"'
  ./build/release/src/vantu-api --config "$WORK/soak.toml" 2>"$WORK/service-soak.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  local base="http://127.0.0.1:$sport" auth="Authorization: token system:$token"
  echo "== mixed soak for ${secs} s: reads at 256 connections, e-mail writes at 16, dumps and meter lists in 4 loops each =="
  echo "service at start: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  # One answer of the write route first: a load of failures would measure nothing.
  echo "one e-mail queued: $(curl -s -H "$auth" "$base/messaging/email/send?to=ab%40example.com&subject=s&body=b" | head -c 300)"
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
  DURATION="${secs}s" run_wrk writes "$base/messaging/email/send?to=ab%40example.com&subject=s&body=b" 16 \
    -H "$auth" &
  loops+=($!)
  wait "${loops[@]}"
  echo "dumps: $(cat "$WORK"/soak-dumps-* | awk '{s += $1} END {print s}'), meter lists: $(cat "$WORK"/soak-meters-* | awk '{s += $1} END {print s}')"
  echo "service at the end: RSS $(rss_of "$spid"), peak $(peak_of "$spid"), $(threads_of "$spid") threads"
  sleep 10
  echo "after 10 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  sleep 20
  echo "after 30 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads, $(db_conns_of "$spid") database connections"
  # The pool closes connections beyond its core after a minute idle: the
  # figure after that tells what the open connections held.
  sleep 60
  echo "after 90 s idle: RSS $(rss_of "$spid"), $(threads_of "$spid") threads, $(db_conns_of "$spid") database connections"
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
    adjust) bench_adjust ;;
    walletadj) bench_walletadj ;;
    trinity) bench_trinity ;;
    meters) bench_meters ;;
    soak) bench_soak ;;
    contention) bench_contention ;;
    soak-mixed) bench_soak_mixed ;;
    getmeters) bench_getmeters ;;
    balances) bench_balances ;;
    report) bench_report ;;
    sms) bench_sms ;;
    cluster) bench_cluster ;;
    *) echo "unknown benchmark: $what" >&2; exit 2 ;;
  esac
done
