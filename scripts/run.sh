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
  cat > /var/www/html/index.html <<'HTML'
<!doctype html>
<meta charset="utf-8">
<title>It works</title>
<h1>It works</h1>
<p>onesite is serving this page from /var/www/html. Put your site there.</p>
HTML
fi

exec build/release/onesite
