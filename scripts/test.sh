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

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DONESITE_SANITIZE=ON

# Fuzz targets: built with clang, each run for a bounded time.
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DONESITE_FUZZ=ON -DONESITE_TESTS=OFF >/dev/null
cmake --build build/fuzz
fuzz_passed=0
fuzz_failed=0
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/${name%_fuzz}" ] && seeds=("fuzz/corpus/${name%_fuzz}")
  if "$target" -max_total_time="$FUZZ_SECONDS" "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    fuzz_passed=$((fuzz_passed + 1))
  else
    echo "fuzz target $name failed:"; tail -40 "build/fuzz/$name.log"
    fuzz_failed=$((fuzz_failed + 1))
    status=1
  fi
done
echo "fuzz: $fuzz_passed passed, $fuzz_failed failed"
exit $status
