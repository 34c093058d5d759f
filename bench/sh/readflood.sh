# readflood - what one portal's flood of meter-read files does to another
#         portal's file, and the backlog it leaves: a user of portal p2 posts
#         from BENCH_FLOOD_CLIENTS connections (default 16, one per wrk
#         thread) files of BENCH_FLOOD_READS readings (default 10, CSV),
#         each of a meter drawn over BENCH_FLOOD_METERS meters of p2 (default
#         20000), each connection its next file as soon as the last is
#         answered (a 429's Retry-After not waited for), for BENCH_DURATION
#         (default here 200s); a user of portal p1 posts a file of one
#         reading at BENCH_FLOOD_PROBES seconds into the flood (default
#         "45 180"). Prints p2's files answered 202, 429 and otherwise per
#         minute, p50/p99 of its answers (wrk); for each of p1's files its
#         answer, the time to it, and the time from its 202 until its
#         reading is stored (polled, bounded by BENCH_FLOOD_WAIT seconds,
#         default 1200); the files kept (readimports) when the flood stops,
#         and the time from the stop until every kept file is stored
#         (bounded by BENCH_FLOOD_WAIT; else "not all stored").
#         BENCH_ORDER_BIN and BENCH_ORDER_SCHEMA run another build of the
#         service (its vantu-api and its schema/ folder), e.g. an earlier
#         release checked out in a worktree, for comparison. The backlog
#         bounds BENCH_FLOOD_BACKLOG_FILES and BENCH_FLOOD_BACKLOG_READS
#         (read_backlog_files and read_backlog_reads; default 0: the
#         service's own) are written into the configuration only when the
#         checkout of that schema/ folder names them in its
#         config.example.toml: a build that does not know a key does not
#         start.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_readflood() {
  local clients="${BENCH_FLOOD_CLIENTS:-16}" per_file="${BENCH_FLOOD_READS:-10}"
  local meters="${BENCH_FLOOD_METERS:-20000}" duration="${BENCH_DURATION:-200s}"
  local probes="${BENCH_FLOOD_PROBES:-45 180}" bound="${BENCH_FLOOD_WAIT:-1200}"
  local bin="${BENCH_ORDER_BIN:-./build/release/src/vantu-api}"
  local schema_dir="${BENCH_ORDER_SCHEMA:-schema}" token="bench-flood-token"
  local port="${BENCH_PORT:-18196}" dbname="${VANTU_DB_NAME}_bench_flood"
  sql -e "DROP DATABASE IF EXISTS \`$dbname\`;
    CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  DROP_DBS+=("$dbname")
  schema_apply sql "$dbname" "$schema_dir" || return 1
  readflood_rows "$dbname" "$meters"

  local top
  top="instance_id = \"flood-1\"$(backlog_keys "$schema_dir" "${BENCH_FLOOD_BACKLOG_FILES:-0}" \
    "${BENCH_FLOOD_BACKLOG_READS:-0}")"
  service_config "$WORK/flood.toml" "$port" "$dbname" "$token" "[ami_config.p1]
read_avg_days_min = 1
read_max_usage = 100000000
[ami_config.p2]
read_avg_days_min = 1
read_max_usage = 100000000" "$top"
  "$bin" --config "$WORK/flood.toml" 2>"$WORK/service-flood.log" & PIDS+=($!)
  local spid=$!
  wait_port "$port"

  local secs
  secs="$(seconds_of "$duration")"
  echo "== readflood: p2 floods from $clients clients (files of $per_file readings over $meters meters) for $duration, p1 posts one reading at $probes s ($bin; backlog keys: $(grep -q read_backlog <<<"$top" && echo "files ${BENCH_FLOOD_BACKLOG_FILES:-0} reads ${BENCH_FLOOD_BACKLOG_READS:-0} (0: the default)" || echo none)) =="
  local t0 start k=0 at
  local -a probe_pids=()
  t0="$(now_ns)"
  start="$(date +%s)"
  wrk -t"$clients" -c"$clients" -d"$duration" --timeout 60s --latency -s bench/reads_flood.lua \
    "http://127.0.0.1:$port" -- "$meters" "$per_file" p2 P2M p2feed p2-feed-token "$start" \
    >"$WORK/wrk-flood.out" 2>&1 &
  local wrk_pid=$!
  for at in $probes; do
    k=$((k + 1))
    readflood_probe "$dbname" "$port" "$t0" "$at" "$k" "$bound" >"$WORK/probe-$k.out" 2>&1 &
    probe_pids+=($!)
  done
  wait "$wrk_pid" 2>/dev/null || true
  local t_stop kept
  t_stop="$(now_ns)"
  kept="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM readimports")"
  awk -v secs="$secs" '
    /^READFLOOD minute=/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      m = v["minute"]; len = secs - 60 * (m - 1); if (len > 60) len = 60; if (len <= 0) next
      printf "  p2 minute %d (%d s): 202 %d (%.0f a minute), 429 %d (%.0f a minute), other %d\n",
        m, len, v["accepted"], v["accepted"] * 60 / len, v["backlog"], v["backlog"] * 60 / len, v["other"] }
    /^READFLOOD p50=/ { sub(/^READFLOOD /, ""); print "  p2 answers: " $0 }
    /Socket errors/ { print "  p2 " $0 }' "$WORK/wrk-flood.out"
  echo "kept files (readimports) when the flood stopped: $kept ($(sql -N "$dbname" -e "SELECT COALESCE(SUM(total_reads - stored_reads), 0) FROM readimports") readings not yet stored)"
  local left="$kept" waited=0
  while [ "$left" != 0 ] && [ "$(( ($(now_ns) - t_stop) / 1000000000 ))" -lt "$bound" ]; do
    sleep 0.5
    left="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM readimports")"
    waited=1
  done
  if [ "$left" = 0 ]; then
    printf 'every kept file stored %.1f s after the flood stopped%s\n' \
      "$(awk -v a="$t_stop" -v b="$(now_ns)" 'BEGIN { print (b - a) / 1e9 }')" \
      "$([ "$waited" = 0 ] && echo " (none was left)")"
  else
    echo "not all stored: $left kept files left $bound s after the flood stopped"
  fi
  wait "${probe_pids[@]}" 2>/dev/null || true
  cat "$WORK"/probe-*.out
  echo "readings stored: p2 $(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads WHERE portal = 'p2'"), p1 $(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads WHERE portal = 'p1'"); load $(cut -d' ' -f1-3 /proc/loadavg)"
  kill -INT "$spid" 2>/dev/null || true  # the port is free for the next run
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}

