#!/usr/bin/env bash
# Sets everything up and runs the service locally: packages, release build,
# a private MariaDB with the schema and sample data, and a local
# configuration (config.toml, see scripts/local_config.sh: loopback only, a
# random system token written on the first run and kept afterwards).
#
# VANTU_PORT (default 8080): the service's port on 127.0.0.1.
# VANTU_DB_PORT (default 33306): the private database's port.
# Both reach config.toml when it is written (the first run); later runs use
# the file's ports, and say so when one set here differs.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantu-api
bash scripts/db.sh start
bash scripts/db.sh sample
bash scripts/local_config.sh config.toml
echo "run: Ctrl-C stops the service; the private database keeps running (scripts/db.sh stop)"
exec ./build/release/src/vantu-api --config config.toml
