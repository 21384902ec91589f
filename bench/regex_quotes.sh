#!/bin/bash
# kov replacing patterns with an optional group that a later back-reference
# needs, in a branch of an alternation (an optional quoted value or a
# comment mark, two kinds of quote, a branch inside a group, newline mode,
# a class, a letter ignoring case or a character named by its code beside,
# quotes ignoring case, a comment at the head),
# over prose with and without quotes: seconds of CPU (user + system) and of
# wall clock per run, and the CPU per MiB, which stays flat where the time
# is linear in the text. A run past LIMIT is stopped and shown as such.
# usage: bench/regex_quotes.sh [build-dir]
#   SIZES="4k 64k 1m 10m"  LIMIT=120 (s per run)  CPUS=0,1 pins every run
#   ONLY=regex picks the patterns (grep -E on the pattern)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/build_name.sh
BUILD=$(readlink -f "${1:-build-bench}")
KOV="$BUILD/kov"
[ -x "$KOV" ] || { echo "no kov in $BUILD" >&2; exit 1; }
SIZES=${SIZES:-4k 64k 1m 10m}
LIMIT=${LIMIT:-120}
PIN=""
[ -n "${CPUS:-}" ] && PIN="taskset -c $CPUS"
export LC_ALL=C
DATA="$BUILD/benchdata/quotes"
mkdir -p "$DATA"

PATTERNS=(
  '(["'"'"'])?[^"'"'"']*\1?|#'
  '(["'"'"'])?[^"'"'"'\n]*\1?|<br>'
  "(')?[^']*\\1?|(\")?[^\"]*\\2?"
  '(?:x|(["'"'"'])?[^"'"'"']*\1?)'
  '(\[)?[^][]*\1?|x'
  '(?n)(["'"'"'])?[^"'"'"'\n]*\1?|#'
  '(?:(")?[^"]*\1?|#)'
  '(")?[^"]*\1?|$'
  '(")?[^"]*\1?|\d+'
  '(")?[^"]*\1?|\s+'
  '(")?[^"]*\1?|\w+'
  '(")?[^"]*\1?|[[:space:]]+'
  '(?i)(")?[^"]*\1?|[a-z]+'
  '(\x22)?[^"]*\1?|\u0023'
  '(\u00ab)?[^\u00ab]*\1?|\u00bb'
  '(?i)(\u00ab)?[^\u00ab]*\1?|\u00bb'
  '(?#q)(["'"'"'])?[^"'"'"']*\1?|#'
)

bytes() {  # 4k, 64k, 1m, 10m
  case "$1" in
    *k) echo $((${1%k} * 1024)) ;;
    *m) echo $((${1%m} * 1048576)) ;;
    *) echo "$1" ;;
  esac
}
text() {  # bytes kind: prose with quotes, marks and breaks ("mixed") or none ("plain")
  perl -e 'my ($n, $kind) = @ARGV; srand(11);
    my @w = qw(the of and to in is was that for it with as his on be at by had are but from
               words line text plain open room side small sound tell thing);
    my @q = ("\"quoted words\"", "'"'"'single'"'"'", "it'"'"'s", "# note", "<br>", "[x]");
    my $s = ""; while (length($s) < $n) {
      $s .= ($kind eq "mixed" && rand() < 0.08 ? $q[int(rand(@q))] : $w[int(rand(@w))])
          . (rand() < 0.1 ? ".\n" : " ") }
    print substr($s, 0, $n)' "$1" "$2"
}
run() {  # "cpu wall" seconds of one kov run over a copy of $1, or "stopped"
  cp "$1" "$DATA/k.txt"
  local rc=0
  /usr/bin/time -o "$DATA/time" -f "%U %S %e" timeout -s KILL "$LIMIT" $PIN "$KOV" "$DATA/k.txt" \
    "-r:***:$2" '-t:<\0>' >/dev/null 2>&1 || rc=$?
  # kov's own failure codes are its; a kill is the limit
  if [ "$rc" -ge 128 ] || grep -q "signal" "$DATA/time"; then
    echo "stopped"
  else
    tail -n 1 "$DATA/time" | awk '{printf "%.2f %.2f\n", $1 + $2, $3}'
  fi
}

echo "kov $(build_name "$BUILD"), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %-6s %-5s %8s %8s %10s\n' pattern text size cpu_s wall_s cpu_s/MiB
for p in "${PATTERNS[@]}"; do
  [ -n "${ONLY:-}" ] && ! grep -qE -- "$ONLY" <<<"$p" && continue
  for kind in plain mixed; do
    for size in $SIZES; do
      n=$(bytes "$size")
      src="$DATA/$kind-$size"
      [ -s "$src" ] || text "$n" "$kind" >"$src"
      r=$(run "$src" "$p")
      if [ "$r" = stopped ]; then
        printf '%-36s %-6s %-5s %8s %8s %10s\n' "$p" "$kind" "$size" ">$LIMIT" ">$LIMIT" -
      else
        read -r cpu wall <<<"$r"
        printf '%-36s %-6s %-5s %8s %8s %10.2f\n' "$p" "$kind" "$size" "$cpu" "$wall" \
          "$(awk -v c="$cpu" -v n="$n" 'BEGIN {print c * 1048576 / n}')"
      fi
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
