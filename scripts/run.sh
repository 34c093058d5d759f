#!/usr/bin/env bash
# Sets everything up and runs the service locally: packages, release build,
# a private MariaDB with the schema and sample data, and a sample configuration.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantu-api
bash scripts/db.sh start
bash scripts/db.sh sample

if [ ! -f config.toml ]; then
  cp config.example.toml config.toml
  echo "run: wrote config.toml from config.example.toml"
fi
exec ./build/release/src/vantu-api --config config.toml
