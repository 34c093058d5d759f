#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on loopback, for running several service
# instances against a cluster (and for `scripts/bench.sh cluster`).
#
#   scripts/cluster.sh start    install galera-4 (and mariadb-backup) if missing, initialise
#                               and start the nodes not running (when none runs, the one
#                               holding the latest committed state bootstraps the cluster,
#                               the others join it), apply the files of schema/ that the
#                               database does not hold yet (none on a cluster that is up:
#                               no DDL then)
#   scripts/cluster.sh start N  start node N alone and let it join the running cluster
#   scripts/cluster.sh stop N   stop node N cleanly, the others go on (a rolling restart:
#                               stop N, start N, one node after the other)
#   scripts/cluster.sh stop     stop every node (joiners first, then the first node)
#   scripts/cluster.sh kill N   kill node N with SIGKILL (a crash, for trying recovery)
#   scripts/cluster.sh pause N  stop node N with SIGSTOP (a stalled node: it holds its
#                               connections and answers nothing)
#   scripts/cluster.sh resume N let a paused node go on (SIGCONT)
#   scripts/cluster.sh status   the size and state of the cluster as each node sees it, a
#                               view the cluster has moved on from marked stale, one no
#                               other member confirms marked unconfirmed, and a line when
#                               no primary component answers
#   scripts/cluster.sh env      print the client ports, one line per node
#
# Everything lives under VANTU_CLUSTER_DIR (default <repo>/.cluster): node1/, node2/,
# node3/, each with its own data directory, socket, pid file, log (mysqld.log) and
# folder for temporary files (tmp/: a program that cleans the machine's shared /tmp
# cannot remove a file a query is using). Node n
# listens for clients on 127.0.0.1:(VANTU_CLUSTER_PORT_BASE + n) (default base 26700:
# 26701-26703), for the cluster's own traffic on base+10+n, for incremental state transfer
# on base+20+n and for full state transfer on base+30+n (scripts/bench.sh cluster runs its
# service instances on base+51..53). The default lies below Linux's
# ephemeral port range (32768-60999 by default), from which outgoing connections take
# their local ports: a port there may be held by any client when a node starts. root logs
# in without a password (the nodes are bound to loopback only). VANTU_DB_NAME (default
# vantu) gets the schema.
#
# A node that stopped without a clean shutdown (kill -9, a crash) does not know its
# position in the cluster's history: before every start, the script recovers it from
# the node's InnoDB log (mariadbd --wsrep-recover, as Debian's start-up does) and hands
# it over (--wsrep_start_position), so the node catches up by incremental state transfer
# (IST: only the write sets it missed, from a member's write-set cache) when the cache
# still holds them, and by a full state transfer (mariabackup, streamed by socat, run as
# the nodes' own user) otherwise. A starting node may take VANTU_CLUSTER_START_WAIT
# seconds (default 600) to answer, and as long again to become a synced member.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="${VANTU_CLUSTER_DIR:-$REPO/.cluster}"
BASE="${VANTU_CLUSTER_PORT_BASE:-26700}"
DB_NAME="${VANTU_DB_NAME:-vantu}"
NODES=(1 2 3)
PROVIDER=/usr/lib/galera/libgalera_smm.so
# Applier threads per node and the flow-control limit (see write_config):
# VANTU_CLUSTER_APPLIERS, else 4; VANTU_CLUSTER_FC_LIMIT, else 128.
APPLIERS="${VANTU_CLUSTER_APPLIERS:-4}"
FC_LIMIT="${VANTU_CLUSTER_FC_LIMIT:-128}"
# Seconds a starting node may take to answer, and then to become a synced
# member: a full state transfer of a large database takes a while, and an
# incremental one took four minutes on a busy machine while the other nodes
# were taking writes.
START_WAIT="${VANTU_CLUSTER_START_WAIT:-600}"
# shellcheck source=scripts/schema.sh
source "$REPO/scripts/schema.sh"

die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

