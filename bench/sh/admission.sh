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
#         uploads (with a budget of 256 MiB, and with the default) and by
#         a crowd without credentials, another portal's uploads probed; and the
#         connection table filled with connections in their body phase, new
#         honest clients probed. Then (admission_chunked_shares,
#         admission_table_shared, admission_refusals): chunked uploads of
#         other portals while one portal holds its quarter of the body budget
#         and the crowd its half; the connection table held by one address
#         whose bodies keep just above the pace (a table of 300, and the
#         default bound with BENCH_TABLE_FILL, 19,500, connections) and by
#         clients of 4 addresses connecting again at once, new clients of
#         other addresses probed; and refusals (413, 401) read by clients that
#         write a 4 MiB body before they read, over TCP and TLS, by
#         BENCH_REFUSED_FEW (20) and BENCH_REFUSED_MANY (300) at once.
#         Then (admission_spool): slow chunked uploads of four portals while
#         a fifth portal's uploads are probed, and 40 uploads of 16 MiB held
#         near their end with the service's RSS.
#         BENCH_ADMISSION_PHASES (a list of phase numbers, e.g. "9 13")
#         runs only those phases.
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
  if admission_want 1 2 3 4; then
    admission_first "$dbname" "$token" "$sport" "$senders" "$flood"
  fi
  admission_budget "$dbname" "$token" "$((sport + 1))"
  admission_table "$dbname" "$token" "$((sport + 2))"
  admission_chunked_shares "$dbname" "$token" "$((sport + 3))"
  admission_table_shared "$dbname" "$token" "$((sport + 4))"
  admission_refusals "$dbname" "$token" "$((sport + 5))"
  admission_spool "$dbname" "$token" "$((sport + 6))"
}

# admission_want N...: whether one of these phases is to run
# (BENCH_ADMISSION_PHASES, a list of phase numbers; unset: every phase).
admission_want() {
  local sel=" ${BENCH_ADMISSION_PHASES:-} " n
  [ -z "${BENCH_ADMISSION_PHASES:-}" ] && return 0
  for n in "$@"; do [[ "$sel" == *" $n "* ]] && return 0; done
  return 1
}

# admission_sample SERVICE_PID LOAD_PID: the service's RSS and threads every
# half second while the load runs; prints the most of each.
admission_sample() {
  local most_rss=0 most_threads=0 r t
  while kill -0 "$2" 2>/dev/null; do
    r="$(rss_kb "$1" VmRSS)"; t="$(threads_of "$1")"
    [ "$r" -gt "$most_rss" ] && most_rss="$r"
    [ "$t" -gt "$most_threads" ] && most_threads="$t"
    sleep 0.5
  done
  echo "service: RSS at most $((most_rss / 1024)) MB, threads at most $most_threads"
}

# Phases 1 to 4, on one service.
admission_first() {  # DBNAME TOKEN PORT SENDERS FLOOD
  local dbname="$1" token="$2" sport="$3" senders="$4" flood="$5"
  service_config "$WORK/admission.toml" "$sport" "$dbname" "$token" "" "max_heavy_requests = 16"
  ./build/release/src/vantu-api --config "$WORK/admission.toml" 2>"$WORK/service-admission.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  local py="python3 bench/admission.py"
  local dump="/transactions/dump?end_date=2021-08-16T23:59:59Z&portal"
  local list="/meters/get-meters?portal=p2"
  local report="/vendor/report?report=CSRShift&portal=p2&login=clerk&from_date=2021-08-16&to_date=2021-08-17"

  local load holder prober wrk_pid
  if admission_want 1; then
    echo "== 1. $senders senders without credentials, 60 MiB announced, then 2 KiB/s for 20 s =="
    echo "service at start: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
    $py senders "$sport" "$senders" 20 >"$WORK/senders.out" &
    load=$!
    admission_sample "$spid" "$load"
    wait "$load" || true
    cat "$WORK/senders.out"
    echo "service after: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  fi

  if admission_want 2; then
    echo "== 2. coalition: 8 anonymous list non-readers, 4 dumps of p1, 4 of p3; probes of p2 and system =="
    $py hold "$sport" 50 "8:+:-:-:$list" "4:127.0.0.1:dumper:p1-token:$dump=p1" \
      "4:127.0.0.1:dumper:p3-token:$dump=p3" >"$WORK/hold.out" &
    holder=$!
    sleep 3
    cat "$WORK/hold.out"
    $py probe "$sport" 4 10 "p2-report:clerk:p2-token:$report" "p2-report2:clerk:p2-token:$report" \
      "system-dump:system:$token:$dump=p2" "system-dump2:system:$token:$dump=p2" &
    prober=$!
    admission_sample "$spid" "$prober"
    wait "$prober" || true
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi

  if admission_want 3; then
    echo "== 3. flood: $flood connections ask the public list while the anonymous share is held =="
    local auth=(-H "Authorization: token system:$token")
    DURATION=10s run_wrk "auth-test" "http://127.0.0.1:$sport/auth-test" 20 "${auth[@]}"
    $py hold "$sport" 40 "8:+:-:-:$list" >"$WORK/hold3.out" &
    holder=$!
    sleep 2
    $py flood "$sport" "$flood" 30 "$list" >"$WORK/flood.out" &
    load=$!
    DURATION=10s run_wrk "auth-test+flood" "http://127.0.0.1:$sport/auth-test" 20 "${auth[@]}" &
    wrk_pid=$!
    admission_sample "$spid" "$load"
    wait "$load" || true
    wait "$wrk_pid" || true
    cat "$WORK/hold3.out" "$WORK/flood.out"
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  if admission_want 4; then admission_chunks "$sport" "$spid" "${BENCH_CHUNKERS:-400}"; fi
  echo "service at the end: RSS $(rss_of "$spid"), $(threads_of "$spid") threads"
  kill -INT "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
}

