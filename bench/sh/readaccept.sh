# readaccept - the accept of large meter-read files and what it leaves: for
#         each size of BENCH_ACCEPT_SIZES (default "200000 1000000"), in a
#         fresh database, a user of portal p2 posts one CSV file of that many
#         readings, each of a registered meter of its own, and the time to
#         its 202 is printed; BENCH_ACCEPT_DELAY seconds (default 2) after
#         that POST began, a user of portal p1 posts a file of one reading,
#         and its answer and the time to it are printed, with whether the
#         large file was still unanswered when it was sent. Then
#         BENCH_ACCEPT_UNKNOWN files (default 5) of BENCH_ACCEPT_UNKNOWN_READS
#         readings each (default 200000) of serial numbers no meter has
#         (each file its own), posted one after the other by the built-in
#         caller without "portal=": the time to each 202, the time until
#         every kept file is done (bounded by BENCH_ACCEPT_WAIT seconds,
#         default 1200), and the rows of the per-meter counters
#         (readimportmeterseq) left then. BENCH_ACCEPT_UNKNOWN=0 leaves that
#         part out, BENCH_ACCEPT_SIZES="" the first.
#         BENCH_ORDER_BIN and BENCH_ORDER_SCHEMA as for readorder.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_readaccept() {
  local sizes="${BENCH_ACCEPT_SIZES-200000 1000000}" delay="${BENCH_ACCEPT_DELAY:-2}"
  local unknown="${BENCH_ACCEPT_UNKNOWN:-5}" unknown_reads="${BENCH_ACCEPT_UNKNOWN_READS:-200000}"
  local bound="${BENCH_ACCEPT_WAIT:-1200}" bin="${BENCH_ORDER_BIN:-./build/release/src/vantu-api}"
  local port="${BENCH_PORT:-18197}" token="bench-accept-token" size
  echo "== readaccept: files of $sizes readings on as many meters, a one-reading file $delay s into each; $unknown files of $unknown_reads unknown serial numbers ($bin) =="
  for size in $sizes; do
    readaccept_start "$size" "$port" "$token" || return 1
    readaccept_file "$WORK/accept-$size.csv" "$size" P2A 1
    local t0 t_small big_pid small
    t0="$(now_ns)"
    curl -s -o "$WORK/accept-big.answer" -w '%{http_code}' --max-time 900 --data-binary @"$WORK/accept-$size.csv" \
      -H "Authorization: token p2feed:p2-feed-token" -H "Content-Type: text/csv" \
      "http://127.0.0.1:$port/meters/reads/insert?portal=p2&source=bench&format=CSV" \
      >"$WORK/accept-big.code" &
    big_pid=$!
    sleep "$delay"
    local under_way=yes
    kill -0 "$big_pid" 2>/dev/null || under_way="no (answered before)"
    t_small="$(now_ns)"
    small="$(printf '%s\n%s\n' "$(readaccept_header)" \
      "p1,P1A0000001,,$(date -u +%Y-%m-%dT%H:%M:00+00:00),1,1000.5,0,0,0,connected" |
      curl -s -o "$WORK/accept-small.answer" -w '%{http_code}' --max-time 900 --data-binary @- \
        -H "Authorization: token p1feed:p1-feed-token" -H "Content-Type: text/csv" \
        "http://127.0.0.1:$port/meters/reads/insert?portal=p1&source=bench&format=CSV")"
    printf '  p1 one-reading file sent %.1f s after the large POST began (large file under way: %s): %s after %.3f s\n' \
      "$(awk -v a="$t0" -v b="$t_small" 'BEGIN { print (b - a) / 1e9 }')" "$under_way" "$small" \
      "$(awk -v a="$t_small" -v b="$(now_ns)" 'BEGIN { print (b - a) / 1e9 }')"
    wait "$big_pid" 2>/dev/null || true
    printf '  file of %d readings (%s, %d meters): %s %s after %.3f s\n' "$size" \
      "$(du -h "$WORK/accept-$size.csv" | cut -f1)" "$size" "$(cat "$WORK/accept-big.code")" \
      "$(head -c 200 "$WORK/accept-big.answer")" \
      "$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { print (b - a) / 1e9 }')"
    rm -f "$WORK/accept-$size.csv"
    readaccept_stop
  done
  [ "$unknown" -gt 0 ] || return 0
  readaccept_start 0 "$port" "$token" || return 1
  local i t0 code
  t0="$(now_ns)"
  for i in $(seq 1 "$unknown"); do
    readaccept_file "$WORK/accept-unknown.csv" "$unknown_reads" "U${i}X" 0
    local t1
    t1="$(now_ns)"
    code="$(curl -s -o "$WORK/accept-unknown.answer" -w '%{http_code}' --max-time 900 \
      --data-binary @"$WORK/accept-unknown.csv" -H "Authorization: token system:$token" \
      -H "Content-Type: text/csv" "http://127.0.0.1:$port/meters/reads/insert?source=bench&format=CSV")"
    printf '  unknown serial numbers, file %d of %d readings: %s after %.3f s\n' "$i" "$unknown_reads" "$code" \
      "$(awk -v a="$t1" -v b="$(now_ns)" 'BEGIN { print (b - a) / 1e9 }')"
  done
  local left=1
  while [ "$left" != 0 ] && [ "$(( ($(now_ns) - t0) / 1000000000 ))" -lt "$bound" ]; do
    sleep 0.5
    left="$(sql -N "$READACCEPT_DB" -e "SELECT COUNT(*) FROM readimports")"
  done
  printf '  %s %.1f s after the first POST; readimportmeterseq rows: %s; readimportmeters rows: %s\n' \
    "$([ "$left" = 0 ] && echo "every kept file done" || echo "not all done ($left kept files left)")" \
    "$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { print (b - a) / 1e9 }')" \
    "$(sql -N "$READACCEPT_DB" -e "SELECT COUNT(*) FROM readimportmeterseq")" \
    "$(sql -N "$READACCEPT_DB" -e "SELECT COUNT(*) FROM readimportmeters")"
  readaccept_stop
}

