# readorder - small meter-read files from many clients at once, the cost of
#         their order: BENCH_ORDER_CLIENTS (default 30) connections, one per
#         wrk thread, POST files of BENCH_ORDER_READS readings (default 3),
#         each of a meter drawn over BENCH_ORDER_METERS registered meters
#         (default 20000) of portal "bench", for BENCH_DURATION (default
#         here 60s), as a user of the portal (BENCH_ORDER_CALLER=system:
#         the built-in caller, whose files are ordered on all their
#         meters). Prints the files answered 202 per minute, the 503 and
#         other answers, p50 and p99 of the answers (wrk), then the time
#         until every accepted file is stored (the kept files gone) and so
#         the files stored per minute from the start of the load. With
#         VANTU_CLUSTER_PORT_BASE set, runs on the three nodes of the
#         Galera cluster of scripts/cluster.sh (started when not running;
#         VANTU_CLUSTER_DIR as for it), one instance on each, the clients
#         spread over them by three wrk runs at once, and prints the
#         certification failures of the nodes over the run.
#         BENCH_ORDER_BIN and BENCH_ORDER_SCHEMA run another build of the
#         service (its vantu-api and its schema/ folder), e.g. an earlier
#         release checked out in a worktree, for comparison.
#         BENCH_ORDER_BACKLOG_FILES and BENCH_ORDER_BACKLOG_READS: the
#         backlog bounds, as BENCH_FLOOD_BACKLOG_* for readflood (a large
#         one measures the store path alone, as a build without a bound).
#         BENCH_ORDER_PATIENT=1: a client answered 429 waits out its
#         Retry-After before it posts again (else it posts again at once).
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_readorder() {
  local clients="${BENCH_ORDER_CLIENTS:-30}" per_file="${BENCH_ORDER_READS:-3}"
  local meters="${BENCH_ORDER_METERS:-20000}" duration="${BENCH_DURATION:-60s}"
  local bin="${BENCH_ORDER_BIN:-./build/release/src/vantu-api}"
  local schema_dir="${BENCH_ORDER_SCHEMA:-schema}" token="bench-order-token"
  local login="orderer" user_token="order-user-token"
  [ "${BENCH_ORDER_CALLER:-user}" = system ] && { login=system; user_token="$token"; }
  local dbname="${VANTU_DB_NAME}_bench_order" nodes=1 n
  local -a client_of=(sql)
  if [ -n "${VANTU_CLUSTER_PORT_BASE:-}" ]; then
    nodes=3
    bash scripts/cluster.sh start >/dev/null
    client_of=(node_sql1)
  fi
  "${client_of[@]}" -e "DROP DATABASE IF EXISTS \`$dbname\`;
    CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  [ "$nodes" = 1 ] && DROP_DBS+=("$dbname")
  schema_apply "${client_of[0]}" "$dbname" "$schema_dir" || return 1
  if [ "$nodes" = 1 ]; then readorder_rows sql "$dbname" "$meters" "$login" "$user_token"; else
    # bench_portal on node 1.
    sql() { node_sql1 "$@"; }
    readorder_rows node_sql1 "$dbname" "$meters" "$login" "$user_token"
    unset -f sql
    sql() { mariadb --no-defaults --protocol=socket --socket="$VANTU_DB_SOCKET" -uroot "$@"; }
  fi

  local -a ports=() spids=()
  for n in $(seq 1 "$nodes"); do
    local port=$(( ${BENCH_PORT:-18190} + n )) host="$VANTU_DB_SOCKET" dbport=0
    if [ "$nodes" = 3 ]; then host=127.0.0.1; dbport=$((VANTU_CLUSTER_PORT_BASE + n)); fi
    local top
    top="instance_id = \"order-$n\"$(backlog_keys "$schema_dir" \
      "${BENCH_ORDER_BACKLOG_FILES:-0}" "${BENCH_ORDER_BACKLOG_READS:-0}")"
    service_config "$WORK/order-$n.toml" "$port" "$dbname" "$token" "[ami_config.bench]
read_avg_days_min = 1
read_max_usage = 100000000" "$top"
    sed -i "s|^host = .*|host = \"$host\"|; s|^port = 0|port = $dbport|" "$WORK/order-$n.toml"
    "$bin" --config "$WORK/order-$n.toml" 2>"$WORK/service-order-$n.log" & PIDS+=($!)
    spids+=($!)
    ports+=("$port")
  done
  for port in "${ports[@]}"; do wait_port "$port"; done
  [ "$nodes" = 3 ] && nodes_caught_up "$dbname" 2 3

  local cert0=() secs
  secs="$(seconds_of "$duration")"
  if [ "$nodes" = 3 ]; then
    for n in 1 2 3; do cert0+=("$(cert_failures "$n")"); done
  fi
  echo "== readorder: $clients clients, files of $per_file readings over $meters meters, $duration, caller $login, $nodes instance(s) ($bin) =="
  local t0 per=$(( clients / nodes )) i
  local -a wrks=()
  t0="$(now_ns)"
  for i in $(seq 0 $((nodes - 1))); do
    wrk -t"$per" -c"$per" -d"$duration" --latency -s bench/reads_small.lua \
      "http://127.0.0.1:${ports[$i]}" -- "$meters" "$per_file" "$login" "$user_token" \
      "$((i * per))" "${BENCH_ORDER_PATIENT:-0}" >"$WORK/wrk-order-$i.out" 2>&1 &
    wrks+=($!)
  done
  wait "${wrks[@]}" 2>/dev/null || true
  for i in $(seq 0 $((nodes - 1))); do grep -E "^READORDER|Socket errors" "$WORK/wrk-order-$i.out" | sed "s/^/  instance $((i + 1)): /"; done
  local kept=1 waited=0
  until [ "$kept" = 0 ] || [ "$waited" -gt 6000 ]; do
    sleep 0.1
    kept="$("${client_of[@]}" -N "$dbname" -e "SELECT COUNT(*) FROM readimports")"
    waited=$((waited + 1))
  done
  local t1 stored
  t1="$(now_ns)"
  stored="$("${client_of[@]}" -N "$dbname" -e "SELECT COUNT(*) FROM meterreads")"
  cat "$WORK"/wrk-order-*.out | awk -v secs="$secs" -v all="$(( (t1 - t0) / 1000000 ))" -v stored="$stored" -v per="$per_file" -v kept="$kept" '
    /^READORDER/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] += kv[2] + 0; if (kv[1] ~ /^p/) { s[kv[1]] = s[kv[1]] " " kv[2] } } }
    END {
      printf "accepted %d files = %.0f a minute; 503: %d (%.1f%%), other: %d; p50%s, p99%s\n", v["accepted"], v["accepted"] * 60 / secs, v["busy"], 100 * v["busy"] / (v["accepted"] + v["busy"] + v["other"] + 1e-9), v["other"], s["p50"], s["p99"]
      printf "stored: %d readings, every kept file done %.1f s from the start (%s kept files left) = %.0f files a minute\n", stored, all / 1000, kept, v["accepted"] * 60000 / all
    }'
  if [ "$nodes" = 3 ]; then
    local line="certification failures over the run:"
    for n in 1 2 3; do line+=" node $n $(( $(cert_failures "$n") - cert0[n-1] ))"; done
    echo "$line"
    "${client_of[@]}" -e "DROP DATABASE IF EXISTS \`$dbname\`"
  fi
  for p in "${spids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${spids[@]}"; do for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done; done
}


