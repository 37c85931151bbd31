#!/usr/bin/env bash
# Installs, only when missing, every Debian package that the build, the tests
# and the benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev openssl zlib1g-dev libpam0g-dev libpam-modules
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  curl python3 wrk
  media-types
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