readaccept_header() {
  echo "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,sumforwardreactive,sumreversereactive,meterstate"
}

# readaccept_file OUT ROWS PREFIX STATE: a CSV file of ROWS readings, one per
# meter PREFIX0000001.. (short rows, to stay within the body limit), with the
# state word "connected" when STATE is 1.
readaccept_file() {
  python3 - "$2" "$3" "$4" >"$1" <<'PY'
import sys, time
rows, prefix, state = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
when = time.strftime("%Y-%m-%dT%H:%M:00+00:00", time.gmtime(time.time() - 3600))
tail = ",1,1000.5,0,0,0," + ("connected" if state else "")
out = ["metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
       "sumforwardreactive,sumreversereactive,meterstate"]
out += [f"m,{prefix}{i:07d},,{when}{tail}" for i in range(1, rows + 1)]
sys.stdout.write("\n".join(out) + "\n")
PY
}

# readaccept_start METERS PORT TOKEN: a fresh database (READACCEPT_DB) with
# the portals p1 and p2 (as the portal "bench" of bench_portal), METERS meters
# P2A0000001.. of p2, meter P1A0000001 of p1, a user of each portal, and the
# service on it (READACCEPT_PID).
readaccept_start() {
  READACCEPT_DB="${VANTU_DB_NAME}_bench_accept"
  sql -e "DROP DATABASE IF EXISTS \`$READACCEPT_DB\`;
    CREATE DATABASE \`$READACCEPT_DB\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  DROP_DBS+=("$READACCEPT_DB")
  schema_apply sql "$READACCEPT_DB" "${BENCH_ORDER_SCHEMA:-schema}" || return 1
  two_portals "$READACCEPT_DB"
  local p
  sql "$READACCEPT_DB" -e "INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate)
      VALUES ('p1', 'unassigned', 'unassigned', 'P1A0000001', 'P1A0000001', 'none', 'UNKNOWN')"
  if [ "$1" -gt 0 ]; then
    sql "$READACCEPT_DB" -e "INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate)
      SELECT 'p2', 'unassigned', 'unassigned', CONCAT('P2A', LPAD(seq, 7, '0')),
             CONCAT('P2A', LPAD(seq, 7, '0')), 'none', 'UNKNOWN' FROM seq_1_to_$1"
  fi
  for p in p1 p2; do
    sql "$READACCEPT_DB" -e "INSERT INTO systemusers (portal, login, passwd, token, name, systemrole,
        seclevel, active, created, editdata, vendor, vendornumber, vendorlimit, speciallimit,
        fromip, stationidlist)
      VALUES ('$p', '${p}feed', SHA1('pw'), '$p-feed-token', 'Meter data of $p', 'SysAdmin', 70,
        1, NOW(), 0, 0, '', 0, 0, '', '*')"
  done
  service_config "$WORK/accept.toml" "$2" "$READACCEPT_DB" "$3" "[ami_config.p1]
read_avg_days_min = 1
read_max_usage = 100000000
[ami_config.p2]
read_avg_days_min = 1
read_max_usage = 100000000" "instance_id = \"accept-1\""
  "${BENCH_ORDER_BIN:-./build/release/src/vantu-api}" --config "$WORK/accept.toml" \
    2>>"$WORK/service-accept.log" & PIDS+=($!)
  READACCEPT_PID=$!
  wait_port "$2"
}

readaccept_stop() {
  kill -INT "$READACCEPT_PID" 2>/dev/null || true  # the port is free for the next run
  for _ in $(seq 1 100); do kill -0 "$READACCEPT_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$READACCEPT_PID" 2>/dev/null || true
}
