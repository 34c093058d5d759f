#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
# Idempotent: does nothing when all are present. With arguments, installs the
# packages named instead (scripts/cluster.sh: the Galera packages).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates lld
  libboost-dev libssl-dev openssl nlohmann-json3-dev libtomlplusplus-dev
  libmariadb-dev mariadb-server mariadb-client
  libspdlog-dev libfmt-dev libhowardhinnant-date-dev tzdata
  libre2-dev libphonenumber-dev libprotobuf-dev uuid-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  wrk curl python3 clang-format
)
(($# == 0)) || PACKAGES=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# apt_get ARGS...: apt-get ARGS, waiting up to five minutes for another apt
# (a freshly booted machine often runs its daily apt job first). dpkg's lock
# apt-get waits for itself (DPkg::Lock::Timeout); the locks of the package
# lists and of the download cache it does not, so while one of those is held
# it is run again every 5 s.
apt_get() {
  local deadline=$(($(date +%s) + 300)) err rc
  err="$(mktemp)"
  while :; do
    rc=0
    $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=300 "$@" 2>"$err" || rc=$?
    if [ "$rc" -ne 0 ] && grep -q "Could not get lock" "$err" && [ "$(date +%s)" -lt "$deadline" ]; then
      echo "setup: $(grep -m1 "Could not get lock" "$err" | sed 's/^E: //'); trying again in 5 s." >&2
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