# admission_start NAME PORT DBNAME TOKEN [TOP_TOML [MORE_TOML]]: a service of
# its own for a phase; sets APID. With an [ssl] table in MORE_TOML it serves
# HTTPS.
admission_start() {
  service_config "$WORK/$1.toml" "$2" "$3" "$4" "${6:-}" "${5:-}"
  ./build/release/src/vantu-api --config "$WORK/$1.toml" 2>"$WORK/service-$1.log" & PIDS+=($!)
  APID=$!
  if [[ "${6:-}" == *"[ssl]"* ]]; then
    for _ in $(seq 1 300); do
      curl -sk -o /dev/null "https://127.0.0.1:$2/health-check" && return 0
      sleep 0.1
    done
    echo "nothing answers on port $2" >&2
    return 1
  fi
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
  local load
  if admission_want 5; then
    admission_start budget-least "$port" "$dbname" "$token" \
      "request_body_budget = 268435456
small_body_limit = 1048576"
    echo "== 5. budget 256 MiB (the least): two 64 MiB uploads of p1 at 1.2 KiB/s; p3 and p2 probed =="
    $py paced "$port" 2 25 67108864 /transactions/adjust dumper:p1-token 127.0.0.1 >"$WORK/paced4.out" &
    load=$!
    admission_ready "$WORK/paced4.out"
    cat "$WORK/paced4.out"
    $py uploads "$port" 3 5 "${probes[@]}"
    wait "$load" || true
    tail -n +2 "$WORK/paced4.out"
    echo "service: RSS $(rss_of "$APID")"
    admission_stop
  fi

  admission_want 6 7 || return 0
  admission_start budget-default "$port" "$dbname" "$token" "small_body_limit = 1048576"
  if admission_want 6; then
    echo "== 6. default budget: 8,200 uploads of p1's user, 65,535 bytes each at 1.2 KiB/s; p3 and p2 probed =="
    $py paced "$port" 8200 25 65535 /transactions/adjust dumper:p1-token 127.0.0.1 >"$WORK/paced5.out" &
    load=$!
    admission_ready "$WORK/paced5.out"
    cat "$WORK/paced5.out"
    $py uploads "$port" 3 5 "${probes[@]}"
    wait "$load" || true
    tail -n +2 "$WORK/paced5.out"
    echo "service: RSS $(rss_of "$APID")"
  fi

  if admission_want 7; then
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
  fi
  admission_stop
}

