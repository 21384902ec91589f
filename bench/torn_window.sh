#!/bin/bash
# How long a kill that cannot be caught can tear a file kov rewrites in
# place: runs killed with SIGKILL at random moments, counting the files
# left neither old nor new.
# usage: bench/torn_window.sh [build-dir]
#   SIZES="16 256"   file sizes in MiB
#   TRIALS=40        kills per size and case
#   DIR=path         where the files live (default: build-dir/benchdata)
# Prints per size and case: the median run time, the kills, how many left
# the file torn, and the window that fraction gives (torn/kills x run time);
# then, where strace is at hand, the pass of writes itself: from the first
# write into the file to the end of the last (median of three traced runs).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/build_name.sh
BUILD=$(readlink -f "${1:-build-bench}")
KOV="$BUILD/kov"
[ -x "$KOV" ] || { echo "no kov in $BUILD" >&2; exit 1; }
SIZES=${SIZES:-"16 256"}
TRIALS=${TRIALS:-40}
DIR=${DIR:-$BUILD/benchdata/torn}
export LC_ALL=C.UTF-8
mkdir -p "$DIR"
cd "$DIR"

now() { date +%s%N; }

echo "kov $(build_name "$BUILD")"
echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'), $(df -T . | awk 'NR==2 {print $2}')"
printf '%-6s %-10s %9s %6s %6s %12s %9s\n' MiB case run_ms kills torn window_ms pass_ms
for mb in $SIZES; do
  { yes 'foo line мир x' || true; } | head -n $(((mb << 20) / 18)) >old.txt
  while IFS='|' read -r name args; do
    # shellcheck disable=SC2086
    { cp old.txt new.txt; "$KOV" new.txt $args >/dev/null 2>&1 || true; }
    # the run's time, three runs' median
    times=()
    for _ in 1 2 3; do
      cp old.txt f.txt
      t0=$(now)
      # shellcheck disable=SC2086
      "$KOV" f.txt $args >/dev/null 2>&1 || true
      times+=($(( ($(now) - t0) / 1000000 )))
    done
    run=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
    torn=0
    for _ in $(seq "$TRIALS"); do
      cp old.txt f.txt
      sync -f f.txt 2>/dev/null || true
      delay=$(awk -v r="$RANDOM" -v t="$run" 'BEGIN { printf "%.4f", (r / 32767) * t * 1.1 / 1000 }')
      # shellcheck disable=SC2086
      "$KOV" f.txt $args >/dev/null 2>&1 &
      pid=$!
      sleep "$delay"
      kill -9 "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      if ! cmp -s f.txt old.txt && ! cmp -s f.txt new.txt; then torn=$((torn + 1)); fi
    done
    window=$(awk -v n="$torn" -v k="$TRIALS" -v t="$run" 'BEGIN { printf "%.1f", n / k * t * 1.1 }')
    pass=-
    if command -v strace >/dev/null; then
      passes=()
      for _ in 1 2 3; do
        cp old.txt f.txt
        # shellcheck disable=SC2086
        strace -y -ttt -T -e trace=pwrite64,write,ftruncate,fallocate -o trace.txt "$KOV" f.txt $args >/dev/null 2>&1 || true
        passes+=($(awk -v f="$DIR/f.txt" 'index($2, "<" f ">") {
            t = $1 + 0; d = $NF; gsub(/[<>]/, "", d);
            if (first == "") first = t; last = t + d }
          END { printf "%.0f", first == "" ? 0 : (last - first) * 1000 }' trace.txt))
      done
      pass=$(printf '%s\n' "${passes[@]}" | sort -n | sed -n 2p)
    fi
    printf '%-6s %-10s %9s %6s %6s %12s %9s\n' "$mb" "$name" "$run" "$TRIALS" "$torn" "$window" "$pass"
  done <<'CASES'
same|-f:foo -t:bar
grows|-f:foo -t:foofoo
shrinks|-f:foo -t:f
nocase|-fic:FOO -t:bar
regex|-r:f(o)o -t:\1\1\1\1
reencode|-any -encin:UTF-8 -encout:UTF-16LE
CASES
done
rm -f old.txt new.txt f.txt trace.txt
