# reads-pause - the take-over of a paused instance's meter-read file: two
#         instances on one database (lease_seconds = BENCH_PAUSE_LEASE,
#         default 20), a file of BENCH_READ_ROWS readings (default 100000)
#         of 1000 meters posted to instance 1, a file of 2000 later readings
#         of the same meters posted to instance 2 (it waits its turn, its
#         claim renewed by instance 2); instance 1 is paused (SIGSTOP) once
#         15000 readings are stored. Prints the seconds from the pause until
#         instance 2 holds the file and until every reading of both files is
#         stored (or what stands after BENCH_PAUSE_BOUND seconds, default
#         240), and the lines of instance 2's log that tell a wait: "failed
#         renewing", "failed taking up", "failed recording", "stopped by the
#         database". BENCH_PAUSE_IDLE=SECONDS sets the server's
#         idle_transaction_timeout meanwhile (0, the default: none), so that
#         the server ends the paused instance's open transaction.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_reads_pause() {
  local rows="${BENCH_READ_ROWS:-100000}" lease="${BENCH_PAUSE_LEASE:-20}"
  local bound="${BENCH_PAUSE_BOUND:-240}" idle="${BENCH_PAUSE_IDLE:-0}"
  local dbname="${VANTU_DB_NAME}_bench_pause" token="bench-pause-token" base="${BENCH_PORT:-18190}"
  bench_db "$dbname"
  sql "$dbname" -e "INSERT INTO portals (portal, portalname, mnytext) VALUES ('bench', 'Bench', 'USD');
    INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate)
      SELECT 'bench', 'unassigned', 'unassigned', CONCAT('BM', LPAD(seq, 6, '0')),
             CONCAT('BM', LPAD(seq, 6, '0')), 'none', 'UNKNOWN' FROM seq_1_to_1000"
  python3 - "$((rows + 2000))" 1000 >"$WORK/all.csv" <<'PY'
import sys, time
rows, meters = int(sys.argv[1]), int(sys.argv[2])
slots = (rows + meters - 1) // meters
start = (int(time.time()) // 900 - slots) * 900
print("metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate")
for i in range(rows):
    m, k = i % meters + 1, i // meters
    t = time.strftime("%Y-%m-%dT%H:%M:00+00:00", time.gmtime(start + 900 * k))
    print(f"meter {m},BM{m:06d},,{t},1,{1000 + m * 0.01 + k * 0.25:.3f},0,{k * 0.1:.3f},0,connected")
PY
  head -n "$((rows + 1))" "$WORK/all.csv" >"$WORK/one.csv"
  { head -n 1 "$WORK/all.csv"; tail -n 2000 "$WORK/all.csv"; } >"$WORK/two.csv"
  sql -e "SET GLOBAL idle_transaction_timeout = $idle"
  local i pid1 pid2
  for i in 1 2; do
    service_config "$WORK/pause$i.toml" "$((base + i))" "$dbname" "$token" "[ami_config.bench]
read_avg_days_min = 1
read_max_usage = 1000000" "instance_id = \"pause$i\"
lease_seconds = $lease"
    ./build/release/src/vantu-api --config "$WORK/pause$i.toml" 2>"$WORK/pause$i.log" & PIDS+=($!)
    if [ "$i" = 1 ]; then pid1=$!; else pid2=$!; fi
    wait_port "$((base + i))"
  done
  local post
  post() {
    curl -s -o /dev/null -w '%{http_code}' --data-binary @"$2" -H "Authorization: token system:$token" \
      "http://127.0.0.1:$((base + $1))/meters/reads/insert?portal=bench&source=bench&format=CSV"
  }
  echo "== take-over of a paused instance's file: $rows readings, lease $lease s, idle_transaction_timeout $idle s =="
  echo "posted: instance 1 $(post 1 "$WORK/one.csv"), instance 2 $(post 2 "$WORK/two.csv")"
  local n=0
  until [ "$n" -ge 15000 ]; do
    sleep 0.05
    n="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads")"
  done
  kill -STOP "$pid1"
  local t0 now by taken="" done=""
  t0="$(now_ns)"
  echo "instance 1 paused with $n readings stored"
  while :; do
    now=$(( ($(now_ns) - t0) / 1000000 ))
    by="$(sql -N "$dbname" -e "SELECT claimed_by FROM readimports ORDER BY id LIMIT 1")"
    n="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads")"
    if [ -z "$taken" ] && [[ "$by" == pause2* ]]; then
      taken=1
      echo "instance 2 holds the file $(awk -v t="$now" 'BEGIN {printf "%.1f", t / 1000}') s after the pause ($n stored)"
    fi
    if [ "$n" -ge "$((rows + 2000))" ] && [ -z "$(sql -N "$dbname" -e "SELECT id FROM readimports LIMIT 1")" ]; then
      done=1
      echo "every reading stored $(awk -v t="$now" 'BEGIN {printf "%.1f", t / 1000}') s after the pause"
      break
    fi
    [ "$now" -ge $((bound * 1000)) ] && break
    sleep 0.25
  done
  [ -n "$done" ] || echo "after $bound s: $n of $((rows + 2000)) stored, the file held by $by"
  echo "stored: $(sql -N "$dbname" -e "SELECT COUNT(DISTINCT serialnumber, billingtimestamp) FROM meterreads") distinct"
  local m
  for m in "failed renewing" "failed taking up" "failed recording" "stopped by the database"; do
    echo "instance 2 log, \"$m\": $(grep -c "$m" "$WORK/pause2.log")"
  done
  kill -CONT "$pid1"
  sleep 3
  echo "instance 1 after it goes on: \"taken over by another instance\" $(grep -c "taken over by another" "$WORK/pause1.log")"
  sql -e "SET GLOBAL idle_transaction_timeout = 0"
  kill -INT "$pid1" "$pid2" 2>/dev/null || true
}
