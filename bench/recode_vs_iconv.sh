#!/bin/bash
# Re-encoding whole files: kov against iconv, for one or more kov builds.
# usage: bench/recode_vs_iconv.sh KOV [KOV ...]
#   SIZE_MB=64   size of each UTF-8 source text
#   RUNS=7       runs of each command; every round runs each kov and then
#                iconv once, in turn, on a fresh copy of the source
#   CPUS=0,1     pin every command to these cores (taskset -c)
#   OUT=file     also append the table to this file
# Prints the machine's cores and load at the start and the end, then one row
# per case and build: median wall time, the ratio to iconv's median, peak
# resident size, and whether the build wrote the same bytes as iconv.
set -euo pipefail
. "$(dirname "$0")/build_name.sh"
[ $# -ge 1 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
KOVS=()
for k in "$@"; do
  [ -x "$k" ] || { echo "not a program: $k" >&2; exit 1; }
  KOVS+=("$(readlink -f "$k")")
done
SIZE_MB=${SIZE_MB:-64}
RUNS=${RUNS:-7}
CPUS=${CPUS:-}
OUT=${OUT:-}
PIN=""
[ -n "$CPUS" ] && PIN="taskset -c $CPUS"
command -v /usr/bin/time >/dev/null || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
export LC_ALL=C.UTF-8

DATA=${TMPDIR:-/tmp}/recode-bench-$SIZE_MB
mkdir -p "$DATA"
# Lines of ASCII words mixed with Cyrillic ones (all in CP1251) or with
# Hangul syllables (all in EUC-KR).
make_text() {  # words... > file
  perl -e '
    my $target = shift(@ARGV) * 1024 * 1024; my @w = @ARGV; my $n = 0; srand(7);
    while ($n < $target) {
      my $l = join(" ", map { $w[int(rand(@w))] } 1..12) . "\n";
      print $l; $n += length($l);
    }' "$SIZE_MB" "$@"
}
if [ ! -s "$DATA/cyr.cp1251" ]; then
  make_text foo bar the quick 42 2026 lorem ipsum мир привет данные текст Ёлка щука >"$DATA/cyr.utf8"
  make_text foo bar the quick 42 2026 lorem ipsum 안녕하세요 세계 데이터 텍스트 한국어 값 >"$DATA/kor.utf8"
  iconv -f UTF-8 -t CP1251 "$DATA/cyr.utf8" >"$DATA/cyr.cp1251"
fi

# name ~ source ~ from ~ to ~ extra kov switches
CASES="UTF-8>CP1251~cyr.utf8~UTF-8~CP1251~-force
UTF-8>EUC-KR~kor.utf8~UTF-8~EUC-KR~-force
CP1251>UTF-8~cyr.cp1251~CP1251~UTF-8~"

load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
timed() {  # command... -> "seconds peakKiB" (kov's 1, nothing replaced, is no failure)
  local s=$EPOCHREALTIME e rc=0
  /usr/bin/time -f '%M' -o "$DATA/t" "$@" >/dev/null 2>&1 || rc=$?
  [ "$rc" -le 1 ] || echo "failed ($rc): $*" >&2
  e=$EPOCHREALTIME
  echo "$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }') $(tail -n1 "$DATA/t")"
}
emit() { if [ -n "$OUT" ]; then tee -a "$OUT"; else cat; fi; }

{
  echo "$(nproc) cores${CPUS:+ (pinned to $CPUS)}, load $(load) at start; $SIZE_MB MiB sources, median of $RUNS rounds"
  for i in "${!KOVS[@]}"; do echo "kov[$i] = $(build_name "$(dirname "${KOVS[$i]}")")"; done
  echo
  echo "| case | program | median s | / iconv | peak MiB | same bytes as iconv |"
  echo "|---|---|---|---|---|---|"
} | emit

W="$DATA/work"
while IFS='~' read -r name src from to extra; do
  declare -A times=() peak=() same=()
  for _ in $(seq "$RUNS"); do
    cp "$DATA/$src" "$W.in"
    read -r t m < <(timed $PIN iconv -f "$from" -t "$to" "$W.in" -o "$W.ref")
    times[iconv]+="$t "; [ "$m" -gt "${peak[iconv]:-0}" ] && peak[iconv]=$m
    for i in "${!KOVS[@]}"; do
      cp "$DATA/$src" "$W"
      # shellcheck disable=SC2086
      read -r t m < <(timed $PIN "${KOVS[$i]}" "$W" -any "-encin:$from" "-encout:$to" $extra)
      times[$i]+="$t "; [ "$m" -gt "${peak[$i]:-0}" ] && peak[$i]=$m
      cmp -s "$W" "$W.ref" || same[$i]=no
    done
  done
  it=$(printf '%s\n' ${times[iconv]} | median)
  printf '| %s | iconv | %.3f | 1.00 | %.0f | - |\n' "$name" "$it" "$(( ${peak[iconv]} / 1024 ))" | emit
  for i in "${!KOVS[@]}"; do
    kt=$(printf '%s\n' ${times[$i]} | median)
    awk -v n="$name" -v i="$i" -v kt="$kt" -v it="$it" -v m="${peak[$i]}" -v s="${same[$i]:-yes}" \
      'BEGIN { printf "| %s | kov[%s] | %.3f | %.2f | %.0f | %s |\n", n, i, kt, kt / it, m / 1024, s }' | emit
  done
  unset times peak same
done <<<"$CASES"
echo | emit
echo "load at the end: $(load)" | emit
rm -f "$W" "$W.in" "$W.ref" "$DATA/t"