# readorder_rows CLIENT DB METERS LOGIN TOKEN: the portal "bench" (made by
# sql), its meters BM000001.. and, but for the built-in caller, its user.
readorder_rows() {
  local client="$1" dbname="$2"
  bench_portal "$dbname"
  "$client" "$dbname" -e "INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate)
      SELECT 'bench', 'unassigned', 'unassigned', CONCAT('BM', LPAD(seq, 6, '0')),
             CONCAT('BM', LPAD(seq, 6, '0')), 'none', 'UNKNOWN' FROM seq_1_to_$3"
  [ "$4" = system ] || "$client" "$dbname" -e "INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active,
      created, editdata, vendor, vendornumber, vendorlimit, speciallimit, fromip, stationidlist)
    VALUES ('bench', '$4', SHA1('pw'), '$5', 'Orderer', 'SysAdmin', 70, 1, NOW(), 0, 0,
      '', 0, 0, '', '*')"
}

# readorder-pause - files accepted by one instance while another instance on
#         the same database is paused (SIGSTOP, as a frozen host or container
#         is): two instances, BENCH_ORDER_CLIENTS (default 8) clients posting
#         to each files as readorder does (BENCH_ORDER_READS,
#         BENCH_ORDER_METERS; a user of the portal). Instance 1 is paused
#         after 10 s of load, for BENCH_PAUSE_SECONDS (default 40), and goes
#         on afterwards, paused (stopped and let go on until it is so) while
#         one of its transactions holds rows. Prints instance 2's files
#         answered 202 a second in the 10 s before the pause, during it and in
#         the 10 s after, and its 503s.
#         BENCH_ORDER_BIN and BENCH_ORDER_SCHEMA as for readorder.
bench_readorder_pause() {
  local clients="${BENCH_ORDER_CLIENTS:-8}" per_file="${BENCH_ORDER_READS:-3}"
  local meters="${BENCH_ORDER_METERS:-20000}" pause="${BENCH_PAUSE_SECONDS:-40}"
  local bin="${BENCH_ORDER_BIN:-./build/release/src/vantu-api}"
  local dbname="${VANTU_DB_NAME}_bench_order_pause" token="bench-order-token"
  local login="orderer" user_token="order-user-token" base="${BENCH_PORT:-18190}"
  sql -e "DROP DATABASE IF EXISTS \`$dbname\`;
    CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  DROP_DBS+=("$dbname")
  schema_apply sql "$dbname" "${BENCH_ORDER_SCHEMA:-schema}" || return 1
  readorder_rows sql "$dbname" "$meters" "$login" "$user_token"
  local i pid1="" pid2=""
  for i in 1 2; do
    service_config "$WORK/order-pause-$i.toml" "$((base + i))" "$dbname" "$token" "[ami_config.bench]
read_avg_days_min = 1
read_max_usage = 100000000" "instance_id = \"order-pause-$i\""
    # Instance 1 over TCP, so that its sessions are told from instance 2's.
    [ "$i" = 1 ] && sed -i "s|^host = .*|host = \"127.0.0.1\"|; s|^port = 0|port = $VANTU_DB_PORT|" \
      "$WORK/order-pause-$i.toml"
    "$bin" --config "$WORK/order-pause-$i.toml" 2>"$WORK/service-order-pause-$i.log" & PIDS+=($!)
    if [ "$i" = 1 ]; then pid1=$!; else pid2=$!; fi
  done
  wait_port "$((base + 1))"
  wait_port "$((base + 2))"
  echo "== readorder-pause: $clients clients on each of two instances, instance 1 paused $pause s ($bin) =="
  # phase NAME SECONDS: wrk on instance 2 for that long.
  phase() {
    wrk -t"$clients" -c"$clients" -d"${2}s" --timeout 120s -s bench/reads_small.lua \
      "http://127.0.0.1:$((base + 2))" -- "$meters" "$per_file" "$login" "$user_token" "$clients" \
      >"$WORK/wrk-pause-$1.out" 2>&1
    awk -v name="$1" -v secs="$2" '/^READORDER/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
      END { printf "  instance 2 %s: %d files accepted = %.1f a second; 503: %d, other: %d; p99 %s\n",
            name, v["accepted"], v["accepted"] / secs, v["busy"], v["other"], v["p99"] }' "$WORK/wrk-pause-$1.out"
  }
  # Instance 1's load for the whole run; its answers stop while it is paused.
  wrk -t"$clients" -c"$clients" -d"$((pause + 25))s" --timeout 120s -s bench/reads_small.lua \
    "http://127.0.0.1:$((base + 1))" -- "$meters" "$per_file" "$login" "$user_token" 0 \
    >"$WORK/wrk-pause-1.out" 2>&1 &
  local wrk1=$!
  phase "before the pause" 10
  # Paused inside a transaction holding rows: stopped and let go on again
  # until one of instance 1's sessions has one open.
  local held=0 tries=0
  while [ "$held" = 0 ] && [ "$tries" -lt 200 ]; do
    kill -STOP "$pid1"
    held="$(sql -N -e "SELECT COUNT(*) FROM information_schema.innodb_trx t
      JOIN information_schema.processlist p ON p.id = t.trx_mysql_thread_id
      WHERE p.db = '$dbname' AND p.host LIKE '127.0.0.1:%' AND t.trx_lock_structs > 0")"
    tries=$((tries + 1))
    [ "$held" = 0 ] && { kill -CONT "$pid1"; sleep 0.02; }
  done
  echo "  instance 1 paused holding rows in $held open transaction(s) (try $tries)"
  phase "during the pause" "$pause"
  kill -CONT "$pid1"
  phase "after the pause" 10
  wait "$wrk1" 2>/dev/null || true
  grep -E "^READORDER" "$WORK/wrk-pause-1.out" | sed "s/^/  instance 1 over the run: /"
  local kept=1 waited=0
  until [ "$kept" = 0 ] || [ "$waited" -gt 1200 ]; do
    sleep 0.1
    kept="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM readimports")"
    waited=$((waited + 1))
  done
  echo "  kept files left $((waited / 10)) s after the load: $kept"
  kill -INT "$pid1" "$pid2" 2>/dev/null || true
  for i in $(seq 1 100); do kill -0 "$pid1" 2>/dev/null || kill -0 "$pid2" 2>/dev/null || break; sleep 0.1; done
}
