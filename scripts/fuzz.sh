#!/usr/bin/env bash
# Builds the fuzzing harnesses (clang, libFuzzer, ASan + UBSan) in
# build-fuzz/ and runs one of them for a while on a copy of its seeds.
#   scripts/fuzz.sh NAME SECONDS [libFuzzer options...]
# NAME is one of fuzz/NAME.cc: listing, volumes, lzip, disc, linkedzip, linkedtar, zipdir, names, headers.
# Extra arguments go to libFuzzer: options, or folders of further inputs to
# start from (read, never written).
# The grown corpus stays in build-fuzz/runs/NAME/corpus, the log in
# build-fuzz/runs/NAME/log, the scratch files in build-fuzz/runs/NAME/tmp,
# and every finding (crash-*, leak-*, timeout-*, oom-*) in
# build-fuzz/runs/NAME/findings/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: $0 NAME SECONDS [libFuzzer options...]" >&2
  exit 2
fi
name=$1
seconds=$2
shift 2
if [ ! -f "$root/fuzz/$name.cc" ]; then
  echo "no harness fuzz/$name.cc" >&2
  exit 2
fi

build="$root/build-fuzz"
cmake -S "$root" -B "$build" -G Ninja -DTOVRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build" -j "${FUZZ_JOBS:-8}" "fuzz_$name" >/dev/null

run="$build/runs/$name"
mkdir -p "$run/findings"
rm -rf "$run/corpus"
cp -r "$root/fuzz/corpus/$name" "$run/corpus"

# The harnesses' scratch folders go here, so that a run cut short leaves
# nothing in the system's temporary folder.
mkdir -p "$run/tmp"
export TMPDIR="$run/tmp"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
"$build/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=4096 \
  -artifact_prefix="$run/findings/" "$run/corpus" "$@" >"$run/log" 2>&1 || status=$?

# libFuzzer's last status line and its final statistics.
grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$run/log" | tail -n 1 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$run/log" || true
findings=$(find "$run/findings" -type f | sort)
if [ -n "$findings" ]; then
  echo "findings:"
  echo "$findings"
  grep -E 'ERROR: |runtime error: |broken promise|SUMMARY: ' "$run/log" | head -n 20 || true
else
  echo "findings: none"
fi
exit "$status"
