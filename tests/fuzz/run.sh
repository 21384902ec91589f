#!/bin/sh
# Runs every libFuzzer harness of a VN_FUZZ build for FUZZ_SECONDS each
# (default 60), starting from its seed corpus in the repository. New inputs
# go to <build>/fuzz-corpus/<harness>, crashes and hangs to
# <build>/fuzz-artifacts/<harness>; the seed corpus is only read.
# Exit status 1 when any harness found something. FUZZ_FLAGS adds libFuzzer
# options, e.g. "-fork=1 -ignore_crashes=1 -ignore_timeouts=1" to go on past
# a finding.
#   sh tests/fuzz/run.sh [build-dir] [harness...]
set -u
BUILD=${1:-build-fuzz}
[ $# -gt 0 ] && shift
SECS=${FUZZ_SECONDS:-60}
SRC=$(cd "$(dirname "$0")" && pwd)

# Largest input per harness: room for the long paths and mantissas that
# the seeds hold, small enough for quick runs elsewhere.
max_len() {
  case $1 in
    registry_ini|registry_csv|registry_ops) echo 131072 ;;
    registry_image|isxf_reader|csv_table|csv_stream) echo 65536 ;;
    number) echo 8192 ;;
    regex|env_expand) echo 4096 ;;
    *) echo 16384 ;;
  esac
}

if [ $# -gt 0 ]; then
  HARNESSES="$*"
else
  HARNESSES=$(ls "$BUILD" | sed -n 's/^fuzz_\([a-z_]*\)$/\1/p')
fi
[ -n "$HARNESSES" ] || { echo "no fuzz_* harness in $BUILD (make fuzz builds them)" >&2; exit 2; }

failed=""
for h in $HARNESSES; do
  mkdir -p "$BUILD/fuzz-corpus/$h" "$BUILD/fuzz-artifacts/$h"
  echo "== $h: ${SECS}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$BUILD/fuzz_$h" -max_total_time="$SECS" -max_len="$(max_len "$h")" -rss_limit_mb=2048 \
    -timeout=25 -print_final_stats=1 ${FUZZ_FLAGS:-} -artifact_prefix="$BUILD/fuzz-artifacts/$h/" \
    "$BUILD/fuzz-corpus/$h" "$SRC/corpus/$h" </dev/null >"$BUILD/fuzz-artifacts/$h.log" 2>&1
  rc=$?
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$BUILD/fuzz-artifacts/$h.log" | tail -1
  if [ $rc -ne 0 ]; then
    failed="$failed $h"
    echo "   FOUND: see $BUILD/fuzz-artifacts/$h.log"
    grep -m3 -E 'ERROR:|fuzz property broken|SUMMARY' "$BUILD/fuzz-artifacts/$h.log" | sed 's/^/   /'
    # a stack overflow can kill the process before it reports anything
    tail -1 "$BUILD/fuzz-artifacts/$h.log" | sed 's/^/   last line: /'
  fi
done
if [ -n "$failed" ]; then
  echo "harnesses with findings:$failed"
  exit 1
fi
echo "all harnesses ran clean"
