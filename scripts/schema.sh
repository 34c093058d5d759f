#!/usr/bin/env bash
# Applying the files of schema/ to a database: only those it does not hold yet.
# Sourced by scripts/db.sh and scripts/cluster.sh, or run for any database:
#
#   scripts/schema.sh DATABASE [MARIADB_CLIENT_OPTION...]
#     e.g. scripts/schema.sh vantu --defaults-extra-file=/root/vantu-admin.cnf
#     (an option file holding host, port, user and password of a user that
#     may create tables: the client runs once per file)
#
# The service starts only on a database whose record names every file of the
# release's schema/.
#
# The database keeps a record of the files it was given: table schema_files,
# one row per file (its name, the SHA-256 of its content, when it was applied).
# schema_apply applies, in name order, the files missing from the record or
# whose content changed since, and records each once the server took it
# whole. A start of a server or a cluster whose database holds every file
# therefore runs no DDL at all: on a Galera cluster each DDL statement, also
# one that changes nothing (CREATE TABLE IF NOT EXISTS of a table that is
# there), runs in total order on every node and holds every node's commits
# while it runs. A file added later (or changed) is applied by the next start.
# A database filled before the record existed gets every file once more (each
# file is safe to apply again and changes nothing that is already so) and is
# recorded from then on. A file that fails stays unrecorded and is tried again
# by the next start.
#
# schema_apply CLIENT DB DIR
#   CLIENT  a command (a function) running the mariadb client with the
#           arguments it is given, logged in as a user that may create
#   DB      the database (made when missing, utf8mb4)
#   DIR     the folder of the *.sql files
# Returns non-zero with a message on stderr when something fails. Sets
# SCHEMA_FILES (the files of DIR) and SCHEMA_APPLIED (the names applied now,
# an array).
SCHEMA_FILES=0
SCHEMA_APPLIED=()

schema_apply() {
  local client="$1" db="$2" dir="$3"
  SCHEMA_FILES=0
  SCHEMA_APPLIED=()
  [[ "$db" =~ ^[A-Za-z0-9_]+$ ]] || { echo "schema: database name '$db' is not a plain name" >&2; return 1; }
  local n
  # Looked up first: CREATE ... IF NOT EXISTS is DDL too.
  n="$("$client" -N -B -e "SELECT COUNT(*) FROM information_schema.SCHEMATA
      WHERE SCHEMA_NAME = '$db'")" || return 1
  if [[ "$n" == 0 ]]; then
    "$client" -e "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4
        COLLATE utf8mb4_uca1400_as_ci" || return 1
  fi
  n="$("$client" -N -B -e "SELECT COUNT(*) FROM information_schema.TABLES
      WHERE TABLE_SCHEMA = '$db' AND TABLE_NAME = 'schema_files'")" || return 1
  if [[ "$n" == 0 ]]; then
    "$client" "$db" -e "CREATE TABLE IF NOT EXISTS schema_files (
        name VARCHAR(255) NOT NULL PRIMARY KEY,
        sha256 CHAR(64) NOT NULL,
        applied DATETIME NOT NULL
      ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4" || return 1
  fi
  local recorded
  recorded="$("$client" "$db" -N -B -e "SELECT name, sha256 FROM schema_files")" || return 1
  local -A have=()
  local name sum
  while IFS=$'\t' read -r name sum; do
    [[ -n "$name" ]] && have["$name"]="$sum"
  done <<<"$recorded"

  shopt -s nullglob
  local files=("$dir"/*.sql) f
  shopt -u nullglob
  SCHEMA_FILES=${#files[@]}
  for f in "${files[@]}"; do
    name="$(basename "$f")"
    [[ "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "schema: file name '$name' is not a plain name" >&2; return 1; }
    sum="$(sha256sum <"$f")" || return 1
    sum="${sum%% *}"
    [[ "${have[$name]:-}" == "$sum" ]] && continue
    "$client" "$db" <"$f" || { echo "schema: applying $f failed" >&2; return 1; }
    "$client" "$db" -e "INSERT INTO schema_files (name, sha256, applied)
        VALUES ('$name', '$sum', UTC_TIMESTAMP())
        ON DUPLICATE KEY UPDATE sha256 = VALUES(sha256), applied = VALUES(applied)" || return 1
    SCHEMA_APPLIED+=("$name")
  done
}

# Run as a command: apply schema/ of this checkout to DATABASE through the
# mariadb client with the options given.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -uo pipefail
  if (($# < 1)); then
    echo "usage: $0 DATABASE [MARIADB_CLIENT_OPTION...]" >&2
    exit 2
  fi
  schema_db="$1"
  shift
  schema_client_options=("$@")
  schema_client() { mariadb "${schema_client_options[@]}" "$@"; }
  schema_apply schema_client "$schema_db" "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/schema" ||
    exit 1
  echo "schema.sh: database $schema_db ready ($SCHEMA_FILES schema files, ${#SCHEMA_APPLIED[@]} applied now${SCHEMA_APPLIED[*]:+: ${SCHEMA_APPLIED[*]}})"
fi
