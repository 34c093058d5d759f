# keyrace - insert files that share one new key, several at once:
#         BENCH_KEYRACE_FILES files (default 6, half of portal p1, half of
#         p2) of 201 rows each, every one holding the round's key among
#         keys of its own, POSTed at once to "/file-importer/trinity/import",
#         spread over the instances; BENCH_KEYRACE_ROUNDS rounds (default 10)
#         of customers files (the key a contract), then of locations files
#         (a locname). Prints the rows each round's key has (goal 1 in every
#         round) and the answers by kind: imported, refused as a duplicate,
#         held by another running import (429); then the lines logged at
#         error level for a conflict that runs a file again. One instance on the private
#         server; with VANTU_CLUSTER_PORT_BASE set, two instances on nodes 1
#         and 2 of the cluster of scripts/cluster.sh (started when not
#         running), with the nodes' certification failures. Uses a database
#         of its own.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_keyrace() {
  local files="${BENCH_KEYRACE_FILES:-6}" rounds="${BENCH_KEYRACE_ROUNDS:-10}"
  local dbname="${VANTU_DB_NAME}_bench_keyrace" token="bench-keyrace-token" nodes=1 n
  local -a client_of=(sql)
  if [ -n "${VANTU_CLUSTER_PORT_BASE:-}" ]; then
    nodes=2
    bash scripts/cluster.sh start >/dev/null
    client_of=(node_sql1)
  fi
  "${client_of[@]}" -e "DROP DATABASE IF EXISTS \`$dbname\`"
  [ "$nodes" = 1 ] && DROP_DBS+=("$dbname")
  schema_apply "${client_of[0]}" "$dbname" schema >/dev/null || return 1
  "${client_of[@]}" "$dbname" -e "INSERT INTO portals (portal, portalname, mnytext)
      VALUES ('p1', 'P1', 'USD'), ('p2', 'P2', 'USD');
    INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'AC', 0, 7), ('locations', 'L', 0, 7)"

  local -a ports=() spids=() cert0=()
  for n in $(seq 1 "$nodes"); do
    local port=$(( ${BENCH_PORT:-18290} + n )) host="$VANTU_DB_SOCKET" dbport=0
    if [ "$nodes" = 2 ]; then host=127.0.0.1; dbport=$((VANTU_CLUSTER_PORT_BASE + n)); fi
    service_config "$WORK/keyrace-$n.toml" "$port" "$dbname" "$token" "" "instance_id = \"keyrace-$n\""
    sed -i "s|^host = .*|host = \"$host\"|; s|^port = 0|port = $dbport|" "$WORK/keyrace-$n.toml"
    ./build/release/src/vantu-api --config "$WORK/keyrace-$n.toml" 2>"$WORK/service-keyrace-$n.log" &
    PIDS+=($!)
    spids+=($!)
    ports+=("$port")
  done
  for port in "${ports[@]}"; do wait_port "$port"; done
  [ "$nodes" = 2 ] && nodes_caught_up "$dbname" 2
  if [ "$nodes" = 2 ]; then
    for n in 1 2 3; do cert0+=("$(cert_failures "$n")"); done
  fi
  echo "== keyrace: $rounds rounds of $files files with one new key at once, $nodes instance(s) =="
  python3 - "$token" "$files" "$rounds" "${ports[@]}" <<'PY' | while IFS= read -r line; do
import collections, http.client, sys, threading
token, files, rounds, ports = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), [int(p) for p in sys.argv[4:]]
HEAD = {"customers": "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,"
                     "postalcode,locname,serialnum",
        "locations": "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,"
                     "meterinstalldate,contract,serialnum"}
TAIL = {"customers": ",N,5,,5,,e@x,,,,,,unassigned,unassigned",
        "locations": ",a,,t,s,1,1.5,2.5,,unassigned,unassigned"}
def post(port, portal, table, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST", f"/file-importer/trinity/import?portal={portal}&table={table}", body,
              {"Authorization": f"token system:{token}", "Content-Type": "text/csv"})
    r = c.getresponse()
    return r.status, r.read().decode(errors="replace")
for table in ("customers", "locations"):
    answers = collections.Counter()
    for rnd in range(rounds):
        key = f"RACE-{table[0]}-{rnd}"
        bodies = []
        for f in range(files):
            rows = [f"K{rnd}-{f}-{i}{TAIL[table]}" for i in range(200)]
            rows.insert(100, key + TAIL[table])
            bodies.append("\n".join([HEAD[table]] + rows) + "\n")
        res = [None] * files
        def run(f):
            res[f] = post(ports[f % len(ports)], "p1" if f < files // 2 else "p2", table, bodies[f])
        threads = [threading.Thread(target=run, args=(f,)) for f in range(files)]
        for t in threads: t.start()
        for t in threads: t.join()
        for status, text in res:
            kind = ("imported" if status == 200 else "duplicate" if "duplicate" in text
                    else "held (429)" if status == 429 else f"{status} {text[:80]}")
            answers[kind] += 1
        print(f"KEY {table} {key}", flush=True)
    print(f"ANSWERS {table} " + ", ".join(f"{k}: {v}" for k, v in sorted(answers.items())), flush=True)
PY
    case "$line" in
      KEY\ *)
        local table key col=contract
        read -r _ table key <<<"$line"
        [ "$table" = locations ] && col=locname
        echo "$table $key: $("${client_of[@]}" -N "$dbname" -e "SELECT COUNT(*) FROM $table WHERE $col = '$key'") row(s)" ;;
      ANSWERS\ *) echo "${line#ANSWERS }" ;;
      *) echo "$line" ;;
    esac
  done
  if [ "$nodes" = 2 ]; then
    local out="certification failures:"
    for n in 1 2 3; do out+=" node $n $(( $(cert_failures "$n") - cert0[n-1] ))"; done
    echo "$out"
  fi
  echo "conflicts logged at error level (goal 0): $(cat "$WORK"/service-keyrace-*.log | grep '"level":"error"' | grep -c -E 'Error 12(13|05)')"
  for p in "${spids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${spids[@]}"; do for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done; done
  [ "$nodes" = 2 ] && "${client_of[@]}" -e "DROP DATABASE IF EXISTS \`$dbname\`"
  return 0
}
