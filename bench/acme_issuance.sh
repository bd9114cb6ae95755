#!/usr/bin/env bash
# onesite's first issuance against a local pebble, side by side with
# certbot's, and an strace of handshakes served from memory. Run as root
# (unshare -mn, ports 80 and 443 inside the namespace); it installs what is
# missing and builds the onesite_pebble test build (Release) in
# build/bench-acme.
#
#   sudo bench/acme_issuance.sh [--runs N] [--handshakes N] [--json FILE] [--binary PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/acme_issuance.sh needs root (unshare -mn)" >&2
  exit 1
fi
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" googletest libgtest-dev libgmock-dev certbot pebble strace openssl \
  python3 util-linux iproute2

args=("$@")
for arg in "${args[@]}"; do
  if [ "$arg" = --binary ]; then exec python3 bench/acme_issuance.py "${args[@]}"; fi
done
cmake -S . -B build/bench-acme -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-acme --target onesite_pebble >/dev/null
exec python3 bench/acme_issuance.py --binary build/bench-acme/tests/onesite_pebble "${args[@]}"
