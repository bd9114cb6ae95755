#!/usr/bin/env bash
# certbot's standalone http-01 issuance against a local pebble, timed: the
# comparison point of onesite's issuance. Run as root (unshare -mn, port 80
# inside the namespace); it installs certbot and pebble when missing.
#
#   sudo bench/acme_certbot.sh [--runs N] [--key-type ecdsa|rsa] [--json FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/acme_certbot.sh needs root (unshare -mn)" >&2
  exit 1
fi
. scripts/deps.sh
install_missing certbot pebble openssl python3 util-linux iproute2
exec python3 bench/acme_certbot.py "$@"
