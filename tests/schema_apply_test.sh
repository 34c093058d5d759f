#!/usr/bin/env bash
# Applying schema/ (scripts/schema.sh, as scripts/db.sh and scripts/cluster.sh
# do it) on the private MariaDB server of the tests: a fresh database gets
# every file; a database that holds them all is sent no statement but look-ups
# (on a Galera cluster any DDL holds every node's commits); one filled before
# the record of applied files existed gets every file again without a rebuild
# of fcmdevice or the loss of a row; a file added later, or changed, is
# applied alone.
#
#   tests/schema_apply_test.sh REPO
# The server is found as the database tests find it: VANTU_DB_SOCKET, else
# $VANTU_DB_DIR/mysqld.sock, else REPO/.db/data/mysqld.sock.
set -uo pipefail
REPO="$1"
SOCK="${VANTU_DB_SOCKET:-${VANTU_DB_DIR:-$REPO/.db/data}/mysqld.sock}"
DB="t_schema_apply_$$"
work="$(mktemp -d)"
sent="$work/sent.sql"
raw() { mariadb --no-defaults --protocol=socket --socket="$SOCK" -uroot "$@"; }
trap 'raw -e "DROP DATABASE IF EXISTS $DB; DROP DATABASE IF EXISTS ${DB}_cmd" >/dev/null 2>&1; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
# The client that schema_apply is given: every statement it sends (the -e
# text or the file on its standard input) is also written to $sent.
client() {
  local a
  for a in "$@"; do
    if [[ "$a" == -e ]]; then
      printf '%s\n' "${*//$'\n'/ }" >>"$sent"
      raw "$@" </dev/null
      return
    fi
  done
  tee -a "$sent" | raw "$@"
}
value() { raw "$DB" -N -B -e "$1"; }
# The index ids of fcmdevice: an ALTER that rebuilds the table or one of its
# indexes gives them new ids.
fcm_indexes() {
  value "SELECT GROUP_CONCAT(i.NAME, '=', i.INDEX_ID ORDER BY i.NAME)
         FROM information_schema.INNODB_SYS_INDEXES i
         JOIN information_schema.INNODB_SYS_TABLES t USING (TABLE_ID)
         WHERE t.NAME = '$DB/fcmdevice'"
}
fcm_collation() {
  value "SELECT COLLATION_NAME FROM information_schema.COLUMNS
         WHERE TABLE_SCHEMA = '$DB' AND TABLE_NAME = 'fcmdevice' AND COLUMN_NAME = 'fcmid'"
}

