#!/usr/bin/env bash
# Installs the Debian packages that are missing. Sourced by run.sh and test.sh.
# Usage: install_missing pkg...
set -euo pipefail

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-system1.81-dev
  libboost-stacktrace1.81-dev libboost-json1.81-dev libssl-dev libicu-dev libcurl4-openssl-dev)
TEST_PACKAGES=(googletest libgtest-dev libgmock-dev curl python3 iproute2 util-linux
  clang libclang-rt-14-dev openssl chromium nodejs libbenchmark-dev nghttp2-client python3-h2
  pebble)
# scripts/package.sh, and the test of the package it makes.
PACKAGE_PACKAGES=(dpkg-dev pandoc)
PACKAGE_TEST_PACKAGES=(lintian systemd debootstrap zstd util-linux strace)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "$(id -u)" -ne 0 ]; then
    if [ ${#missing[@]} -gt 0 ]; then
      echo "missing packages: ${missing[*]}; run as root to install them" >&2
      exit 1
    fi
    return 0
  fi
  # The package lists are refreshed first, as a fresh machine has none.
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
