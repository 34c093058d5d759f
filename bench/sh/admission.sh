# admission - callers that try to hold the service before they are allowed
#         (bench/admission.py, no retries): BENCH_SENDERS (400) clients
#         without credentials announcing 60 MiB uploads to a protected route
#         and then keeping the least pace; a coalition of eight anonymous
#         non-readers of the public meter list and four non-reading dumps of
#         each of two portals, probed by a third portal's report and the
#         built-in caller's dump; and BENCH_FLOOD (3,000) connections asking
#         the public list while the anonymous share is held, beside wrk on
#         "/auth-test"; and chunked bodies whose framing never ends (a chunk
#         extension, a chunk-size line, a trailer field) by 4 and by
#         BENCH_CHUNKERS (400) clients without credentials, each sending as
#         fast as taken. Prints RSS, threads, answers and latencies.
#         Then (admission_budget, admission_table, each on a service of its
#         own): the budget of request bodies held by one portal's paced
#         uploads (with the least budget, 256 MiB, and with the default) and by
#         a crowd without credentials, another portal's uploads probed; and the
#         connection table filled with connections in their body phase, new
#         honest clients probed.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_admission() {
  local sport="${BENCH_PORT:-18611}" dbname="${VANTU_DB_NAME}_bench_admission"
  local senders="${BENCH_SENDERS:-400}" flood="${BENCH_FLOOD:-3000}" token="bench-admission-token"
  bench_db "$dbname"
  local p
  # Three portals: p1 and p3 with a day of 30,000 sales each (a dump of some
  # 9 MB), p2 with 20,000 meters (the public list) and a clerk.
  for p in p1 p2 p3; do
    bench_portal "$dbname"
    sql "$dbname" -e "UPDATE portals SET portal = '$p' WHERE portal = 'bench'"
  done
  sql "$dbname" -e "
    INSERT INTO perms (cat, subcat, perm, description, longdesc, active)
      VALUES ('transactions', 'dump', 'transdump', 'Dump', 'Dump the transactions', 1);
    INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active,
        created, vendor, vendornumber, stationidlist)
      VALUES ('p1', 'dumper', '', 'p1-token', 'Dumper', 'SysAdmin', 70, 1, NOW(), 0, '', '*'),
             ('p3', 'dumper', '', 'p3-token', 'Dumper', 'SysAdmin', 70, 1, NOW(), 0, '', '*'),
             ('p2', 'clerk', '', 'p2-token', 'Clerk', 'SysAdmin', 70, 1, NOW(), 0, '', '*');
    INSERT INTO userperms (portal, login, perm) VALUES ('p1', 'dumper', 'transdump'),
                                                       ('p3', 'dumper', 'transdump');
    INSERT INTO customers (account, contract, portal, name)
      SELECT CONCAT('A', seq), CONCAT('K', seq), p.portal, 'N'
        FROM seq_0_to_9 JOIN (SELECT 'p1' AS portal UNION ALL SELECT 'p3') AS p;
    INSERT INTO transactions (portal, login, vendornumber, account, serialnumber, created, type,
        services, wallet, amount, arrears, wh, checknum, checkname, payinfo)
      SELECT p.portal, 'cas', 'V1', CONCAT('A', seq % 10), CONCAT('S', seq),
             '2021-08-16 00:00:00' + INTERVAL seq SECOND, 'cash', 1, 2.5, 9, 0.5, 10, seq, 'N', ''
        FROM seq_1_to_30000 JOIN (SELECT 'p1' AS portal UNION ALL SELECT 'p3') AS p;
    INSERT INTO meters (portal, serialnumber, com)
      SELECT 'p2', CONCAT('GM', LPAD(seq, 8, '0')), 'MultiSpeak' FROM seq_1_to_20000;
    ANALYZE TABLE transactions, meters" >/dev/null
  service_config "$WORK/admission.toml" "$sport" "$dbname" "$token" "" "max_heavy_requests = 16"
  ./build/release/src/vantu-api --config "$WORK/admission.toml" 2>"$WORK/service-admission.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  local py="python3 bench/admission.py"
  local dump="/transactions/dump?end_date=2021-08-16T23:59:59Z&portal"
  local list="/meters/get-meters?portal=p2"
  local report="/vendor/report?report=CSRShift&portal=p2&login=clerk&from_date=2021-08-16&to_date=2021-08-17"

  # Samples the service's RSS and threads every half second while a load
  # runs; prints the start, the peak and the most threads.
  sample() {  # PID_OF_LOAD
    local most_rss=0 most_threads=0 r t
    while kill -0 "$1" 2>/dev/null; do
      r="$(rss_kb "$spid" VmRSS)"; t="$(threads_of "$spid")"
      [ "$r" -gt "$most_rss" ] && most_rss="$r"
      [ "$t" -gt "$most_threads" ] && most_threads="$t"
      sleep 0.5
    done
    echo "service: RSS at most $((most_rss / 1024)) MB, threads at most $most_threads"
  }

  echo "== 1. $senders senders without credentials, 60 MiB announced, then 2 KiB/s for 20 s =="
  echo "service at start: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  $py senders "$sport" "$senders" 20 >"$WORK/senders.out" &
  local load=$!
  sample "$load"
  wait "$load" || true
  cat "$WORK/senders.out"
  echo "service after: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"

  echo "== 2. coalition: 8 anonymous list non-readers, 4 dumps of p1, 4 of p3; probes of p2 and system =="
  $py hold "$sport" 50 "8:+:-:-:$list" "4:127.0.0.1:dumper:p1-token:$dump=p1" \
    "4:127.0.0.1:dumper:p3-token:$dump=p3" >"$WORK/hold.out" &
  local holder=$!
  sleep 3
  cat "$WORK/hold.out"
  $py probe "$sport" 4 10 "p2-report:clerk:p2-token:$report" "p2-report2:clerk:p2-token:$report" \
    "system-dump:system:$token:$dump=p2" "system-dump2:system:$token:$dump=p2" &
  local prober=$!
  sample "$prober"
  wait "$prober" || true
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true

  echo "== 3. flood: $flood connections ask the public list while the anonymous share is held =="
  local auth=(-H "Authorization: token system:$token")
  DURATION=10s run_wrk "auth-test" "http://127.0.0.1:$sport/auth-test" 20 "${auth[@]}"
  $py hold "$sport" 40 "8:+:-:-:$list" >"$WORK/hold3.out" &
  holder=$!
  sleep 2
  $py flood "$sport" "$flood" 30 "$list" >"$WORK/flood.out" &
  load=$!
  DURATION=10s run_wrk "auth-test+flood" "http://127.0.0.1:$sport/auth-test" 20 "${auth[@]}" &
  local wrk_pid=$!
  sample "$load"
  wait "$load" || true
  wait "$wrk_pid" || true
  cat "$WORK/hold3.out" "$WORK/flood.out"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  admission_chunks "$sport" "$spid" "${BENCH_CHUNKERS:-400}"
  echo "service at the end: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  kill -INT "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true

  admission_budget "$dbname" "$token" "$((sport + 1))"
  admission_table "$dbname" "$token" "$((sport + 2))"
}

