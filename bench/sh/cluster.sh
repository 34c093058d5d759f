# cluster - the Galera cluster of scripts/cluster.sh with the lookup rows
#         (bench/lookup_seed.sql), three instances each on its own node
#         (ports VANTU_CLUSTER_PORT_BASE + 51..53), and get-meter mixed with
#         top-ups (a one-row currency fund file every BENCH_CLUSTER_EVERY
#         requests, default 10, over the first 1000 accounts) spread over
#         them by three wrk runs at once (each BENCH_CLUSTER_CONNECTIONS
#         connections, default 64, one per wrk thread) for
#         BENCH_CLUSTER_DURATION (default 60s). The runs, BENCH_CLUSTER_RUNS
#         (default "plain plain kill pause rolling one"): plain, the load
#         alone; kill, node 2 killed with SIGKILL BENCH_CLUSTER_KILL_AFTER
#         seconds into the load (default 10) and brought back at once by
#         scripts/cluster.sh; pause, node 2 stopped with SIGSTOP for
#         BENCH_CLUSTER_PAUSE seconds (default 20), then let go on; rolling,
#         a rolling restart by scripts/cluster.sh stop N and start N, nodes
#         1, 2, 3; one, one instance on one node. With a fault the load goes
#         on until BENCH_CLUSTER_AFTER_BACK seconds (default 30) after the
#         cluster is whole again (how each node caught up and when is
#         printed), and each instance is probed once a second on
#         "/health-check" and on "/auth-test" with a stored user's token
#         (whose check reads the database). Prints requests/s, failures (non-200 or an error
#         code), top-ups, the certification failures of the nodes (each a
#         retried or failed unit of work) and the money check after each run:
#         wallets whose balance differs from the sum of their movements; per
#         node the time flow control held commits, the transactions aborted
#         by another node's write (BF aborts), its certification failures
#         and causal reads (units of work run again start once the node
#         caught up); per instance its latency and socket errors (wrk waits 10 s for an
#         answer), and the units of work the instances ran again or that
#         failed after their retries (their stop log lines). Then the
#         per-account check: each top-up's answer recorded by account
#         (bench/cluster.lua: 200, refused, or outcome unknown: 5xx or no
#         answer) against the FUND movements and CREDIT transactions the run
#         added to the account: accounts short of their 200 answers (goal
#         0), FUND movements whose transaction has no row (goal 0), accounts
#         holding more rows than their 200 and unknown answers (stored, yet
#         answered as refused), and whether every node holds the same rows;
#         the refused top-ups (an answer below 500 other than 200: goal 0),
#         get-meter requests answered so (goal 0), the 503 and other 5xx
#         answers, and each distinct answer text with its count.
#         VANTU_CLUSTER_PORT_BASE and VANTU_CLUSTER_DIR as for scripts/cluster.sh.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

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
  cat "$WORK"/answers-"$name"-[0-9] 2>/dev/null | awk -v before="$before" \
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

# Waits (up to 600 s) until every node is a synced member of a cluster of
# three, as each sees it, three polls in a row: a node just let go on after a
# pause still reports the view it had before it stalled, until it notices
# that the others dropped it.
cluster_wait_whole() {
  local waited=0 good=0 n state size
  while ((waited < 600 && good < 3)); do
    sleep 1
    waited=$((waited + 1))
    good=$((good + 1))
    for n in 1 2 3; do
      state="$(cluster_sql "$n" --connect-timeout=2 -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2)"
      size="$(cluster_sql "$n" --connect-timeout=2 -N -e "SHOW STATUS LIKE 'wsrep_cluster_size'" 2>/dev/null | cut -f2)"
      [[ "$state" == Synced && "$size" == 3 ]] || good=0
    done
  done
  ((good >= 3))
}

# The cluster's size as node N sees it (empty when it does not answer in 2 s).
cluster_size_at() { cluster_sql "$1" --connect-timeout=2 -N -e "SHOW STATUS LIKE 'wsrep_cluster_size'" 2>/dev/null | cut -f2; }

