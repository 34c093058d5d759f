#!/usr/bin/env bash
# The configuration that scripts/run.sh writes (scripts/local_config.sh):
# loopback only, the private database's port, a random system token that is
# no published value, readable by its owner only, kept on a second run (ports
# set then that differ are said to be unused); the service accepts it.
#
#   tests/local_config_test.sh REPO SERVICE_BINARY
set -uo pipefail
REPO="$1"
BIN="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
# shellcheck source=scripts/toml_value.sh
source "$REPO/scripts/toml_value.sh"

cfg="$work/config.toml"
out="$(VANTU_PORT=18087 VANTU_DB_PORT=33999 bash "$REPO/scripts/local_config.sh" "$cfg")" ||
  fail "writing the configuration failed: $out"
[[ "$(toml_value "$cfg" "" port)" == "127.0.0.1:18087" ]] || fail "listens on \"$(toml_value "$cfg" "" port)\""
[[ "$(toml_value "$cfg" "[database.master]" port)" == "33999" ]] || fail "database port not VANTU_DB_PORT"
token="$(toml_value "$cfg" "" system_user_token)"
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "system token \"$token\" is not 64 random hex digits"
grep -qF "$token" "$REPO/config.example.toml" && fail "the system token is the published one"
grep -qF "token system:$token" <<<"$out" || fail "the token is not printed: $out"
grep -qF "$cfg" <<<"$out" || fail "where the token is kept is not said: $out"
[[ "$(stat -c %a "$cfg")" == "600" ]] || fail "mode $(stat -c %a "$cfg"), not 600"
# Only those three lines differ from the example.
changed="$(diff "$REPO/config.example.toml" "$cfg" | grep -c '^>')"
[[ "$changed" == "3" ]] || fail "$changed lines differ from the example"

# A second run keeps the file and its token, and prints no token.
cp "$cfg" "$work/before"
out="$(bash "$REPO/scripts/local_config.sh" "$cfg")" || fail "second run failed: $out"
cmp -s "$cfg" "$work/before" || fail "the second run changed the file"
grep -qF "$token" <<<"$out" && fail "the second run printed the token"
# Ports set now are the file's, or said to be unused.
err="$(VANTU_PORT=18087 VANTU_DB_PORT=33999 bash "$REPO/scripts/local_config.sh" "$cfg" 2>&1 >/dev/null)"
[[ -z "$err" ]] || fail "the file's own ports were said to be unused: $err"
err="$(VANTU_PORT=18090 VANTU_DB_PORT=33998 bash "$REPO/scripts/local_config.sh" "$cfg" 2>&1 >/dev/null)"
grep -qF 'VANTU_PORT=18090 is not used' <<<"$err" && grep -qF '"127.0.0.1:18087"' <<<"$err" ||
  fail "another VANTU_PORT was not said to be unused: $err"
grep -qF 'VANTU_DB_PORT=33998 is not used' <<<"$err" && grep -qF 'on port 33999' <<<"$err" &&
  grep -qF 'private database is started there' <<<"$err" ||
  fail "another VANTU_DB_PORT was not said to be unused: $err"
cmp -s "$cfg" "$work/before" || fail "a run with other ports changed the file"

# Another fresh file draws another token.
bash "$REPO/scripts/local_config.sh" "$work/other.toml" >/dev/null || fail "third run failed"
[[ "$(toml_value "$work/other.toml" "" system_user_token)" != "$token" ]] || fail "the same token twice"

# The service accepts the written file and goes on to its database (nobody
# listens on port 1, so it stops there).
sed -i 's/^port = 33999 /port = 1 /' "$cfg"
(cd "$work" && "$BIN" --config "$cfg" >/dev/null 2>"$work/service.err")
status=$?
[[ $status == 1 ]] || fail "the service with the written file ended with $status"
grep -qE "config file|system_user_token" "$work/service.err" &&
  fail "the written file was refused: $(cat "$work/service.err")"
grep -qi "connect" "$work/service.err" || fail "no database failure: $(cat "$work/service.err")"
echo "local configuration: every check passed"
