#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on loopback, for running several service
# instances against a cluster (and for `scripts/bench.sh cluster`).
#
#   scripts/cluster.sh start    install galera-4 if missing, initialise and start the
#                               three nodes (the first one bootstraps the cluster, the
#                               others join it by state transfer), apply schema/ once
#   scripts/cluster.sh stop     stop the nodes (joiners first, then the first node)
#   scripts/cluster.sh status   the size and state of the cluster as each node sees it
#   scripts/cluster.sh env      print the client ports, one line per node
#
# Everything lives under VANTU_CLUSTER_DIR (default <repo>/.cluster): node1/, node2/,
# node3/, each with its own data directory, socket, pid file and log. Node n listens for
# clients on 127.0.0.1:(VANTU_CLUSTER_PORT_BASE + n) (default base 44700: 44701-44703),
# for the cluster's own traffic on base+10+n, for incremental state transfer on base+20+n
# and for full state transfer (rsync) on base+30+n. root logs in without a password (the
# nodes are bound to loopback only). VANTU_DB_NAME (default vantu) gets the schema.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="${VANTU_CLUSTER_DIR:-$REPO/.cluster}"
BASE="${VANTU_CLUSTER_PORT_BASE:-44700}"
DB_NAME="${VANTU_DB_NAME:-vantu}"
NODES=(1 2 3)
PROVIDER=/usr/lib/galera/libgalera_smm.so
# Applier threads per node and the flow-control limit (see write_config):
# VANTU_CLUSTER_APPLIERS, else 4; VANTU_CLUSTER_FC_LIMIT, else 128.
APPLIERS="${VANTU_CLUSTER_APPLIERS:-4}"
FC_LIMIT="${VANTU_CLUSTER_FC_LIMIT:-128}"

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
  local missing=()
  for p in galera-4 mariadb-server mariadb-client rsync; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "cluster.sh: installing ${missing[*]}"
    local sudo=""
    [[ "$(id -u)" -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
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
bind-address=127.0.0.1
port=$(client_port "$n")
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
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
wsrep-sst-method=rsync
wsrep-sst-receive-address=127.0.0.1:$(sst_port "$n")
EOF
}

init_node() {
  local n="$1" d
  d="$(node_dir "$n")"
  mkdir -p "$d"
  write_config "$n"
  [[ -d "$d/data/mysql" ]] && return 0
  # Only the first node needs system tables of its own; the others get the
  # first node's whole state on joining.
  mkdir -p "$d/data"
  # rsync's daemon on a joiner started by root writes as nobody: the joiner's
  # (loopback-only, throw-away) data directory lets it.
  [[ "$n" != 1 && "$(id -u)" == 0 ]] && chown nobody:nogroup "$d/data"
  if [[ "$n" == 1 ]]; then
    mariadb-install-db --no-defaults --user=root --datadir="$d/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$d/install.log" 2>&1 ||
      { cat "$d/install.log" >&2; die "mariadb-install-db failed for node $n"; }
  fi
}

start_node() {
  local n="$1"
  shift
  if node_pid "$n" >/dev/null && answers "$n"; then
    return 0
  fi
  rm -f "$(sock "$n")" "$(sock "$n").lock"
  echo "cluster.sh: starting node $n on 127.0.0.1:$(client_port "$n")"
  setsid mariadbd --defaults-file="$(node_dir "$n")/my.cnf" --user=root "$@" \
    </dev/null >/dev/null 2>&1 &
  local waited=0
  until answers "$n"; do
    if ((waited >= 180)); then
      tail -n 40 "$(node_dir "$n")/mysqld.log" >&2 || true
      die "node $n did not answer within 180 s"
    fi
    sleep 1
    waited=$((waited + 1))
  done
  # Ready for clients only once it is a synced member.
  waited=0
  until [[ "$(client "$n" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" | cut -f2)" == "Synced" ]]; do
    ((waited >= 180)) && die "node $n did not sync within 180 s"
    sleep 1
    waited=$((waited + 1))
  done
}

cluster_running() {
  local n
  for n in "${NODES[@]}"; do
    node_pid "$n" >/dev/null && return 0
  done
  return 1
}

start_cluster() {
  command -v mariadbd >/dev/null || install_packages
  install_packages
  local n
  for n in "${NODES[@]}"; do init_node "$n"; done
  if ! cluster_running; then
    # The first node starts a new cluster; it may do so safely only when it
    # was the last to stop (grastate says so), which stop_cluster makes sure of.
    local grastate
    grastate="$(node_dir 1)/data/grastate.dat"
    [[ -f "$grastate" ]] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$grastate"
    start_node 1 --wsrep-new-cluster
  fi
  for n in "${NODES[@]:1}"; do start_node "$n"; done
  client 1 <<'SQL'
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
SQL
  client 1 -e "CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  shopt -s nullglob
  local files=("$REPO"/schema/*.sql) f
  shopt -u nullglob
  # Applied once, through the first node: the cluster replicates it.
  for f in "${files[@]}"; do
    client 1 "$DB_NAME" <"$f" || die "applying $f failed"
  done
  echo "cluster.sh: cluster of ${#NODES[@]} nodes ready, database $DB_NAME (${#files[@]} schema files)"
  show_status
}

stop_node() {
  local n="$1" pid
  pid="$(node_pid "$n")" || { echo "cluster.sh: node $n not running"; return 0; }
  mariadb-admin --no-defaults --protocol=socket --socket="$(sock "$n")" -uroot shutdown \
    >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  local waited=0
  while kill -0 "$pid" 2>/dev/null; do
    ((waited >= 1200)) && die "node $n (pid $pid) did not stop within 120 s"
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "cluster.sh: node $n stopped"
}

stop_cluster() {
  # The first node stops last, so it is the one that may bootstrap next time.
  local i
  for ((i = ${#NODES[@]} - 1; i >= 0; i--)); do stop_node "${NODES[$i]}"; done
}

show_status() {
  local n
  for n in "${NODES[@]}"; do
    if answers "$n"; then
      local size state
      size="$(client "$n" -N -e "SHOW STATUS LIKE 'wsrep_cluster_size'" | cut -f2)"
      state="$(client "$n" -N -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" | cut -f2)"
      echo "node $n: 127.0.0.1:$(client_port "$n") cluster size $size, $state"
    else
      echo "node $n: not running"
    fi
  done
}

case "${1:-}" in
  start) start_cluster ;;
  stop) stop_cluster ;;
  status) show_status ;;
  env)
    for n in "${NODES[@]}"; do echo "node$n=127.0.0.1:$(client_port "$n")"; done
    ;;
  *)
    echo "usage: $0 start|stop|status|env" >&2
    exit 2
    ;;
esac
