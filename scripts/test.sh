#!/usr/bin/env bash
# Builds onesite and runs every test: unit and end-to-end tests in a normal
# build and again under AddressSanitizer and UndefinedBehaviorSanitizer, then
# each fuzz target for a bounded time. Run as root: the end-to-end tests start
# the real binary in network and mount namespaces of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

# The ML-KEM known-answer test checks against an independent implementation
# from npm; ctest registers it only once tests/node/node_modules exists. Some
# nodejs builds bring npm along, and then Debian's npm package conflicts.
command -v npm >/dev/null || install_missing npm
(cd tests/node && npm ci --no-audit --no-fund)

jobs=$(nproc)
status=0

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
}

# Line tables (-g1) are all that stack traces in failures and sanitizer
# reports need; full debug information would double the time of the builds.
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DONESITE_SANITIZE=ON "-DCMAKE_CXX_FLAGS_DEBUG=-g1"

# Fuzz targets: built with clang, each run for a bounded time with its seeds
# and dictionary, as many at once as there are processors.
FUZZ_JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-60}" || status=1

# The Debian package's test builds a release binary of its own with Debian's
# flags, which takes minutes, so it runs only when asked for.
if [ "${ONESITE_PACKAGE_TEST:-0}" = 1 ]; then
  tests/package/test_package.sh || status=1
fi
exit $status
