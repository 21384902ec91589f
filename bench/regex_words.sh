#!/bin/bash
# kov replacing every word of a list (an alternation of 137 or 1000 words)
# in prose, against sed -E and perl -pe: runs alternate kov, sed, perl;
# medians of RUNS; cores and load printed. perl takes the first branch that
# matches, not the longest, so its output may differ (shown, not required).
# usage: bench/regex_words.sh [build-dir]
#   RUNS=3  SIZES="1 10" (MB)  WORDS="137 1000"  LIMIT=900 (s per run)
#   CPUS=0,1 pins every command (taskset -c)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/build_name.sh
BUILD=$(readlink -f "${1:-build-bench}")
KOV="$BUILD/kov"
[ -x "$KOV" ] || { echo "no kov in $BUILD" >&2; exit 1; }
RUNS=${RUNS:-3}
SIZES=${SIZES:-1 10}
WORDS=${WORDS:-137 1000}
LIMIT=${LIMIT:-900}
PIN=""
[ -n "${CPUS:-}" ] && PIN="taskset -c $CPUS"
export LC_ALL=C
DATA="$BUILD/benchdata/words"
mkdir -p "$DATA"

# 137 common English words; 1000 made-up ones, the same on every run
COMMON="the of and to in is was that for it with as his on be at by had are but from or have an
they which one you were her all she there would their we him been has when who will more no if out
so said what up its about into than them can only other new some could time these two may then do
first any my now such like our over man me even most made after also did many before must through
back years where much your way well down should because each just those people how too little state
good very make world still own see men work long get here between both life being under never day
same another know while last might us great old year off come since against go came right used take"
words() {  # count
  if [ "$1" -le 137 ]; then
    echo $COMMON | tr ' ' '\n' | head -n "$1"
  else
    perl -e 'srand(3); for (1..$ARGV[0]) { my $l = 2 + int(rand(7));
      print join("", map { chr(97 + int(rand(26))) } 1..$l), "\n" }' "$1"
  fi
}
prose() {  # MB count: words of the list and others, a line end now and then
  perl -e 'my ($mb, $f) = @ARGV; open F, $f; my @w = <F>; chomp @w; srand(9);
    my @o = qw(a able bring dark eye face fact fire half hand head home house land light mind
               name night open part place point room school side small sound tell thing);
    my $s = ""; while (length($s) < $mb * 1048576) {
      $s .= (rand() < 0.5 ? $w[int(rand(@w))] : $o[int(rand(@o))]) . (rand() < 0.1 ? ".\n" : " ") }
    print $s' "$1" "$2"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
run() {  # seconds of one command (LIMIT when stopped)
  local t0 t1
  t0=$(date +%s.%N)
  timeout -s KILL "$LIMIT" $PIN "$@" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

echo "kov $(build_name "$BUILD"), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-5s %9s %9s %9s %8s %s\n' words MB kov sed perl kov/sed "same as sed"
for n in $WORDS; do
  words "$n" >"$DATA/w$n"
  P="($(paste -sd'|' "$DATA/w$n"))"
  for mb in $SIZES; do
    src="$DATA/prose-$n-$mb"
    [ -s "$src" ] || prose "$mb" "$DATA/w$n" >"$src"
    k=() s=() p=()
    for ((r = 0; r < RUNS; r++)); do
      cp "$src" "$DATA/k.txt"
      k+=("$(run "$KOV" "$DATA/k.txt" "-r:$P" '-t:<\0>')")
      s+=("$(run sh -c "sed -E 's/$P/<&>/g' '$src' >'$DATA/s.txt'")")
      p+=("$(run sh -c "perl -pe 's/$P/<\$&>/g' '$src' >'$DATA/p.txt'")")
    done
    km=$(printf '%s\n' "${k[@]}" | median)
    sm=$(printf '%s\n' "${s[@]}" | median)
    pm=$(printf '%s\n' "${p[@]}" | median)
    same=no
    cmp -s "$DATA/k.txt" "$DATA/s.txt" && same=yes
    printf '%-6s %-5s %9.2f %9.2f %9.2f %8.2f %s\n' "$n" "$mb" "$km" "$sm" "$pm" \
      "$(awk -v a="$km" -v b="$sm" 'BEGIN {print a / b}')" "$same"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