# admission_start NAME PORT DBNAME TOKEN [TOP_TOML]: a service of its own for
# a phase; sets APID.
admission_start() {
  service_config "$WORK/$1.toml" "$2" "$3" "$4" "" "${5:-}"
  ./build/release/src/vantu-api --config "$WORK/$1.toml" 2>"$WORK/service-$1.log" & PIDS+=($!)
  APID=$!
  wait_port "$2"
}
admission_stop() {
  kill -INT "$APID" 2>/dev/null || true
  wait "$APID" 2>/dev/null || true
}
# admission_ready FILE: waits (60 s at most) for the first line a load
# prints once its connections stand, then a little more.
admission_ready() {
  for _ in $(seq 1 600); do [ -s "$1" ] && break; sleep 0.1; done
  sleep 2
}

# The budget of request bodies shared among parties: one portal's paced
# uploads and a crowd without credentials hold what they may, while uploads of
# other portals are probed (every route takes up to 1 MiB here, so that the
# probes' bodies reach "/auth-test").
admission_budget() {  # DBNAME TOKEN PORT
  local dbname="$1" token="$2" port="$3" py="python3 bench/admission.py"
  local probes=("p3-1MiB:dumper:p3-token:/auth-test:1048576" "p3-50B:dumper:p3-token:/auth-test:50"
                "p2-1MiB:clerk:p2-token:/auth-test:1048576")
  admission_start budget-least "$port" "$dbname" "$token" \
    "request_body_budget = 268435456
small_body_limit = 1048576"
  echo "== 5. budget 256 MiB (the least): two 64 MiB uploads of p1 at 1.2 KiB/s; p3 and p2 probed =="
  $py paced "$port" 2 25 67108864 /transactions/adjust dumper:p1-token 127.0.0.1 >"$WORK/paced4.out" &
  local load=$!
  admission_ready "$WORK/paced4.out"
  cat "$WORK/paced4.out"
  $py uploads "$port" 3 5 "${probes[@]}"
  wait "$load" || true
  tail -n +2 "$WORK/paced4.out"
  echo "service: RSS $(rss_of "$APID")"
  admission_stop

  admission_start budget-default "$port" "$dbname" "$token" "small_body_limit = 1048576"
  echo "== 6. default budget: 8,200 uploads of p1's user, 65,535 bytes each at 1.2 KiB/s; p3 and p2 probed =="
  $py paced "$port" 8200 25 65535 /transactions/adjust dumper:p1-token 127.0.0.1 >"$WORK/paced5.out" &
  load=$!
  admission_ready "$WORK/paced5.out"
  cat "$WORK/paced5.out"
  $py uploads "$port" 3 5 "${probes[@]}"
  wait "$load" || true
  tail -n +2 "$WORK/paced5.out"
  echo "service: RSS $(rss_of "$APID")"

  echo "== 7. default budget: 12,300 posts without credentials to the connector callback from 250 addresses, 65,535 bytes each at 1.2 KiB/s; p3 and p2 probed =="
  $py paced "$port" 12300 25 65535 "/meters/ami-control/callback?portal=p2&source=x" - +250 \
    >"$WORK/paced6.out" &
  load=$!
  admission_ready "$WORK/paced6.out"
  cat "$WORK/paced6.out"
  $py uploads "$port" 3 5 "${probes[@]}"
  wait "$load" || true
  tail -n +2 "$WORK/paced6.out"
  echo "service: RSS $(rss_of "$APID")"
  admission_stop
}

