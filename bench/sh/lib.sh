# Helpers shared by the benchmark modes, sourced by scripts/bench.sh from the
# top of the checkout: the release build and the private database made ready,
# the work directory and what is stopped and dropped at exit, fresh databases
# with the schema, the service's configuration, wrk runs, the RSS and CPU time
# of processes, customers' rows, and the set-up of the lookups (get-meter,
# get-customer, soak).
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

# shellcheck source=scripts/schema.sh
source scripts/schema.sh

# bench_db NAME: a fresh database of that name with the schema, dropped at
# exit. The schema goes in as scripts/schema.sh applies it, recorded: the
# service starts only on a database whose record names every file.
bench_db() {
  sql -e "DROP DATABASE IF EXISTS \`$1\`;
          CREATE DATABASE \`$1\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  DROP_DBS+=("$1")
  schema_apply sql "$1" schema || exit 1
}

# backlog_keys SCHEMA_DIR FILES READS: the lines of the meter-read backlog
# bounds (read_backlog_files, read_backlog_reads) for a service of the
# checkout of SCHEMA_DIR, nothing when its config.example.toml does not name
# them (a build that does not know a key does not start).
backlog_keys() {
  local example
  example="$(dirname "$(realpath "$1")")/config.example.toml"
  if [ -f "$example" ] && grep -q '^read_backlog_files' "$example"; then
    printf '\nread_backlog_files = %s\nread_backlog_reads = %s' "$2" "$3"
  fi
}

# two_portals DB: portals "p1" and "p2", made from "bench" (bench_portal),
# which goes.
two_portals() {
  bench_portal "$1"
  sql "$1" -e "CREATE TEMPORARY TABLE p LIKE portals;
    INSERT INTO p SELECT * FROM portals WHERE portal = 'bench';
    ALTER TABLE p MODIFY uniq INT NOT NULL;
    UPDATE p SET uniq = 0, portal = 'p1', portalname = 'P1';
    INSERT INTO portals SELECT * FROM p;
    UPDATE p SET uniq = 0, portal = 'p2', portalname = 'P2';
    INSERT INTO portals SELECT * FROM p;
    DELETE FROM portals WHERE portal = 'bench'"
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

# node_sql N ARGS...: the mariadb client as root on node N of the cluster of
# scripts/cluster.sh; node_sql1 on node 1; cert_failures N: node N's
# certification failures so far.
node_sql() { mariadb --no-defaults -h127.0.0.1 -P"$((VANTU_CLUSTER_PORT_BASE + $1))" -uroot "${@:2}"; }
node_sql1() { node_sql 1 "$@"; }
cert_failures() { node_sql "$1" -N -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_cert_failures'" | cut -f2; }
# nodes_caught_up DB N...: returns once each node named has applied what the
# cluster committed before (a causal read of DB's portals), so that rows
# written through node 1 just now are there for the instances on the others
# before the load starts.
nodes_caught_up() {
  local db="$1" n
  shift
  for n in "$@"; do
    node_sql "$n" "$db" -N -e "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM portals" >/dev/null
  done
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
  schema_apply lookup_sql "$LOOKUP_DB" schema || exit 1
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