# The connection table filled by one client's connections in their body
# phase (bodies of 2 bytes, 1 sent, opened again when closed), while new
# honest clients ask "/health-check".
admission_table() {  # DBNAME TOKEN PORT
  local dbname="$1" token="$2" port="$3" py="python3 bench/admission.py"
  admission_want 8 || return 0
  admission_start table "$port" "$dbname" "$token"
  # The bound the service took (its start-up line of limits), filled and
  # passed by 56, within the client's own open-file limit.
  local bound fill
  bound="$(sed -n 's/.*"max_connections":\([0-9]*\).*/\1/p' "$WORK/service-table.log" | head -n 1)"
  [ -n "$bound" ] || { echo "phase 8: the service logged no connection bound" >&2; admission_stop; return 1; }
  fill=$(( bound + 56 ))
  [ "$fill" -le $(( $(ulimit -Hn) - 500 )) ] || fill=$(( $(ulimit -Hn) - 500 ))
  echo "== 8. connection table (bound: open files less room, $bound here) filled by $fill body-phase connections of one client; 4 rounds of 24 new clients =="
  $py bodyfill "$port" "$fill" 40 >"$WORK/bodyfill.out" &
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

# The body budget's shares held while another portal sends chunked bodies:
# with a budget of 256 MiB, p1 holds its quarter with one paced
# 64 MiB upload and the crowd without credentials its half with 1 MiB posts
# to the connector's callback from 150 addresses; p2's and p3's chunked
# 1 MiB uploads (256 KiB chunks, every route takes 1 MiB here) are probed.
admission_chunked_shares() {  # DBNAME TOKEN PORT
  local dbname="$1" token="$2" port="$3" py="python3 bench/admission.py" p1 crowd
  admission_want 9 || return 0
  admission_start shares-chunked "$port" "$dbname" "$token" \
    "request_body_budget = 268435456
small_body_limit = 1048576"
  echo "== 9. budget 256 MiB: p1 holds its quarter (a 64 MiB upload at 1.2 KiB/s), the crowd its half (150 posts of 1 MiB at 1.2 KiB/s from 150 addresses); chunked 1 MiB uploads of p2 and p3 in 256 KiB chunks probed =="
  $py paced "$port" 1 45 67108864 /transactions/adjust dumper:p1-token 127.0.0.1 >"$WORK/shares-p1.out" &
  p1=$!
  admission_ready "$WORK/shares-p1.out"
  $py paced "$port" 150 40 1048576 "/meters/ami-control/callback?portal=p2&source=x" - 127.0.8.+150 \
    >"$WORK/shares-crowd.out" &
  crowd=$!
  admission_ready "$WORK/shares-crowd.out"
  head -n 1 "$WORK/shares-p1.out"
  head -n 1 "$WORK/shares-crowd.out"
  $py uploads "$port" 3 5 "p2-chunked-1MiB:clerk:p2-token:/auth-test:1048576:262144" \
    "p3-chunked-1MiB:dumper:p3-token:/auth-test:1048576:262144"
  wait "$p1" "$crowd" || true
  tail -q -n +2 "$WORK/shares-p1.out" "$WORK/shares-crowd.out"
  echo "service: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
  admission_stop
}

# The connection table held by one address whose bodies keep just above the
# pace, and by clients that connect again as soon as closed, while new honest
# clients of other addresses ask "/health-check": with a table of 300
# (VANTU_MAX_CONNECTIONS) and at the default bound.
admission_table_shared() {  # DBNAME TOKEN PORT
  local dbname="$1" token="$2" port="$3" py="python3 bench/admission.py" load
  # One address fills the default bound and more; it stays below the
  # client's own open-file limit.
  local fill="${BENCH_TABLE_FILL:-$(( $(ulimit -Hn) - 500 < 19500 ? $(ulimit -Hn) - 500 : 19500 ))}"
  if admission_want 10; then
    VANTU_MAX_CONNECTIONS=300 admission_start table-pace-300 "$port" "$dbname" "$token"
    echo "== 10. table of 300 held by 300 connections of ONE address, 16 KiB bodies at 1.2 KB/s each (posted again once answered, opened again once closed); 4 rounds of 8 new clients of 32 other addresses =="
    $py pacefill "$port" 300 40 16384 127.0.3.1 >"$WORK/pacefill-300.out" &
    load=$!
    admission_ready "$WORK/pacefill-300.out"
    head -n 1 "$WORK/pacefill-300.out"
    $py honest "$port" 4 5 8 127.0.6.+32
    admission_sample "$APID" "$load"
    wait "$load" || true
    tail -n +2 "$WORK/pacefill-300.out"
    echo "service after: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
    admission_stop
  fi

  if admission_want 11; then
    admission_start table-pace-default "$port" "$dbname" "$token"
    echo "== 11. default bound (the open-file limit, $(awk '/^Max open files/ {print $4}' "/proc/$APID/limits"), less room) held by $fill connections of ONE address, 16 KiB bodies at 1.2 KB/s each; 4 rounds of 5 new clients of 20 other addresses =="
    $py pacefill "$port" "$fill" 60 16384 127.0.3.1 >"$WORK/pacefill-default.out" &
    load=$!
    admission_ready "$WORK/pacefill-default.out"
    head -n 1 "$WORK/pacefill-default.out"
    echo "service with the filler: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
    $py honest "$port" 4 5 5 127.0.6.+20
    admission_sample "$APID" "$load"
    wait "$load" || true
    tail -n +2 "$WORK/pacefill-default.out"
    echo "service after: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
    admission_stop
  fi

  if admission_want 12; then
    VANTU_MAX_CONNECTIONS=300 admission_start table-reconnect "$port" "$dbname" "$token"
    echo "== 12. table of 300 held by 400 clients of 4 addresses, a 2-byte body each with 1 byte sent, opened again at once when closed; 5 rounds of 8 new clients of 40 other addresses =="
    $py bodyfill "$port" 400 40 127.0.4.+4 >"$WORK/bodyfill-4.out" &
    load=$!
    admission_ready "$WORK/bodyfill-4.out"
    head -n 1 "$WORK/bodyfill-4.out"
    $py honest "$port" 5 5 8 127.0.6.+40
    admission_sample "$APID" "$load"
    wait "$load" || true
    tail -n +2 "$WORK/bodyfill-4.out"
    echo "service after: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
    admission_stop
  fi
}

# admission_refused_run PORT N FORM SCHEME: N clients that write a refused
# 4 MiB upload before they read (bench/admission.py refused), with the
# service's RSS before, at its peak and after, and its threads at most.
admission_refused_run() {
  local before load most_threads=0 t
  before="$(rss_kb "$APID" VmRSS)"
  rss_reset "$APID"
  python3 bench/admission.py refused "$@" >"$WORK/refused.out" &
  load=$!
  while kill -0 "$load" 2>/dev/null; do
    t="$(threads_of "$APID")"
    [ "$t" -gt "$most_threads" ] && most_threads="$t"
    sleep 0.2
  done
  wait "$load" || true
  cat "$WORK/refused.out"
  echo "refused $3 $4 x$2: service RSS before $((before / 1024)) MB," \
    "peak $(( $(rss_kb "$APID" VmHWM) / 1024 )) MB, after $(( $(rss_kb "$APID" VmRSS) / 1024 )) MB;" \
    "threads at most $most_threads"
}

# Refusals read by clients that write first: a header refused on itself (413
# past the limit, 401 with a wrong token) followed by a 4 MiB body written
# before the answer is read, over plain TCP and TLS (a self-signed
# certificate), by BENCH_REFUSED_FEW (20) clients and by BENCH_REFUSED_MANY
# (300) at once.
admission_refusals() {  # DBNAME TOKEN PORT
  local dbname="$1" token="$2" port="$3" few="${BENCH_REFUSED_FEW:-20}" many="${BENCH_REFUSED_MANY:-300}"
  local scheme form run runs=()
  if admission_want 13; then runs+=("13 $few"); fi
  if admission_want 14; then runs+=("14 $many"); fi
  [ "${#runs[@]}" -gt 0 ] || return 0
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 \
    -keyout "$WORK/refusals-key.pem" -out "$WORK/refusals-cert.pem" >/dev/null 2>&1
  for scheme in tcp tls; do
    if [ "$scheme" = tls ]; then
      admission_start refusals-tls "$port" "$dbname" "$token" "" \
        "[ssl]
cert = \"$WORK/refusals-cert.pem\"
key = \"$WORK/refusals-key.pem\""
    else
      admission_start refusals-tcp "$port" "$dbname" "$token"
    fi
    for run in "${runs[@]}"; do
      echo "== ${run% *}. refusals read by clients that write first, over $scheme: ${run#* } clients at once, each a refused header and 4 MiB written before reading =="
      for form in 413 401; do
        admission_refused_run "$port" "${run#* }" "$form" "$scheme"
      done
    done
    admission_stop
  done
}

# Uploads that wait on disk past a small buffer: at the least memory budget
# (256 MiB), four portals' slow chunked uploads while a fifth portal's
# uploads, and a second upload of one of the four, are probed; then 40
# uploads of 16 MiB held 1 KiB short of their end, with a length and then
# chunked (their bodies sent in turn, so that each keeps the body pace), and
# the service's memory while they are held, once they have ended and 2 s
# later with nothing else asked. The probes' bodies are no valid files: their
# 400 says that the service read them whole.
admission_spool() {  # DBNAME TOKEN PORT
  local dbname="$1" token="$2" port="$3" py="python3 bench/admission.py" load p sampler
  admission_want 15 16 || return 0
  for p in p4 p5; do
    if [ -z "$(sql "$dbname" -N -e "SELECT 1 FROM portals WHERE portal = '$p'")" ]; then
      bench_portal "$dbname"
      sql "$dbname" -e "UPDATE portals SET portal = '$p' WHERE portal = 'bench'"
    fi
  done
  sql "$dbname" -e "
    INSERT IGNORE INTO perms (cat, subcat, perm, description, longdesc, active)
      VALUES ('import', 'trinity', 'trinity', 'Import', 'Import files', 1),
             ('transactions', 'adjust', 'bulkadj', 'Adjust', 'Adjustment files', 1);
    INSERT IGNORE INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel,
        active, created, vendor, vendornumber, stationidlist)
      VALUES ('p4', 'up4', '', 'p4-token', 'Up', 'SysAdmin', 70, 1, NOW(), 0, '', '*'),
             ('p5', 'up5', '', 'p5-token', 'Up', 'SysAdmin', 70, 1, NOW(), 0, '', '*');
    INSERT IGNORE INTO userperms (portal, login, perm) VALUES ('p1', 'dumper', 'trinity'),
      ('p1', 'dumper', 'bulkadj'), ('p2', 'clerk', 'bulkadj'), ('p3', 'dumper', 'bulkadj'),
      ('p4', 'up4', 'bulkadj'), ('p5', 'up5', 'bulkadj')" >/dev/null
  local adjust="/transactions/adjust?portal"
  if admission_want 15; then
    admission_start spool-least "$port" "$dbname" "$token" \
      "request_body_budget = 268435456
max_heavy_requests = 32"
    echo "== 15. budget 256 MiB (the least), default spool: chunked uploads of p1 to p4 at 2 KB/s for 30 s (60 KB each); p5's uploads (1 MiB with a length, 1 MiB chunked, 65 KiB) and a second upload of p1 probed (400: read whole, the bodies are no valid files) =="
    $py slowchunks "$port" 30 2000 "dumper:p1-token:$adjust=p1" "clerk:p2-token:$adjust=p2" \
      "dumper:p3-token:$adjust=p3" "up4:p4-token:$adjust=p4" >"$WORK/slowchunks.out" &
    load=$!
    admission_ready "$WORK/slowchunks.out"
    cat "$WORK/slowchunks.out"
    $py uploads "$port" 3 5 "p5-1MiB:up5:p5-token:$adjust=p5:1048576" \
      "p5-chunked-1MiB:up5:p5-token:$adjust=p5:1048576:262144" \
      "p5-65KiB:up5:p5-token:$adjust=p5:66560" "p1-second-1MiB:dumper:p1-token:$adjust=p1:1048576"
    wait "$load" || true
    tail -n +2 "$WORK/slowchunks.out"
    echo "service: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
    admission_stop
  fi
  if admission_want 16; then
    admission_start spool-rss "$port" "$dbname" "$token" \
      "request_body_budget = 1073741824
spool_budget = 17179869184
max_heavy_requests = 200"
    local form
    for form in length chunked; do
      echo "== 16. 40 uploads of 16 MiB ($form) of one portal held 1 KiB short of their end for 10 s, then ended; budget 1 GiB, spool 16 GiB (a portal holds 4 GiB: 64 chunked uploads), 200 heavy places (a portal holds 50); the bodies are sent in turn, and their 400 says each was read whole (they are no valid files) =="
      echo "service before: RSS $(rss_of "$APID")"
      $py nearend "$port" 40 16777216 10 "/file-importer/trinity/import?portal=p1&table=customers" \
        dumper:p1-token "$form" >"$WORK/nearend.out" &
      load=$!
      for _ in $(seq 1 600); do grep -q '^held' "$WORK/nearend.out" 2>/dev/null && break; sleep 0.1; done
      sleep 1
      grep '^held' "$WORK/nearend.out" || true
      echo "service while held: RSS $(rss_of "$APID"), $(threads_of "$APID") threads"
      wait "$load" || true
      grep '^ended' "$WORK/nearend.out" || true
      echo "service once ended: RSS $(rss_of "$APID")"
      sleep 2
      echo "service 2 s later (nothing asked): RSS $(rss_of "$APID")"
    done
    admission_stop
  fi
}
