# reads - the meter-read import: a CSV file of BENCH_READ_ROWS readings
#         (default 100000) of BENCH_READ_METERS registered meters (default
#         1000) POSTed to "/meters/reads/insert"; rows/s from the POST
#         until the last row is stored (the time to the 202 shown apart), side by side with loading the same
#         rows into a fresh copy of meterreads with LOAD DATA LOCAL INFILE
#         through the mariadb client. Uses a database of its own.
#         BENCH_READ_ORDER=shuffled (or the name reads-shuffled): the same
#         rows in a random order (a backfill), on both sides.
#         BENCH_READ_IMPORTS=N: N imports in a row (the readings emptied
#         before each), with the service's RSS after each: before, peak
#         during the import (VmHWM, reset before the POST), after, and the
#         peak's growth as a multiple of the file's size. The body limit
#         (64 MiB) holds some 850,000 rows of this file.
#         BENCH_READ_LOG=FILE keeps the service's log there.
#         BENCH_READ_FORMAT=JSON posts the same readings as a JSON list
#         (format=JSON; the body limit holds some 300,000 of them); the
#         LOAD DATA side still loads the CSV file.
#         Also the CPU time of the service and of the database server from
#         the POST to the last row, and of the server for LOAD DATA.
#         BENCH_CHUNKED=1 posts the file chunked (no length).
#         BENCH_READ_REFUSED=N: one reading in N (the last of each N, but
#         not a meter's first) carries a register 10^17 kWh, a number the
#         parser takes, whose usage since the meter's previous reading
#         (10^20 Wh) no usagediff column (BIGINT) holds: that reading alone is
#         refused (found as its batch is planned, from the column's type), and
#         the import ends with the others stored.
#         BENCH_READ_RESTART=SECONDS: once the first rows are stored, the
#         database server is stopped (scripts/db.sh stop), left down that
#         long and started again, while the service runs on; then the
#         readings answered 202 beside the readings stored (each once) and
#         the files still kept. The database server's CPU figure then
#         counts from the restart.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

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
  local refused_every="${BENCH_READ_REFUSED:-0}" refused=0
  [ "$refused_every" -gt 0 ] && refused=$((rows / refused_every - meters / refused_every))
  python3 - "$rows" "$meters" "$order" "$refused_every" >"$csv" <<'PY'
import random, sys, time
rows, meters, order, every = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
slots = (rows + meters - 1) // meters
start = (int(time.time()) // 900 - slots) * 900
out = ["metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
       "sumforwardreactive,sumreversereactive,meterstate"]
for i in range(rows):
    m, k = i % meters + 1, i // meters
    t = time.strftime("%Y-%m-%dT%H:%M:00+00:00", time.gmtime(start + 900 * k))
    refused = every and i >= meters and i % every == every - 1
    forward = 1e17 if refused else 1000 + m * 0.01 + k * 0.25
    out.append(f"meter {m},BM{m:06d},,{t},1,{forward:.3f},0,{k * 0.1:.3f},0,connected")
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
    -H "Authorization: token system:$token" ${BENCH_CHUNKED:+-H "Transfer-Encoding: chunked"} \
    "http://127.0.0.1:$sport/meters/reads/insert?portal=bench&source=bench&format=$format")"
  t0="$(now_ns)"
  echo "answer $code $(cat "$WORK/reads.answer") after $(( (t0 - t_post) / 1000000 )) ms"
  [ "$code" = 202 ] || { tail -n 5 "$WORK/service-reads.log" >&2; return 1; }
  local stored=0 waited=0 restart="${BENCH_READ_RESTART:-}"
  until [ "$stored" -ge "$((rows - refused))" ]; do
    sleep 0.02
    stored="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads")"
    waited=$((waited + 1))
    if [ -n "$restart" ] && [ "$stored" -gt 0 ]; then
      echo "database stopped with $stored of $rows readings stored, down for $restart s"
      bash scripts/db.sh stop >/dev/null
      sleep "$restart"
      bash scripts/db.sh start >/dev/null
      dbpid="$(cat "$VANTU_DB_DIR/mysqld.pid")"
      cpu0="${cpu0% *} 0"
      restart=""
      echo "database started again"
    fi
    if [ "$waited" -gt 30000 ]; then echo "import did not finish ($stored rows)" >&2; return 1; fi
  done
  t1="$(now_ns)"
  if [ -n "${BENCH_READ_RESTART:-}" ]; then
    local kept=1
    for _ in $(seq 1 3000); do
      kept="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM readimports")"
      [ "$kept" -eq 0 ] && break
      sleep 0.1
    done
    echo "readings answered 202: $rows; stored: $(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads") ($(sql -N "$dbname" -e "SELECT COUNT(DISTINCT serialnumber, billingtimestamp) FROM meterreads") distinct); kept files left: $kept"
  fi
  cpu1="$(proc_usage "$spid" | cut -d' ' -f1) $(proc_usage "$dbpid" | cut -d' ' -f1)"
  if [ "$refused" -gt 0 ]; then
    # The import's end (its kept file gone), then what the database took.
    local left=1 big
    for _ in $(seq 1 3000); do
      left="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM readimports")"
      [ "$left" -eq 0 ] && break
      sleep 0.1
    done
    big="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads WHERE sumforwardactive >= 1e19")"
    echo "readings refused by the database: $((rows - $(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads"))) of the $refused marked ($big of them stored; kept files left: $left)"
    [ "$big" -eq 0 ] || { echo "a reading the database must refuse was stored" >&2; return 1; }
  fi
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
  awk -v n="$rows" -v r="$refused" -v a="$((t1 - t_post))" -v w="$((t0 - t_post))" -v b="$((l1 - l0))" -v l="$loaded" \
      -v s="$suspect" -v ld="$(cut -d' ' -f1-3 /proc/loadavg)" -v c0="$cpu0" -v c1="$cpu1" -v lc0="$lcpu0" -v lc1="$lcpu1" \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
    ra = n / (a / 1e9); rb = l / (b / 1e9)
    printf "import:    %d rows stored%s %.3f s from the POST (%.3f s of it before the 202) = %.0f rows/s (%d SUSPECT)\n", n - r, (r > 0 ? sprintf(" and %d refused", r) : ""), a / 1e9, w / 1e9, ra, s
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