client_port() { echo $((BASE + $1)); }
gcomm_port() { echo $((BASE + 10 + $1)); }
ist_port() { echo $((BASE + 20 + $1)); }
sst_port() { echo $((BASE + 30 + $1)); }
node_dir() { echo "$DIR/node$1"; }
sock() { echo "$(node_dir "$1")/mysqld.sock"; }

client() {
  local n="$1"
  shift
  mariadb --no-defaults --protocol=socket --socket="$(sock "$n")" -uroot "$@"
}

client1() { client 1 "$@"; }

answers() {
  mariadb-admin --no-defaults --protocol=socket --socket="$(sock "$1")" -uroot \
    --connect-timeout=2 ping >/dev/null 2>&1
}

node_pid() {
  local f
  f="$(node_dir "$1")/mysqld.pid"
  [[ -s "$f" ]] || return 1
  local pid
  pid="$(cat "$f")"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

install_packages() {
  # As every set-up: scripts/setup.sh waits for another apt (the system's
  # daily job, often just after a machine boots) instead of failing.
  bash "$REPO/scripts/setup.sh" galera-4 mariadb-server mariadb-client mariadb-backup socat ||
    die "installing the cluster's packages failed"
  [[ -e "$PROVIDER" ]] || die "$PROVIDER not found"
}

write_config() {
  local n="$1" d
  d="$(node_dir "$n")"
  local peers="" m
  for m in "${NODES[@]}"; do
    peers+="${peers:+,}127.0.0.1:$(gcomm_port "$m")"
  done
  cat >"$d/my.cnf" <<EOF
[mariadbd]
datadir=$d/data
socket=$d/mysqld.sock
pid-file=$d/mysqld.pid
log-error=$d/mysqld.log
# The node's own folder for temporary files (sorts, temporary tables, the
# state transfer's work files), not the machine's shared one.
tmpdir=$d/tmp
bind-address=127.0.0.1
port=$(client_port "$n")
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_uca1400_as_ci
max-connections=1000
max-prepared-stmt-count=1048576
innodb-buffer-pool-size=128M
innodb-flush-log-at-trx-commit=2
default-storage-engine=InnoDB
binlog-format=ROW
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=$PROVIDER
wsrep-cluster-name=vantu
wsrep-cluster-address=gcomm://$peers
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1:$(gcomm_port "$n")
# Every node takes writes, and each applies the write sets of the other two.
# One applier thread (the default) falls behind them under load, and with the
# default flow-control limit (16 write sets waiting) a node that falls behind
# by a few tens of milliseconds makes every node stop committing until it has
# caught up: on a busy machine the cluster stood still for most of a minute
# of top-ups, transactions held their row locks all that time, and those that
# lost certification lost again when run again. So: appliers in parallel
# (write sets of different rows), and a node may fall behind by 128 write sets
# before it holds the others up.
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(gcomm_port "$n");ist.recv_addr=127.0.0.1:$(ist_port "$n");gcache.size=64M;gcs.fc_limit=$FC_LIMIT"
wsrep-slave-threads=$APPLIERS
# A full state transfer copies the donor's files with mariabackup (the donor
# keeps taking writes meanwhile) and streams them through socat into the
# joiner's own process: both ends write as the user the nodes run as, whoever
# owns the folders of the data directory.
wsrep-sst-method=mariabackup
wsrep-sst-auth=root:
wsrep-sst-receive-address=127.0.0.1:$(sst_port "$n")
[sst]
sst-log-archive-dir=$d/sst-logs
EOF
}

init_node() {
  local n="$1" d
  d="$(node_dir "$n")"
  mkdir -p "$d" "$d/tmp"
  write_config "$n"
  [[ -d "$d/data/mysql" ]] && return 0
  # Only the first node needs system tables of its own; the others get the
  # first node's whole state on joining.
  mkdir -p "$d/data"
  if [[ "$n" == 1 ]]; then
    mariadb-install-db --no-defaults --user=root --datadir="$d/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$d/install.log" 2>&1 ||
      { cat "$d/install.log" >&2; die "mariadb-install-db failed for node $n"; }
  fi
}

# Positions recovered by this run of the script, by node.
declare -A RECOVERED=()

# The node's position in the cluster's history (uuid:seqno) as its InnoDB log
# holds it, printed; nothing for a node that never held data. Run only while
# the node is down: it starts the server far enough to recover InnoDB and exits.
recover_position() {
  local n="$1" d log pos
  d="$(node_dir "$n")"
  [[ -d "$d/data/mysql" ]] || return 0
  if [[ -n "${RECOVERED[$n]:-}" ]]; then
    echo "${RECOVERED[$n]}"
    return 0
  fi
  log="$d/recover.log"
  if ! mariadbd --defaults-file="$d/my.cnf" --user=root --wsrep-recover --skip-networking \
    --disable-log-error 2>"$log"; then
    tail -n 40 "$log" >&2 || true
    die "node $n: recovering its position failed (log: $log)"
  fi
  pos="$(grep -a 'WSREP: Recovered position:' "$log" | tail -n 1 | sed 's/.*Recovered position:[[:space:]]*//')"
  [[ -n "$pos" ]] || {
    tail -n 40 "$log" >&2 || true
    die "node $n: no position in its recovery log ($log)"
  }
  echo "$pos"
}

seqno_of() { echo "${1##*:}"; }

# What went wrong when a node would not start: the end of its log and of the
# logs of a state transfer it took part in.
fail_start() {
  local n="$1" msg="$2" d f
  d="$(node_dir "$n")"
  {
    echo "---- last lines of $d/mysqld.log ----"
    tail -n 40 "$d/mysqld.log" || true
    for f in "$d"/data/mariabackup.*.log "$d"/data/.sst/mariabackup.*.log; do
      [[ -f "$f" ]] || continue
      echo "---- last lines of $f ----"
      tail -n 15 "$f"
    done
  } >&2
  die "node $n $msg (log: $d/mysqld.log)"
}

# start_node N [POSITION [SERVER OPTIONS...]]: starts node N from POSITION
# (recovered when not given) and waits until it is a synced member.
start_node() {
  local n="$1" pos="${2:-}" pid log from
  shift $(($# < 2 ? $# : 2))
  log="$(node_dir "$n")/mysqld.log"
  from=$(($(stat -c %s "$log" 2>/dev/null || echo 0) + 1))
  if pid="$(node_pid "$n")"; then
    answers "$n" && return 0
    # Its server runs but does not answer: paused, busy, or still starting
    # (by another run of this script). A second server on the same data
    # directory would fail, and would take the first one's socket away.
    [[ "$(proc_state "$pid")" != T ]] || die "node $n (pid $pid) is paused: '$0 resume $n' first"
    echo "cluster.sh: node $n runs (pid $pid) but does not answer yet; waiting for it"
    wait_synced "$n" "$pid" "$from"
    return 0
  fi
  if [[ -z "$pos" ]]; then
    pos="$(recover_position "$n")" || exit 1
  fi
  rm -f "$(sock "$n")" "$(sock "$n").lock"
  echo "cluster.sh: starting node $n on 127.0.0.1:$(client_port "$n")${pos:+ from position $pos}"
  # setsid -w lives as long as the server: the loops below see it end early.
  setsid -w mariadbd --defaults-file="$(node_dir "$n")/my.cnf" --user=root \
    ${pos:+"--wsrep_start_position=$pos"} "$@" </dev/null >/dev/null 2>&1 &
  wait_synced "$n" $! "$from"
}

# The state letter of a process (R, S, D, T for stopped by a signal, ...).
proc_state() { awk '{print $3}' "/proc/$1/stat" 2>/dev/null; }

# wait_synced N PID FROM: waits until node N (its server's process, or the
# setsid -w around it, PID) answers and is a synced member; says how it caught
# up from what it logged after byte FROM of its log.
wait_synced() {
  local n="$1" pid="$2" from="$3" waited=0 log
  log="$(node_dir "$n")/mysqld.log"
  until answers "$n"; do
    kill -0 "$pid" 2>/dev/null || fail_start "$n" "stopped while starting"
    ((waited >= START_WAIT)) && fail_start "$n" "did not answer within $START_WAIT s (VANTU_CLUSTER_START_WAIT)"
    sleep 1
    waited=$((waited + 1))
  done
  # Ready for clients only once it is a synced member.
  waited=0
  until [[ "$(client "$n" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null |
    cut -f2)" == "Synced" ]]; do
    kill -0 "$pid" 2>/dev/null || fail_start "$n" "stopped while joining the cluster"
    ((waited >= START_WAIT)) && fail_start "$n" "did not sync within $START_WAIT s (VANTU_CLUSTER_START_WAIT)"
    sleep 1
    waited=$((waited + 1))
  done
  # How it caught up, from what it logged during this start.
  local since
  since="$(tail -c +"$from" "$log" 2>/dev/null || true)"
  # (The joiner's transfer script runs either way; for an incremental transfer
  # the donor tells it to stand aside. A full transfer is followed by an
  # incremental one of what was committed meanwhile.)
  if grep -q 'Proceeding with SST' <<<"$since"; then
    echo "cluster.sh: node $n synced by full state transfer ($(grep -o 'SST received: [^ ]*' <<<"$since" | tail -n 1))"
  elif grep -q 'Receiving IST: ' <<<"$since"; then
    echo "cluster.sh: node $n synced by incremental state transfer ($(grep -o 'Receiving IST: .*' <<<"$since" | tail -n 1))"
  else
    echo "cluster.sh: node $n synced"
  fi
}

running_nodes() {
  local n
  for n in "${NODES[@]}"; do
    node_pid "$n" >/dev/null && echo "$n"
  done
  return 0
}

# With no node running, the cluster restarts from the node holding the latest
# state: the highest recovered position (the first node on a tie, which is
# the one after a clean stop, since it stops last). Starting from another
# node would throw away what only the latest one committed.
bootstrap_cluster() {
  local n pos best=0 best_pos="" best_seq=-2 s
  for n in "${NODES[@]}"; do
    pos="$(recover_position "$n")" || exit 1
    [[ -n "$pos" ]] || continue
    RECOVERED[$n]="$pos"
    s="$(seqno_of "$pos")"
    if ((s > best_seq)); then
      best="$n" best_pos="$pos" best_seq="$s"
    fi
  done
  ((best != 0)) || best=1
  # A node that did not stop cleanly is marked unsafe to start a cluster
  # from; the choice above is the safe one.
  local grastate
  grastate="$(node_dir "$best")/data/grastate.dat"
  [[ -f "$grastate" ]] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$grastate"
  echo "cluster.sh: node $best starts the cluster"
  start_node "$best" "$best_pos" --wsrep-new-cluster
}

start_cluster() {
  install_packages
  local n
  for n in "${NODES[@]}"; do init_node "$n"; done
  [[ -n "$(running_nodes)" ]] || bootstrap_cluster
  for n in "${NODES[@]}"; do start_node "$n"; done
  # Accounts and schema only where missing: on a Galera cluster every account
  # statement and every DDL statement (also one that changes nothing) runs in
  # total order and holds every node's commits while it runs.
  if [[ "$(client 1 -N -B -e "SELECT COUNT(*) FROM mysql.user
      WHERE User = 'root' AND Host = '127.0.0.1'")" == 0 ]]; then
    client 1 <<'SQL'
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
SQL
  fi
  # Through the first node: the cluster replicates it.
  schema_apply client1 "$DB_NAME" "$REPO/schema" || die "applying schema/ to $DB_NAME failed"
  if ((${#SCHEMA_APPLIED[@]} > 0 && ${#SCHEMA_APPLIED[@]} < SCHEMA_FILES)); then
    echo "cluster.sh: applied ${SCHEMA_APPLIED[*]}"
  fi
  echo "cluster.sh: cluster of ${#NODES[@]} nodes ready, database $DB_NAME ($SCHEMA_FILES schema files, ${#SCHEMA_APPLIED[@]} applied now)"
  show_status
}

# One node back into the running cluster (after a kill, a stop or a crash).
start_one() {
  local n="$1"
  local others
  others="$(running_nodes | grep -vx "$n" || true)"
  [[ -n "$others" ]] ||
    die "no other node runs: start the whole cluster with '$0 start'"
  init_node "$n"
  start_node "$n"
  show_status
}

kill_node() {
  local n="$1" pid
  pid="$(node_pid "$n")" || die "node $n is not running"
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  echo "cluster.sh: node $n (pid $pid) killed with SIGKILL"
}

stop_node() {
  local n="$1" pid
  pid="$(node_pid "$n")" || { echo "cluster.sh: node $n not running"; return 0; }
  # A paused server shuts down only once it runs again.
  [[ "$(proc_state "$pid")" != T ]] || kill -CONT "$pid"
  mariadb-admin --no-defaults --protocol=socket --socket="$(sock "$n")" -uroot \
    --connect-timeout=10 shutdown >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  local waited=0
  while kill -0 "$pid" 2>/dev/null; do
    ((waited >= 1200)) && die "node $n (pid $pid) did not stop within 120 s"
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "cluster.sh: node $n stopped"
}

# One node out of the running cluster, cleanly: it leaves the cluster (the
# others go on with one member less) and keeps its position in the cluster's
# history, so `start N` catches it up by incremental transfer.
stop_one() {
  local n="$1"
  stop_node "$n"
  local others
  others="$(running_nodes)"
  [[ -z "$others" ]] || show_status
}

# SIGSTOP and SIGCONT: a node that stalls (a frozen machine, a long pause)
# rather than one that ends.
signal_node() {
  local n="$1" sig="$2" what="$3" pid
  pid="$(node_pid "$n")" || die "node $n is not running"
  kill -"$sig" "$pid"
  echo "cluster.sh: node $n (pid $pid) $what"
}

stop_cluster() {
  # The first node stops last, so it is the one that may bootstrap next time.
  local i
  for ((i = ${#NODES[@]} - 1; i >= 0; i--)); do stop_node "${NODES[$i]}"; done
}

# Each node's own view of the cluster. A node that was paused (or cut off)
# long enough for the others to drop it still shows its last view, "cluster
# size 3, Synced", for a while after it goes on, until it learns that the
# cluster moved on without it: its configuration (wsrep_cluster_conf_id, the
# count of membership changes, the same on every member) is then older than
# that of the members, or it is no longer in the primary component. Such a
# view is marked stale: the node is not a member (its service instance
# answers 503) until it has joined again, which it does by itself.
#
# A node's view of a primary component counts only when another member of
# that component answers with the same view (the same configuration), or
# when the component is the node alone (the others stopped cleanly). With
# two nodes paused and then one of them resumed, that node shows its old
# view, "cluster size 3, Synced", while the one node that answers besides it
# is no longer in a primary component, and nothing newer is there to compare
# with: its view is marked unconfirmed, and a line says that no primary
# component answers.
show_status() {
  local n m pid k v line confirmed
  local -A size=() state=() conf=() primary=()
  local newest="" confirmed_views=0 alive=0
  for n in "${NODES[@]}"; do
    answers "$n" || continue
    while IFS=$'\t' read -r k v; do
      case "$k" in
        wsrep_cluster_size) size[$n]="$v" ;;
        wsrep_local_state_comment) state[$n]="$v" ;;
        wsrep_cluster_conf_id) conf[$n]="$v" ;;
        wsrep_cluster_status) primary[$n]="$v" ;;
      esac
    done < <(client "$n" -N -e "SHOW STATUS WHERE Variable_name IN ('wsrep_cluster_size',
      'wsrep_local_state_comment', 'wsrep_cluster_conf_id', 'wsrep_cluster_status')" 2>/dev/null)
    if [[ "${primary[$n]:-}" == Primary && "${conf[$n]:-}" =~ ^[0-9]+$ ]] &&
      [[ -z "$newest" || "${conf[$n]}" -gt "$newest" ]]; then
      newest="${conf[$n]}"
    fi
  done
  for n in "${NODES[@]}"; do
    if [[ -n "${state[$n]:-}" ]]; then
      alive=$((alive + 1))
      line="node $n: 127.0.0.1:$(client_port "$n") cluster size ${size[$n]:-?}, ${state[$n]}"
      if [[ "${primary[$n]:-}" != Primary ]]; then
        line+=" (${primary[$n]:-no} component: cut off from the cluster; not a member until it has joined again, which it does by itself)"
      elif [[ ! "${conf[$n]:-}" =~ ^[0-9]+$ ]] || [[ "${conf[$n]}" -lt "$newest" ]]; then
        line+=" (a stale view: configuration ${conf[$n]:-?}, the members' is $newest; not a member until it has joined again, which it does by itself)"
      else
        confirmed=""
        [[ "${size[$n]:-}" == 1 ]] && confirmed=1
        for m in "${NODES[@]}"; do
          [[ "$m" != "$n" && "${primary[$m]:-}" == Primary && "${conf[$m]:-}" == "${conf[$n]}" ]] &&
            confirmed=1
        done
        if [[ -n "$confirmed" ]]; then
          confirmed_views=$((confirmed_views + 1))
        else
          line+=" (unconfirmed: no other member of its primary component answers, so this view may be old; writes through the node wait or fail until the members answer again)"
        fi
      fi
      echo "$line"
    elif pid="$(node_pid "$n")"; then
      alive=$((alive + 1))
      # Alive but silent: stopped by a signal (pause), or too busy to answer.
      if [[ "$(proc_state "$pid")" == T ]]; then
        echo "node $n: paused (pid $pid stopped by a signal), not answering"
      else
        echo "node $n: running (pid $pid), not answering"
      fi
    else
      echo "node $n: not running"
    fi
  done
  if ((alive > 0 && confirmed_views == 0)); then
    echo "no primary component answers: writes through any node wait or fail (the service instances answer 503) until the nodes of the last one answer again, which then form one by themselves"
  fi
}

node_arg() {
  [[ "${1:-}" =~ ^[0-9]+$ && " ${NODES[*]} " == *" $1 "* ]] ||
    die "no node '${1:-}' (nodes: ${NODES[*]})"
}

# Ports in the ephemeral range work only while no outgoing connection holds
# them; say so rather than fail one day at random.
warn_ephemeral() {
  local lo hi
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || return 0
  if ((BASE + 60 >= lo && BASE + 1 <= hi)); then
    echo "cluster.sh: warning: ports $((BASE + 1))-$((BASE + 60)) reach into the ephemeral range $lo-$hi; an outgoing connection may hold one (choose VANTU_CLUSTER_PORT_BASE below $((lo - 60)))" >&2
  fi
}

case "${1:-}" in
  start)
    warn_ephemeral
    if [[ -n "${2:-}" ]]; then
      node_arg "$2"
      start_one "$2"
    else
      start_cluster
    fi
    ;;
  kill)
    node_arg "${2:-}"
    kill_node "$2"
    ;;
  stop)
    if [[ -n "${2:-}" ]]; then
      node_arg "$2"
      stop_one "$2"
    else
      stop_cluster
    fi
    ;;
  pause)
    node_arg "${2:-}"
    signal_node "$2" STOP "paused (SIGSTOP; '$0 resume $2' lets it go on)"
    ;;
  resume)
    node_arg "${2:-}"
    signal_node "$2" CONT "resumed (SIGCONT)"
    # What each node sees right after: a node the others dropped while it
    # was paused shows its old view (marked stale) until it has joined again.
    show_status
    ;;
  status) show_status ;;
  env)
    for n in "${NODES[@]}"; do echo "node$n=127.0.0.1:$(client_port "$n")"; done
    ;;
  *)
    echo "usage: $0 start [N]|stop [N]|kill N|pause N|resume N|status|env" >&2
    exit 2
    ;;
esac
