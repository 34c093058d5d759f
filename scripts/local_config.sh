#!/usr/bin/env bash
# Writes the configuration of a local run (scripts/run.sh) from
# config.example.toml: the service listens on loopback only, reaches the
# private database of scripts/db.sh, and the built-in "system" login gets an
# API token drawn at random. A file that exists already is kept as it is,
# token and ports and all: a VANTU_PORT or VANTU_DB_PORT set that differs
# from the file's is said (on stderr) to be unused (scripts/run.sh then
# starts the private database on the file's database port).
#
#   scripts/local_config.sh FILE
#
# VANTU_PORT (default 8080): the service's port on 127.0.0.1.
# VANTU_DB_PORT (default 33306): the private database's port (as scripts/db.sh).
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
  echo "local_config.sh: $*" >&2
  exit 1
}

[[ $# -eq 1 && -n "$1" ]] || die "usage: scripts/local_config.sh FILE"
FILE="$1"
PORT="${VANTU_PORT:-8080}"
DB_PORT="${VANTU_DB_PORT:-33306}"
for p in "$PORT" "$DB_PORT"; do
  [[ "$p" =~ ^[0-9]{1,5}$ ]] && ((10#$p >= 1 && 10#$p <= 65535)) || die "not a TCP port: \"$p\""
done

# shellcheck source=scripts/toml_value.sh
source "$REPO/scripts/toml_value.sh"

if [[ -e "$FILE" ]]; then
  echo "run: using $FILE as it is (the system login's API token is its system_user_token)"
  # The ports were taken from the environment when the file was written; a
  # port set now that differs is not used, and said so.
  listen="$(toml_value "$FILE" "" port)"
  db_port="$(toml_value "$FILE" "[database.master]" port)"
  if [[ -n "${VANTU_PORT:-}" && "${listen##*:}" != "$PORT" ]]; then
    echo "run: VANTU_PORT=$PORT is not used: $FILE exists, and the service listens on" \
      "\"$listen\" as its port says; change port at the top of $FILE, or remove the file to" \
      "have it written afresh (with a new system token)" >&2
  fi
  if [[ -n "${VANTU_DB_PORT:-}" && "$db_port" != "$DB_PORT" ]]; then
    db_host="$(toml_value "$FILE" "[database.master]" host)"
    if [[ "$db_host" == 127.0.0.1 || "$db_host" == localhost ]]; then
      # scripts/run.sh starts the private database where the service looks.
      where="on port $db_port as [database.master] of $FILE says, and the private database is"
      where+=" started there"
    else
      where="at \"$db_host\" port $db_port as [database.master] of $FILE says"
    fi
    echo "run: VANTU_DB_PORT=$DB_PORT is not used: $FILE exists, and the service connects to the" \
      "database $where; change port of [database.master] in $FILE, or remove the file to have" \
      "it written afresh (with a new system token)" >&2
  fi
  exit 0
fi

# 32 random bytes as 64 hex digits.
TOKEN="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
[[ "$TOKEN" =~ ^[0-9a-f]{64}$ ]] || die "could not draw a random token"

# The file holds a secret: readable by its owner only. Written beside its
# final name and moved there whole.
umask 077
tmp="$(mktemp "$(dirname "$FILE")/.local-config.XXXXXX")"
trap 'rm -f "$tmp"' EXIT
# The top-level port and system_user_token, and the port of [database.master];
# every other line (and every comment) as in the example.
awk -v port="$PORT" -v token="$TOKEN" -v dbport="$DB_PORT" '
  /^[ \t]*\[/ { section = $0; sub(/[ \t]*(#.*)?$/, "", section); sub(/^[ \t]*/, "", section) }
  section == "" && /^port[ \t]*=/ { print "port = \"127.0.0.1:" port "\""; top_port++; next }
  section == "" && /^system_user_token[ \t]*=/ { print "system_user_token = \"" token "\""; tok++; next }
  section == "[database.master]" && /^port[ \t]*=/ { sub(/=[ \t]*-?[0-9]+/, "= " dbport); db_port++ }
  { print }
  END { if (top_port != 1 || tok != 1 || db_port != 1) exit 1 }
' "$REPO/config.example.toml" >"$tmp" ||
  die "config.example.toml lacks one of port, system_user_token, [database.master] port"
mv "$tmp" "$FILE"
trap - EXIT

echo "run: wrote $FILE: the service listens on 127.0.0.1:$PORT (loopback only)"
echo "run: the API token of the built-in \"system\" login, kept in $FILE (system_user_token):"
echo "run:   Authorization: token system:$TOKEN"
