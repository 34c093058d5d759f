#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
# Idempotent: does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost-dev libssl-dev openssl nlohmann-json3-dev libtomlplusplus-dev
  libmariadb-dev mariadb-server mariadb-client
  libspdlog-dev libfmt-dev libhowardhinnant-date-dev tzdata
  libre2-dev libphonenumber-dev libprotobuf-dev uuid-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  wrk curl python3 clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # A freshly booted machine often runs its daily apt job first: wait up to
  # five minutes for its lock instead of failing at once.
  LOCK_WAIT=(-o DPkg::Lock::Timeout=300)
  $SUDO apt-get "${LOCK_WAIT[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${LOCK_WAIT[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