# The fault of a run, in the background under the load, BENCH_CLUSTER_KILL_AFTER
# seconds (default 10) into it; the load stops BENCH_CLUSTER_AFTER_BACK seconds
# (default 30) after the cluster is whole again (wrk stops on SIGINT as at the
# end of its time, and reports).
#   kill N    node N killed with SIGKILL, started again at once by scripts/cluster.sh
#   pause N   node N stopped with SIGSTOP for BENCH_CLUSTER_PAUSE seconds (default
#             20), then let go on (SIGCONT); the cluster has dropped it meanwhile
#             and it joins again by itself
#   rolling   a rolling restart: scripts/cluster.sh stop N and start N, nodes 1, 2, 3
cluster_fault() {  # fault node wrk_pids...
  local fault="$1" victim="$2" t0 t1 n
  shift 2
  since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
  sleep "${BENCH_CLUSTER_KILL_AFTER:-10}"
  t0=$(date +%s.%N)
  case "$fault" in
    kill)
      bash scripts/cluster.sh kill "$victim"
      bash scripts/cluster.sh start "$victim"
      echo "node $victim back in $(since "$t0") s after the kill"
      ;;
    pause)
      bash scripts/cluster.sh pause "$victim"
      sleep "${BENCH_CLUSTER_PAUSE:-20}"
      n=$((victim % 3 + 1))
      echo "node $victim paused for ${BENCH_CLUSTER_PAUSE:-20} s; node $n then saw a cluster of $(cluster_size_at "$n")"
      bash scripts/cluster.sh resume "$victim"
      t1=$(date +%s.%N)
      if cluster_wait_whole; then
        echo "cluster whole and synced again $(since "$t1") s after node $victim went on (3 polls of 1 s included)"
      else
        echo "cluster not whole 600 s after node $victim went on"
      fi
      ;;
    rolling)
      for n in 1 2 3; do
        t1=$(date +%s.%N)
        bash scripts/cluster.sh stop "$n"
        bash scripts/cluster.sh start "$n"
        echo "node $n stopped and back in $(since "$t1") s"
      done
      echo "rolling restart done in $(since "$t0") s"
      ;;
  esac
  sleep "${BENCH_CLUSTER_AFTER_BACK:-30}"
  kill -INT "$@" 2>/dev/null || true
}

# Once a second, what each instance answers to "/health-check" and to
# "/auth-test" with a stored user's token (its credential check reads the
# database): the status codes, one line per probe ("000": no answer in 3 s).
cluster_probe() {  # count file_prefix
  local count="$1" prefix="$2" i port
  while :; do
    for ((i = 1; i <= count; i++)); do
      port=$((CLUSTER_BASE + 50 + i))
      # One short write per probe: lines of probes that overlap stay whole.
      printf '%s %s\n' \
        "$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:$port/health-check")" \
        "$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 \
          -H "Authorization: token $LOOKUP_LOGIN:$LOOKUP_TOKEN" "http://127.0.0.1:$port/auth-test")" \
        >>"$prefix-$i" &
    done
    sleep 1
  done
}

# The answers that were no success, by request, status and text (from the wrk
# runs' .texts files): refused top-ups (4xx: goal 0), 4xx to get-meter (goal
# 0), and the 5xx, each distinct text with its count.
cluster_answer_texts() {  # name
  local texts
  texts="$(cat "$WORK"/answers-"$1"-[0-9].texts 2>/dev/null)"
  awk -F'\t' '
    { by[$2 " " ($3 < 500 ? "4xx" : "5xx")] += $1
      if ($3 == 503) s503[$2] += $1; else if ($3 >= 500) s500[$2] += $1 }
    END {
      printf "  refused top-ups (answered below 500, not 200): %d (goal 0); get-meter answered below 500, not 200: %d (goal 0)\n",
        by["top-up 4xx"], by["get-meter 4xx"]
      printf "  answered 503: top-ups %d, get-meter %d; other 5xx: top-ups %d, get-meter %d\n",
        s503["top-up"], s503["get-meter"], s500["top-up"], s500["get-meter"]
    }' <<<"$texts"
  # Each distinct answer with its count, the most frequent first.
  awk -F'\t' 'NF >= 3 { n[$2 "\t" $3 "\t" $4] += $1 }
    END { for (k in n) { split(k, x, "\t"); printf "%d\t%s\t%s\t%s\n", n[k], x[1], x[2], x[3] } }' <<<"$texts" |
    sort -t$'\t' -k1,1nr | head -n 12 | awk -F'\t' '{ printf "    %6d  %-9s %s %s\n", $1, $2, $3, $4 }'
}

