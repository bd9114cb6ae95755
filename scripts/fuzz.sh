#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a given time, several at once.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS: how long each target runs (default 60); TARGETs: names such as
# h1_parser or h1_parser_fuzz (default: every target). FUZZ_JOBS sets how
# many run at once (default: the number of processors); FUZZ_BUILD=0 skips
# the build; FUZZ_OUT names the build directory (default build/fuzz);
# FUZZ_KEEP_GOING=1 runs each target in libFuzzer's fork mode,
# which records a finding and goes on instead of stopping at the first.
#
# Each target starts from its seeds (fuzz/corpus/<name>/, read only) and its
# working corpus (build/fuzz/corpus/<target>/, which keeps what earlier runs
# found), with its dictionary (fuzz/<target>.dict; a "#include x.dict" line
# pulls in another). Crashes, leaks, timeouts and out-of-memory inputs are
# kept in build/fuzz/crashes/<target>/ and listed at the end with the
# command that reproduces them; the exit status is 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
jobs=${FUZZ_JOBS:-$(nproc)}
out=${FUZZ_OUT:-build/fuzz}

if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DONESITE_FUZZ=ON -DONESITE_TESTS=OFF >/dev/null
  cmake --build "$out"
fi

targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("${t%_fuzz}_fuzz"); done
else
  for bin in "$out"/fuzz/*_fuzz; do [ -x "$bin" ] && targets+=("$(basename "$bin")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $out/fuzz" >&2; exit 1; }

# Findings of either sanitizer end the run, with a stack trace.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$out/logs" "$out/dicts"

# The dictionary with its includes expanded (libFuzzer reads one file).
expand_dict() {
  local file=$1
  while IFS= read -r line; do
    if [[ $line =~ ^#include[[:space:]]+(.+)$ ]]; then
      expand_dict "fuzz/${BASH_REMATCH[1]}"
    else
      printf '%s\n' "$line"
    fi
  done <"$file"
}

run_target() {
  local target=$1 name=${1%_fuzz}
  local bin=$out/fuzz/$target work=$out/corpus/$target crashes=$out/crashes/$target
  local log=$out/logs/$target.log
  mkdir -p "$work" "$crashes"
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$crashes/")
  if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
    args+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  if [ -f "fuzz/$target.dict" ]; then
    expand_dict "fuzz/$target.dict" >"$out/dicts/$target.dict"
    args+=(-dict="$out/dicts/$target.dict")
  fi
  local corpora=("$work")
  [ -d "fuzz/corpus/$name" ] && corpora+=("fuzz/corpus/$name")
  local started=$SECONDS status=0
  touch "$out/logs/$target.start"
  "$bin" "${args[@]}" "${corpora[@]}" >"$log" 2>&1 || status=$?
  # In fork mode a finding does not end the run: it is a failure all the same.
  if [ "$status" -eq 0 ] && [ -n "$(find "$crashes" -type f -newer "$out/logs/$target.start")" ]; then
    status=1
  fi
  echo "$status" >"$out/logs/$target.status"
  if [ "$status" -eq 0 ]; then
    echo "$target: passed ($(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')" \
         "inputs in $((SECONDS - started)) s, corpus $(find "$work" -type f | wc -l) files)"
  else
    echo "$target: FAILED (exit $status), log $log"
  fi
}

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at a time"
failed=()
running=0
for target in "${targets[@]}"; do
  rm -f "$out/logs/$target.status"
  if [ ! -x "$out/fuzz/$target" ]; then
    echo "no such target: $target" >&2
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

for target in "${targets[@]}"; do
  if [ "$(cat "$out/logs/$target.status" 2>/dev/null)" = 0 ]; then continue; fi
  failed+=("$target")
  [ -f "$out/logs/$target.log" ] || continue
  echo
  echo "== $target"
  tail -n 40 "$out/logs/$target.log"
  find "$out/crashes/$target" -type f -newer "$out/logs/$target.start" | sort | while read -r artifact; do
    echo "reproduce: $out/fuzz/$target $artifact"
  done
done
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