# readflood_rows DB METERS: the portals p1 and p2 (as the portal "bench" of
# bench_portal), METERS meters P2M000001.. of p2, meters P1M000001.. of p1 (one
# per probe, ten at most) and a user of each portal.
readflood_rows() {
  local dbname="$1" p
  two_portals "$dbname"
  sql "$dbname" -e "INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate)
      SELECT 'p2', 'unassigned', 'unassigned', CONCAT('P2M', LPAD(seq, 6, '0')),
             CONCAT('P2M', LPAD(seq, 6, '0')), 'none', 'UNKNOWN' FROM seq_1_to_$2;
    INSERT INTO meters (portal, account, locid, id, serialnumber, com, meterstate)
      SELECT 'p1', 'unassigned', 'unassigned', CONCAT('P1M', LPAD(seq, 6, '0')),
             CONCAT('P1M', LPAD(seq, 6, '0')), 'none', 'UNKNOWN' FROM seq_1_to_10"
  for p in p1 p2; do
    sql "$dbname" -e "INSERT INTO systemusers (portal, login, passwd, token, name, systemrole,
        seclevel, active, created, editdata, vendor, vendornumber, vendorlimit, speciallimit,
        fromip, stationidlist)
      VALUES ('$p', '${p}feed', SHA1('pw'), '$p-feed-token', 'Meter data of $p', 'SysAdmin', 70,
        1, NOW(), 0, 0, '', 0, 0, '', '*')"
  done
}

# readflood_probe DB PORT T0 AT K BOUND: at AT seconds after T0 (ns), p1's
# file of one reading of meter P1M00000K; its answer and the time to it, then
# the time from its 202 until the reading is stored (polled, BOUND seconds
# at most).
readflood_probe() {
  local dbname="$1" port="$2" t0="$3" at="$4" k="$5" bound="$6" meter when code t_sent t_ans
  meter="$(printf 'P1M%06d' "$k")"
  sleep "$(awk -v t0="$t0" -v now="$(now_ns)" -v at="$at" 'BEGIN { s = at - (now - t0) / 1e9; print (s > 0 ? s : 0) }')"
  when="$(date -u +%Y-%m-%dT%H:%M:00+00:00)"
  t_sent="$(now_ns)"
  code="$(printf '%s\n%s\n' \
    "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,sumforwardreactive,sumreversereactive,meterstate" \
    "p1,$meter,,$when,1,1000.5,0,0,0,connected" |
    curl -s -o "$WORK/probe-$k.answer" -w '%{http_code}' --max-time 120 --data-binary @- \
      -H "Authorization: token p1feed:p1-feed-token" -H "Content-Type: text/csv" \
      "http://127.0.0.1:$port/meters/reads/insert?portal=p1&source=bench&format=CSV")"
  t_ans="$(now_ns)"
  local answered
  answered="$(awk -v a="$t_sent" -v b="$t_ans" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
  if [ "$code" != 202 ]; then
    echo "p1's file at $at s: answered $code after $answered s ($(head -c 200 "$WORK/probe-$k.answer"))"
    return 0
  fi
  local stored=0
  while [ "$stored" = 0 ] && [ "$(( ($(now_ns) - t_ans) / 1000000000 ))" -lt "$bound" ]; do
    sleep 0.1
    stored="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads WHERE serialnumber = '$meter'")"
  done
  if [ "$stored" = 0 ]; then
    echo "p1's file at $at s: 202 after $answered s; its reading not stored $bound s after the 202"
  else
    printf "p1's file at %s s: 202 after %s s; its reading stored %.1f s after the 202\n" "$at" "$answered" \
      "$(awk -v a="$t_ans" -v b="$(now_ns)" 'BEGIN { print (b - a) / 1e9 }')"
  fi
}
