#!/usr/bin/env bash
# Builds onesite and runs it. It binds ports 80 and 443, so run it as root
# (or give the binary CAP_NET_BIND_SERVICE). The site is /var/www/html; when
# that directory does not exist yet, a small welcome page is created there.
# The domain can be chosen at build time: ONESITE_DOMAIN=example.org scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DONESITE_TESTS=OFF \
  -DONESITE_DOMAIN="${ONESITE_DOMAIN:-example.com}" >/dev/null
cmake --build build/release --target onesite

if [ ! -e /var/www/html ]; then
  mkdir -p /var/www/html
  install -m 0644 packaging/welcome.html /var/www/html/index.html
fi

exec build/release/onesite
