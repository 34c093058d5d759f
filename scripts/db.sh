#!/usr/bin/env bash
# A private MariaDB server for local runs and tests.
#
#   scripts/db.sh start    initialise (first time), start, create the database, apply the
#                          files of schema/ it does not hold yet (scripts/schema.sh)
#   scripts/db.sh stop     shut the server down cleanly
#   scripts/db.sh sample   load the local-run sample data (VANTU_SAMPLE_DIR, default
#                          <repo>/sample, every *.sql in name order) into the database
#   scripts/db.sh status   say whether it answers
#   scripts/db.sh env      print the settings as shell assignments
#
# The server's data directory is VANTU_DB_DIR (default <repo>/.db/data); it
# also holds the socket (mysqld.sock), the pid file (mysqld.pid) and the log
# (mysqld.log). Beside it, <VANTU_DB_DIR>-tmp (default <repo>/.db/data-tmp,
# made at every start) is the server's own folder for temporary files
# (on-disk temporary tables, sorts, large results): a MariaDB server deletes
# every #sql* file of its tmpdir as it starts, so another server started on
# the machine's shared /tmp would take this one's files from its running
# queries. (A folder inside the data directory would read as a database.)
# The server listens on 127.0.0.1:VANTU_DB_PORT (default 33306) and on the
# socket; root logs in without a password over both (the server is bound to
# loopback only).
# VANTU_DB_NAME (default vantu) is the database that gets the schema.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DB_DIR="${VANTU_DB_DIR:-$REPO/.db/data}"
DB_PORT="${VANTU_DB_PORT:-33306}"
DB_NAME="${VANTU_DB_NAME:-vantu}"
SOCK="$DB_DIR/mysqld.sock"
PIDFILE="$DB_DIR/mysqld.pid"
LOG="$DB_DIR/mysqld.log"
TMP_DIR="${DB_DIR%/}-tmp"
SCHEMA_DIR="$REPO/schema"
SAMPLE_DIR="${VANTU_SAMPLE_DIR:-$REPO/sample}"
# shellcheck source=scripts/schema.sh
source "$REPO/scripts/schema.sh"

die() {
  echo "db.sh: $*" >&2
  exit 1
}

client() { mariadb --no-defaults --protocol=socket --socket="$SOCK" -uroot "$@"; }

answers() { mariadb-admin --no-defaults --protocol=socket --socket="$SOCK" -uroot --connect-timeout=2 ping >/dev/null 2>&1; }

server_pid() {
  [[ -s "$PIDFILE" ]] || return 1
  local pid
  pid="$(cat "$PIDFILE")"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

log_tail() {
  echo "---- last lines of $LOG ----" >&2
  tail -n 40 "$LOG" >&2 2>/dev/null || true
}

init_datadir() {
  mkdir -p "$DB_DIR"
  if [[ -d "$DB_DIR/mysql" ]]; then
    return 0
  fi
  echo "db.sh: initialising $DB_DIR"
  if ! mariadb-install-db --no-defaults --user=root --datadir="$DB_DIR" \
      --auth-root-authentication-method=normal --skip-test-db >"$DB_DIR/install.log" 2>&1; then
    cat "$DB_DIR/install.log" >&2
    die "mariadb-install-db failed"
  fi
}

start_server() {
  if server_pid >/dev/null && answers; then
    return 0
  fi
  if [[ -S "$SOCK" ]] && answers; then
    return 0
  fi
  init_datadir
  mkdir -p "$TMP_DIR"
  rm -f "$SOCK" "$SOCK.lock"
  echo "db.sh: starting MariaDB on $SOCK and 127.0.0.1:$DB_PORT"
  # setsid: the server must outlive the shell (and job control) that started it.
  setsid mariadbd --no-defaults --user=root \
    --datadir="$DB_DIR" --tmpdir="$TMP_DIR" --socket="$SOCK" --pid-file="$PIDFILE" \
    --log-error="$LOG" \
    --bind-address=127.0.0.1 --port="$DB_PORT" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_uca1400_as_ci \
    --innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=256M \
    --max-connections=1000 --max-prepared-stmt-count=1048576 --local-infile=1 \
    --skip-log-bin --skip-external-locking \
    </dev/null >/dev/null 2>&1 &
  # Generous: a busy machine may take a while; a server that ends is seen within seconds.
  local waited=0
  until answers; do
    if ((waited >= 120)); then
      log_tail
      die "server did not answer within 120 s"
    fi
    if ((waited >= 3)) && ! server_pid >/dev/null; then
      sleep 1
      if ! answers; then
        log_tail
        die "server exited during start"
      fi
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

set_up_users() {
  # root over TCP from 127.0.0.1 without a password (the server is private).
  client <<'SQL'
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS 'root'@'localhost' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'localhost' WITH GRANT OPTION;
SQL
}

# Applies every *.sql of a directory (name order) to the database; APPLIED holds the count.
APPLIED=0
apply_dir() {
  shopt -s nullglob
  local files=("$1"/*.sql)
  shopt -u nullglob
  local f
  for f in "${files[@]}"; do
    client "$DB_NAME" <"$f" || die "applying $f failed"
  done
  APPLIED=${#files[@]}
}

apply_schema() {
  schema_apply client "$DB_NAME" "$SCHEMA_DIR" || die "applying schema/ to $DB_NAME failed"
  echo "db.sh: database $DB_NAME ready ($SCHEMA_FILES schema files, ${#SCHEMA_APPLIED[@]} applied now)"
}

stop_server() {
  local pid
  if ! pid="$(server_pid)"; then
    if answers; then
      mariadb-admin --no-defaults --protocol=socket --socket="$SOCK" -uroot shutdown || true
    fi
    echo "db.sh: not running"
    return 0
  fi
  mariadb-admin --no-defaults --protocol=socket --socket="$SOCK" -uroot shutdown >/dev/null 2>&1 ||
    kill -TERM "$pid" 2>/dev/null || true
  local waited=0
  while kill -0 "$pid" 2>/dev/null; do
    if ((waited >= 600)); then
      log_tail
      die "server (pid $pid) did not stop within 60 s"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "db.sh: stopped"
}

case "${1:-}" in
  start)
    command -v mariadbd >/dev/null || die "mariadbd not found (run scripts/setup.sh)"
    start_server
    set_up_users
    apply_schema
    ;;
  sample)
    answers || die "server not running (scripts/db.sh start)"
    apply_dir "$SAMPLE_DIR"
    echo "db.sh: $APPLIED sample files applied to $DB_NAME"
    ;;
  stop)
    stop_server
    ;;
  status)
    if answers; then
      echo "db.sh: running (socket $SOCK, port $DB_PORT)"
    else
      echo "db.sh: not running"
      exit 1
    fi
    ;;
  env)
    echo "VANTU_DB_DIR=$DB_DIR"
    echo "VANTU_DB_SOCKET=$SOCK"
    echo "VANTU_DB_TMPDIR=$TMP_DIR"
    echo "VANTU_DB_PORT=$DB_PORT"
    echo "VANTU_DB_NAME=$DB_NAME"
    ;;
  *)
    echo "usage: $0 start|stop|status|sample|env" >&2
    exit 2
    ;;
esac
