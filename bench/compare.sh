#!/bin/bash
# Whole-process comparison of kov with its peers on large files.
# usage: bench/compare.sh [build-dir]   (make bench runs it)
# Prints median times, kov/peer ratios and peak memory, and writes a Markdown
# table to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(readlink -f "${1:-build-bench}")
KOV="$BUILD/kov"
[ -x "$KOV" ] || { echo "no kov in $BUILD" >&2; exit 1; }
RUNS=${RUNS:-5}
SIZE_MB=${SIZE_MB:-100}

need=""
for p in sd:sd recode:recode uconv:icu-devtools /usr/bin/time:time; do
  command -v "${p%%:*}" >/dev/null || need="$need ${p##*:}"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $need </dev/null >/dev/null || true
  else
    echo "missing (optional peers):$need" >&2
  fi
fi

DATA="$BUILD/benchdata"
mkdir -p "$DATA"
if [ ! -s "$DATA/text.utf8" ]; then
  # Mixed ASCII and Cyrillic lines, some with the words the cases look for.
  perl -e '
    my @w = ("foo", "bar", "Foo", "the", "quick", "мир", "привет", "данные", "user\@host",
             "alpha", "beta", "FOO", "текст", "x\@y", "lorem", "ipsum");
    my $target = $ARGV[0] * 1024 * 1024; my $n = 0; srand(7);
    while ($n < $target) {
      my $l = join(" ", map { $w[int(rand(@w))] } 1..12) . "\n";
      print $l; $n += length($l) * 1.3;
    }' "$SIZE_MB" >"$DATA/text.utf8"
  iconv -f UTF-8 -t CP1251 "$DATA/text.utf8" >"$DATA/text.cp1251"
fi
W="$DATA/work"

# name | kov command | peer name | peer command | source file
CASES=$(cat <<'T'
plain|$KOV $W -f:foo -t:bar|sed|sed -i s/foo/bar/g $W|text.utf8
plain|$KOV $W -f:foo -t:bar|sd|sd -s foo bar $W|text.utf8
plain|$KOV $W -f:foo -t:bar|perl|perl -pi -e s/foo/bar/g $W|text.utf8
regex|$KOV $W '-r:(\w+)@(\w+)' '-t:\2 at \1'|sed -E|sed -E -i 's/(\w+)@(\w+)/\2 at \1/g' $W|text.utf8
regex|$KOV $W '-r:(\w+)@(\w+)' '-t:\2 at \1'|sd|sd '(\w+)@(\w+)' '$2 at $1' $W|text.utf8
ignore-case|$KOV $W -fic:foo -t:bar|sed|sed -i s/foo/bar/gI $W|text.utf8
re-encode|$KOV $W -any -encin:CP1251 -encout:UTF-8|iconv|iconv -f CP1251 -t UTF-8 $W -o $W.out|text.cp1251
re-encode|$KOV $W -any -encin:CP1251 -encout:UTF-8|uconv|uconv -f CP1251 -t UTF-8 -o $W.out $W|text.cp1251
re-encode|$KOV $W -any -encin:CP1251 -encout:UTF-8|recode|recode windows-1251..UTF-8 $W|text.cp1251
stdio|$KOV -stdio -f:foo -t:bar <$W >$W.out|sed|sed s/foo/bar/g <$W >$W.out|text.utf8
T
)

stamp=$(date -u +%Y-%m-%d)
md="bench/results/compare-$stamp.md"
{
  echo "# kov against its peers ($SIZE_MB MB, median of $RUNS runs, $(nproc) cores)"
  echo
  echo "| case | peer | kov s | peer s | kov/peer | kov peak MiB | peer peak MiB |"
  echo "|---|---|---|---|---|---|---|"
} >"$md"

while IFS='|' read -r name kcmd peer pcmd src; do
  pbin=${pcmd%% *}
  command -v "$pbin" >/dev/null || { echo "skip $name/$peer: $pbin missing" >&2; continue; }
  kc=${kcmd//\$KOV/$KOV}; kc=${kc//\$W/$W}
  pc=${pcmd//\$W/$W}
  # alternate the two commands run by run; /usr/bin/time gives both the
  # elapsed time and the peak resident size
  ks=(); ps=(); km=0; pm=0
  for _ in $(seq "$RUNS"); do
    cp "$DATA/$src" "$W"; /usr/bin/time -f '%e %M' -o "$DATA/t" bash -c "$kc" >/dev/null 2>&1 || true
    read -r t m < <(tail -n1 "$DATA/t"); ks+=("$t"); [ "$m" -gt "$km" ] && km=$m
    cp "$DATA/$src" "$W"; /usr/bin/time -f '%e %M' -o "$DATA/t" bash -c "$pc" >/dev/null 2>&1 || true
    read -r t m < <(tail -n1 "$DATA/t"); ps+=("$t"); [ "$m" -gt "$pm" ] && pm=$m
  done
  kt=$(printf '%s\n' "${ks[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  pt=$(printf '%s\n' "${ps[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")
  line=$(python3 -c 'import sys; kt,pt,km,pm=map(float,sys.argv[1:5]); print("| %s | %s | %.3f | %.3f | %.2f | %.0f | %.0f |" % (sys.argv[5], sys.argv[6], kt, pt, kt/max(pt,0.005), km/1024, pm/1024))' "$kt" "$pt" "$km" "$pm" "$name" "$peer")
  echo "$line" | tee -a "$md"
done <<<"$CASES"
rm -f "$W" "$W.out" "$DATA/t"
echo "written: $md"
for b in "$BUILD"/bench_*; do [ -x "$b" ] && "$b" --benchmark_min_time=0.2 || true; done
