#!/usr/bin/env bash
# Benchmarks onesite against nginx and h2o (Debian packages) on this machine:
# plain HTTP and HTTPS with wrk, HTTP/2 over TLS with h2load.
# Run as root: it installs what is missing, builds the release binary, then
# runs every server in one fresh network and mount namespace (unshare -mn),
# so nothing listens outside it and nothing is written under /var/www.
#
#   sudo bench/run.sh            full run, plain HTTP, HTTPS and HTTP/2 (about 23 minutes)
#   sudo bench/run.sh --only tls the HTTPS scenarios only (--only http: plain HTTP only,
#                                --only h2: HTTP/2 only)
#   sudo bench/run.sh --only abuse  the abuse benchmark (bench/abuse.py, about 15 minutes;
#                                with --quick about 6)
#   sudo bench/run.sh --quick    one run of each measurement (smoke test, about 4 minutes)
#   sudo bench/run.sh --binary PATH   benchmark that onesite binary, no build
#
# Results go to bench/results.md, bench/results.json and bench/scaling.png
# (--out DIR writes them elsewhere); see bench/README.md.
#
# Certificate issuance is measured on its own, against a local ACME authority:
#   sudo bench/acme_issuance.sh  onesite's first issuance beside certbot's, and an
#                                strace of handshakes served from memory
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh needs root (unshare -mn, mounts, packages)" >&2
  exit 1
fi

. scripts/deps.sh
BENCH_PACKAGES=(nginx h2o wrk nghttp2-client curl openssl gnuplot-nox util-linux python3 python3-h2 iproute2 git)

# Installing nginx or h2o starts their services on a machine that runs an init
# system, which would bind port 80 on the host. A policy-rc.d that denies
# service starts keeps them stopped; it is removed again if we placed it.
placed_policy=0
cleanup_policy() {
  if [ "$placed_policy" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
}
trap cleanup_policy EXIT
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  placed_policy=1
fi
install_missing "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cleanup_policy
placed_policy=0

binary=
script=bench/bench.py
args=()
for ((i = 1; i <= $#; i++)); do
  a=${!i}
  next=$((i + 1))
  if [ "$a" = --only ] && [ "${!next:-}" = abuse ]; then
    script=bench/abuse.py
    i=$next
    continue
  fi
  if [ "$a" = --binary ] && [ $next -le $# ]; then binary=${!next}; fi
  args+=("$a")
done
if [ -z "$binary" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DONESITE_TESTS=OFF >/dev/null
  cmake --build build/release --target onesite >/dev/null
  args=(--binary build/release/onesite "${args[@]}")
fi

# Debian's interpreter, which has python3-h2's HPACK package (abuse.py needs it).
exec unshare -mn -- /usr/bin/python3 "$script" "${args[@]}"
