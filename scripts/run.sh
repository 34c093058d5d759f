#!/usr/bin/env bash
# Sets everything up and runs the service locally: packages, release build,
# a private MariaDB with the schema and sample data, and a local
# configuration (config.toml, see scripts/local_config.sh: loopback only, a
# random system token written on the first run and kept afterwards).
#
# VANTU_PORT (default 8080): the service's port on 127.0.0.1.
# VANTU_DB_PORT (default 33306): the private database's port.
# Both reach config.toml when it is written (the first run). Later runs keep
# the file as it is: the service listens on its port, and the private
# database is started on the port its [database.master] names, whatever
# VANTU_DB_PORT says (a different value is said to be unused).
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"

die() {
  echo "run: $*" >&2
  exit 1
}

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantu-api
bash scripts/local_config.sh config.toml

# The private database goes where the service looks for it: the port of
# [database.master] when that names this machine over TCP.
# shellcheck source=scripts/toml_value.sh
source scripts/toml_value.sh
db_host="$(toml_value config.toml "[database.master]" host)"
db_port="$(toml_value config.toml "[database.master]" port)"
own_port=""
if [[ "$db_host" == 127.0.0.1 || "$db_host" == localhost ]] &&
  [[ "$db_port" =~ ^[0-9]{1,5}$ ]] && ((10#$db_port >= 1 && 10#$db_port <= 65535)); then
  own_port="$((10#$db_port))"
  export VANTU_DB_PORT="$own_port"
fi
bash scripts/db.sh start
if [[ -n "$own_port" ]]; then
  # A server started earlier with another VANTU_DB_PORT is found through its
  # socket and kept running: the service would not reach it.
  eval "$(bash scripts/db.sh env)"
  running="$(mariadb --no-defaults --protocol=socket --socket="$VANTU_DB_SOCKET" -uroot -N \
    -e 'SELECT @@port')" || die "cannot ask the private database for its port"
  [[ "$running" == "$own_port" ]] ||
    die "the private database already runs on port $running, but the service connects to port" \
      "$own_port as [database.master] of config.toml says: stop it (scripts/db.sh stop) and run" \
      "again, or set port $running there"
fi
bash scripts/db.sh sample
echo "run: Ctrl-C stops the service; the private database keeps running (scripts/db.sh stop)"
exec ./build/release/src/vantu-api --config config.toml