# cluster_run NAME INSTANCES [FAULT [NODE]]: INSTANCES instances (instance i on
# node i), the mixed load over them, the figures and the checks. FAULT (kill,
# pause, rolling; see cluster_fault) happens under the load.
cluster_run() {
  local name="$1" count="$2" fault="${3:-}" victim="${4:-}" i port db="${VANTU_DB_NAME:-vantu}"
  local base=$((CLUSTER_BASE + 50))
  local pids=() dur="${BENCH_CLUSTER_DURATION:-60s}" conns="${BENCH_CLUSTER_CONNECTIONS:-64}"
  # With a fault, the load lasts until BENCH_CLUSTER_AFTER_BACK seconds
  # (default 30) after the cluster is whole again, which on a busy machine may
  # take minutes (recovery, the transfer scripts, the transfer); at most 900 s.
  [[ -z "$fault" ]] || dur=900s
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
  local killer="" prober=""
  if [[ -n "$fault" ]]; then
    cluster_fault "$fault" "$victim" "${outs[@]}" >"$WORK/fault-$name.log" 2>&1 &
    killer=$!
    cluster_probe "$count" "$WORK/probe-$name" &
    prober=$!
  fi
  local o load0 load_secs
  load0=$(date +%s)
  for o in "${outs[@]}"; do wait "$o" || true; done
  load_secs=$(($(date +%s) - load0))
  if [[ -n "$killer" ]]; then
    kill "$prober" 2>/dev/null || true
    wait "$prober" 2>/dev/null || true
    wait "$killer" || { echo "  the fault's commands failed:"; sed 's/^/    /' "$WORK/fault-$name.log"; }
    grep -E 'killed|paused|stopped|synced|back in|done in|whole' "$WORK/fault-$name.log" | sed 's/^/  /'
    echo "  load for $load_secs s in all"
    sleep 3  # the last probes' answers
    for ((i = 1; i <= count; i++)); do
      awk -v i="$i" '{ h[$1]++; a[$2]++ }
        END {
          printf "  instance %d probes: /health-check", i; for (k in h) printf " %s x%d", k, h[k]
          printf "; /auth-test"; for (k in a) printf " %s x%d", k, a[k]; printf "\n"
        }' "$WORK/probe-$name-$i" 2>/dev/null
    done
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
  # A node killed or stopped and started again counts from its start.
  [[ "$fault" != kill ]] || node0[victim]="0 0 0 0"
  [[ "$fault" != rolling ]] || for n in 1 2 3; do node0[n]="0 0 0 0"; done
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
  cluster_answer_texts "$name"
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
  local run plain=0
  for run in ${BENCH_CLUSTER_RUNS:-plain plain kill pause rolling one}; do
    case "$run" in
      plain)
        plain=$((plain + 1))
        case "$plain" in
          1) cluster_run "three-instances" 3 ;;
          2) cluster_run "three-instances-again" 3 ;;
          *) cluster_run "three-instances-run-$plain" 3 ;;
        esac
        ;;
      kill) cluster_run "three-instances-node-2-killed" 3 kill 2 ;;
      pause) cluster_run "three-instances-node-2-paused" 3 pause 2 ;;
      rolling) cluster_run "three-instances-rolling-restart" 3 rolling ;;
      one) cluster_run "one-instance-one-node" 1 ;;
      *) echo "unknown cluster run: $run (plain, kill, pause, rolling, one)" >&2; return 1 ;;
    esac
  done
}
