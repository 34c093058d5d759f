#!/usr/bin/env bash
# The private server of scripts/db.sh (the one the tests run against) keeps
# its temporary files in a folder of its own beside its data directory, not
# in the machine's shared /tmp, where another MariaDB server that starts
# deletes every #sql* file (this server's on-disk temporary tables too).
#
#   tests/db_tmpdir_test.sh REPO
# The server is found as the database tests find it: VANTU_DB_SOCKET, else
# $VANTU_DB_DIR/mysqld.sock, else REPO/.db/data/mysqld.sock.
set -uo pipefail
REPO="$1"
DATA="${VANTU_DB_DIR:-$REPO/.db/data}"
SOCK="${VANTU_DB_SOCKET:-$DATA/mysqld.sock}"
fail() {
  echo "FAIL: $*"
  exit 1
}
value() { mariadb --no-defaults --protocol=socket --socket="$SOCK" -uroot -N -B -e "$1"; }

value "SELECT 1" >/dev/null || fail "no server on $SOCK (scripts/db.sh start)"
# What the script gives the server, for the same data directory.
want="$(bash "$REPO/scripts/db.sh" env | sed -n 's/^VANTU_DB_TMPDIR=//p')"
[[ -n "$want" ]] || fail "scripts/db.sh env names no VANTU_DB_TMPDIR"
have="$(value "SELECT @@tmpdir")" || fail "cannot read the server's tmpdir"

# The server's, as the script named it; a folder that exists, beside the data
# directory (in its parent, not inside it, where it would be a database).
[[ "$have" == "$want" ]] || fail "the server's tmpdir is '$have', scripts/db.sh names '$want'"
[[ -d "$have" ]] || fail "the server's tmpdir '$have' is no folder"
real_tmp="$(realpath "$have")"
real_data="$(realpath "$DATA")"
[[ "$(dirname "$real_tmp")" == "$(dirname "$real_data")" ]] ||
  fail "the server's tmpdir '$real_tmp' is not beside its data directory '$real_data'"
for shared in /tmp /var/tmp /dev/shm "${TMPDIR:-/tmp}"; do
  [[ "$real_tmp" != "$(realpath -m "$shared")" ]] || fail "the server's tmpdir is the shared $shared"
done
# Two servers of the script never share one: each data directory names its own.
other="$(VANTU_DB_DIR="$DATA-other" bash "$REPO/scripts/db.sh" env | sed -n 's/^VANTU_DB_TMPDIR=//p')"
[[ -n "$other" && "$other" != "$want" ]] ||
  fail "a server on another data directory would share the tmpdir '$want'"

# The server can write there: a query that needs an on-disk temporary table
# (a GROUP BY over long texts) makes one and answers.
got="$(mariadb --no-defaults --protocol=socket --socket="$SOCK" -uroot -N -B mysql -e "
  SELECT COUNT(*) FROM (SELECT REPEAT(CONCAT(seq, 'x'), 300) AS b FROM seq_1_to_2000 GROUP BY b) t;
  SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS
  WHERE VARIABLE_NAME = 'CREATED_TMP_DISK_TABLES'" | tr '\n' ' ')" ||
  fail "a query with an on-disk temporary table failed in '$have'"
read -r rows disk <<<"$got"
[[ "$rows" == 2000 ]] || fail "a query with an on-disk temporary table answered '$got'"
[[ "${disk:-0}" -ge 1 ]] || fail "the query made no on-disk temporary table ('$got')"
echo "OK: the server's temporary files live in $have"