raw -e "SELECT 1" >/dev/null || fail "no server on $SOCK (scripts/db.sh start)"
# shellcheck source=scripts/schema.sh
source "$REPO/scripts/schema.sh"
shopt -s nullglob
files=("$REPO"/schema/*.sql)
shopt -u nullglob
((${#files[@]} > 0)) || fail "no schema files in $REPO/schema"

# A fresh database: every file, in name order, each recorded.
schema_apply client "$DB" "$REPO/schema" || fail "first apply failed"
((${#SCHEMA_APPLIED[@]} == ${#files[@]})) ||
  fail "first apply: ${#SCHEMA_APPLIED[@]} of ${#files[@]} files applied"
[[ "$(value "SELECT COUNT(*) FROM schema_files")" == "${#files[@]}" ]] || fail "not every file recorded"
[[ "$(fcm_collation)" == utf8mb4_nopad_bin ]] || fail "fresh fcmdevice.fcmid collation $(fcm_collation)"
value "INSERT INTO fcmdevice (portalID, accountID, fcmid) VALUES (1, 1, 'tr'), (1, 2, 'tr '), (1, 3, 'Tr')" ||
  fail "inserting devices failed"

# Again: look-ups only, nothing applied.
: >"$sent"
before="$(fcm_indexes)"
schema_apply client "$DB" "$REPO/schema" || fail "second apply failed"
((${#SCHEMA_APPLIED[@]} == 0)) || fail "second apply applied ${SCHEMA_APPLIED[*]}"
stmts="$(grep -vE -- '-e SELECT ' "$sent")"
[[ -z "$stmts" ]] || fail "second apply sent more than look-ups: $stmts"
[[ "$(fcm_indexes)" == "$before" ]] || fail "second apply rebuilt fcmdevice"

# A database filled before the record existed: every file once more, no
# rebuild of fcmdevice, its rows kept and told apart exactly.
value "DROP TABLE schema_files" || fail "dropping the record failed"
schema_apply client "$DB" "$REPO/schema" || fail "apply without a record failed"
((${#SCHEMA_APPLIED[@]} == ${#files[@]})) ||
  fail "apply without a record: ${#SCHEMA_APPLIED[@]} of ${#files[@]} files applied"
[[ "$(fcm_indexes)" == "$before" ]] || fail "applying every file again rebuilt fcmdevice"
[[ "$(fcm_collation)" == utf8mb4_nopad_bin ]] || fail "fcmdevice.fcmid collation now $(fcm_collation)"
[[ "$(value "SELECT GROUP_CONCAT(accountID ORDER BY accountID) FROM fcmdevice WHERE fcmid = 'tr'")" == 1 ]] ||
  fail "devices after applying again: $(value "SELECT GROUP_CONCAT(CONCAT('[', fcmid, ']')) FROM fcmdevice")"

# A file added later, then changed: that file alone, each time.
mkdir "$work/schema"
cp "$REPO"/schema/*.sql "$work/schema/"
echo "ALTER TABLE fcmdevice ADD COLUMN IF NOT EXISTS t_added INT NOT NULL DEFAULT 0;" >"$work/schema/999_added.sql"
schema_apply client "$DB" "$work/schema" || fail "apply with an added file failed"
[[ "${SCHEMA_APPLIED[*]}" == 999_added.sql ]] || fail "with an added file applied: ${SCHEMA_APPLIED[*]}"
[[ "$(value "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '$DB'
      AND TABLE_NAME = 'fcmdevice' AND COLUMN_NAME = 't_added'")" == 1 ]] || fail "the added file did not run"
echo "ALTER TABLE fcmdevice ADD COLUMN IF NOT EXISTS t_changed INT NOT NULL DEFAULT 0;" >>"$work/schema/999_added.sql"
schema_apply client "$DB" "$work/schema" || fail "apply with a changed file failed"
[[ "${SCHEMA_APPLIED[*]}" == 999_added.sql ]] || fail "with a changed file applied: ${SCHEMA_APPLIED[*]}"

# A file that fails stops the apply and stays unrecorded: tried again next time.
echo "ALTER TABLE no_such_table ADD COLUMN x INT;" >"$work/schema/998_broken.sql"
schema_apply client "$DB" "$work/schema" 2>"$work/err" && fail "a failing file did not fail the apply"
grep -q "998_broken.sql" "$work/err" || fail "the failing file is not named: $(cat "$work/err")"
[[ "$(value "SELECT COUNT(*) FROM schema_files WHERE name = '998_broken.sql'")" == 0 ]] ||
  fail "the failing file was recorded"
# Run as a command, for a database of any server: the client's options given.
out="$(bash "$REPO/scripts/schema.sh" "${DB}_cmd" --no-defaults --protocol=socket --socket="$SOCK" -uroot)" ||
  fail "the command failed: $out"
[[ "$(raw "${DB}_cmd" -N -B -e "SELECT COUNT(*) FROM schema_files")" == "${#files[@]}" ]] ||
  fail "the command did not record every file: $out"
out="$(bash "$REPO/scripts/schema.sh" "${DB}_cmd" --no-defaults --protocol=socket --socket="$SOCK" -uroot)" ||
  fail "the command failed again: $out"
[[ "$out" == *"0 applied now)" ]] || fail "the command again: $out"
bash "$REPO/scripts/schema.sh" >/dev/null 2>&1 && fail "the command without a database succeeded"
echo "schema apply: every check passed"