# The connection table filled by one client's connections in their body
# phase (bodies of 2 bytes, 1 sent, opened again when closed), while new
# honest clients ask "/health-check".
admission_table() {  # DBNAME TOKEN PORT
  local dbname="$1" token="$2" port="$3" py="python3 bench/admission.py"
  admission_start table "$port" "$dbname" "$token"
  echo "== 8. connection table (bound: open files less room, 18,844 here) filled by 18,900 body-phase connections of one client; 4 rounds of 24 new clients =="
  $py bodyfill "$port" 18900 40 >"$WORK/bodyfill.out" &
  local load=$!
  admission_ready "$WORK/bodyfill.out"
  cat "$WORK/bodyfill.out"
  $py honest "$port" 4 5 24
  wait "$load" || true
  tail -n +2 "$WORK/bodyfill.out"
  echo "service: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
  admission_stop
}

# admission_chunks PORT PID CLIENTS: the three forms of endless chunk framing
# by 4 and by CLIENTS anonymous clients; the service's RSS before, at its
# peak and after each, and its threads.
admission_chunks() {
  local port="$1" pid="$2" many="$3" form n load t most_threads before
  echo "== 4. chunk framing that never ends, as fast as taken =="
  for form in ext size trailer; do
    for n in 4 "$many"; do
      before="$(rss_kb "$pid" VmRSS)"
      rss_reset "$pid"
      python3 bench/admission.py chunks "$port" "$n" 20 "$form" >"$WORK/chunks.out" &
      load=$!
      most_threads=0
      while kill -0 "$load" 2>/dev/null; do
        t="$(threads_of "$pid")"
        [ "$t" -gt "$most_threads" ] && most_threads="$t"
        sleep 0.2
      done
      wait "$load" || true
      cat "$WORK/chunks.out"
      sleep 1
      echo "chunks $form x$n: service RSS before $((before / 1024)) MB," \
        "peak $(( $(rss_kb "$pid" VmHWM) / 1024 )) MB, after $(( $(rss_kb "$pid" VmRSS) / 1024 )) MB;" \
        "threads at most $most_threads"
    done
  done
}
