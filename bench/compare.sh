#!/bin/bash
# Whole-process comparison of kov with its peers.
# usage: bench/compare.sh [build-dir]   (make bench runs it)
#   SIZE_MB=100   size of the large text file
#   RUNS=5        runs of each command (kov and the peer alternate run by run)
#   CPUS=0,1      pin every command to these cores (taskset -c)
#   FILES=20000   files in the folder and in the tree; NAMES=2000 names given
#   ONLY=RE       run only the cases whose name matches this regex (^plain|stdio)
#   LIMIT=600     seconds one run may take; a run stopped there counts as the
#                 limit and its row is marked ">"
#   PEER_KOV=path compare with another kov build in place of the peers (one
#                 row per case; "same output" then checks the two builds agree)
# Prints the machine's core count and load average, then one row per case:
# median wall time of kov and of the peer, their ratio and each one's peak
# resident size, and whether both wrote the same bytes. The table also goes
# to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/build_name.sh
BUILD=$(readlink -f "${1:-build-bench}")
KOV="$BUILD/kov"
[ -x "$KOV" ] || { echo "no kov in $BUILD" >&2; exit 1; }
RUNS=${RUNS:-5}
SIZE_MB=${SIZE_MB:-100}
FILES=${FILES:-20000}
NAMES=${NAMES:-2000}
ONLY=${ONLY:-}
LIMIT=${LIMIT:-600}
CPUS=${CPUS:-}
PIN=""
if [ -n "$CPUS" ]; then
  command -v taskset >/dev/null || { echo "CPUS= needs taskset (util-linux)" >&2; exit 1; }
  PIN="taskset -c $CPUS"
fi
# Peers read and write UTF-8 in this locale; kov takes its default from it.
export LC_ALL=C.UTF-8

need=""
for p in sd:sd uconv:icu-devtools /usr/bin/time:time; do
  command -v "${p%%:*}" >/dev/null || need="$need ${p##*:}"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $need </dev/null >/dev/null 2>&1 || true
  else
    echo "missing (optional peers):$need" >&2
  fi
fi
command -v /usr/bin/time >/dev/null || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }

DATA="$BUILD/benchdata"
mkdir -p "$DATA"
TEXT="text-$SIZE_MB"
if [ ! -s "$DATA/$TEXT.utf8" ]; then
  # Mixed ASCII and Cyrillic lines, some with the words the cases look for.
  perl -e '
    my @w = ("foo", "bar", "Foo", "the", "quick", "мир", "привет", "данные", "user\@host",
             "alpha", "beta", "FOO", "текст", "x\@y", "lorem", "ipsum", "42", "2026");
    my $target = $ARGV[0] * 1024 * 1024; my $n = 0; srand(7);
    binmode STDOUT;
    while ($n < $target) {
      my $l = join(" ", map { $w[int(rand(@w))] } 1..12) . "\n";
      print $l; $n += length($l);
    }' "$SIZE_MB" >"$DATA/$TEXT.utf8"
  iconv -f UTF-8 -t CP1251 "$DATA/$TEXT.utf8" >"$DATA/$TEXT.cp1251"
fi
# The same lines with Chinese words in place of the Russian ones, in BIG5
# and GB18030: the double-byte roads that write a text back as read.
if [ ! -s "$DATA/$TEXT.gb18030" ]; then
  perl -CSD -Mutf8 -pe 's/мир/世界/g; s/привет/你好/g; s/данные/資料/g; s/текст/文字/g' "$DATA/$TEXT.utf8" >"$DATA/$TEXT.han"
  iconv -f UTF-8 -t BIG5 "$DATA/$TEXT.han" >"$DATA/$TEXT.big5"
  iconv -f UTF-8 -t GB18030 "$DATA/$TEXT.han" >"$DATA/$TEXT.gb18030"
  rm -f "$DATA/$TEXT.han"
fi

# Many small files: a flat folder and a tree of 20 folders, each file two
# lines; one in ten holds the word replaced, and those are restored before
# every run (sed -i and kov leave the others as they were).
mkfiles() {  # dir count flat|tree
  perl -e '
    my ($dir, $count, $shape) = @ARGV; srand(11);
    for my $i (0 .. $count - 1) {
      my $d = $shape eq "tree" ? sprintf("%s/d%02d", $dir, $i % 20) : $dir;
      mkdir $d;
      my $f = sprintf("%s/f%05d.txt", $d, $i);
      open(my $h, ">", $f) or die "$f: $!";
      print $h ($i % 10 == 0 ? "alpha foo beta\n" : "alpha beta\n"), "lorem ipsum $i\n";
      close $h;
    }' "$@"
}
FLAT="$DATA/flat-$FILES"; TREE="$DATA/tree-$FILES"
if [ ! -d "$FLAT.orig" ]; then
  rm -rf "$FLAT.orig" "$TREE.orig"
  mkdir -p "$FLAT.orig" "$TREE.orig"
  mkfiles "$FLAT.orig" "$FILES" flat
  mkfiles "$TREE.orig" "$FILES" tree
fi
rm -rf "$FLAT" "$TREE"
cp -a "$FLAT.orig" "$FLAT"; cp -a "$TREE.orig" "$TREE"
# NAMES names spread over the folder, as absolute paths
perl -e 'my ($n, $names, $dir) = @ARGV; my $step = int($n / $names) || 1;
         for (my $i = 0, my $k = 0; $i < $n && $k < $names; $i += $step, $k++) {
           printf("%s/f%05d.txt\n", $dir, $i) }' "$FILES" "$NAMES" "$FLAT" >"$DATA/names"
(cd "$FLAT.orig" && grep -l foo -- *.txt) >"$DATA/flat-foo"
(cd "$TREE.orig" && grep -rl foo .) >"$DATA/tree-foo"
restore_flat() { (cd "$FLAT.orig" && xargs cp -t "$FLAT" <"$DATA/flat-foo"); }
restore_tree() { (cd "$TREE.orig" && xargs cp --parents -t "$TREE" <"$DATA/tree-foo"); }

W="$DATA/work"
PEER_KOV=${PEER_KOV:+$(readlink -f "$PEER_KOV")}
export KOV W FLAT TREE DATA PIN PEER_KOV

# name ~ kov command ~ peer ~ peer command ~ before each run ~ output compared
#   before: a source file copied to $W (text-N.utf8, .cp1251, .big5 or
#   .gb18030), or a restore step; output: the file both commands leave
#   their result in.
CASES=$(cat <<'T'
plain~$PIN $KOV $W -f:foo -t:bar~sed -i~$PIN sed -i s/foo/bar/g $W~utf8~$W
plain~$PIN $KOV $W -f:foo -t:bar~sd -s~$PIN sd -s foo bar $W~utf8~$W
plain~$PIN $KOV $W -f:foo -t:bar~cp (floor)~$PIN cp $W $W.out~utf8~-
ignore-case~$PIN $KOV $W -fic:foo -t:bar~sed s///gI~$PIN sed -i s/foo/bar/gI $W~utf8~$W
same encoding CP1251~$PIN $KOV $W -f:foo -t:bar -encin:CP1251~iconv+sed~$PIN iconv -f CP1251 -t UTF-8 $W | sed s/foo/bar/g | $PIN iconv -f UTF-8 -t CP1251 -o $W.out && mv $W.out $W~cp1251~$W
same encoding BIG5~$PIN $KOV $W -f:foo -t:bar -encin:BIG5~iconv+sed~$PIN iconv -f BIG5 -t UTF-8 $W | sed s/foo/bar/g | $PIN iconv -f UTF-8 -t BIG5 -o $W.out && mv $W.out $W~big5~$W
same encoding GB18030~$PIN $KOV $W -f:foo -t:bar -encin:GB18030~iconv+sed~$PIN iconv -f GB18030 -t UTF-8 $W | sed s/foo/bar/g | $PIN iconv -f UTF-8 -t GB18030 -o $W.out && mv $W.out $W~gb18030~$W
re-encode CP1251>UTF-8~$PIN $KOV $W -any -encin:CP1251 -encout:UTF-8~iconv~$PIN iconv -f CP1251 -t UTF-8 $W -o $W.out && mv $W.out $W~cp1251~$W
re-encode CP1251>UTF-8~$PIN $KOV $W -any -encin:CP1251 -encout:UTF-8~uconv~$PIN uconv -f CP1251 -t UTF-8 -o $W.out $W && mv $W.out $W~cp1251~$W
re-encode UTF-8>UTF-16LE~$PIN $KOV $W -any -encin:UTF-8 -encout:UTF-16LE~iconv~$PIN iconv -f UTF-8 -t UTF-16LE $W -o $W.out && mv $W.out $W~utf8~$W
re-encode UTF-8>UTF-16LE~$PIN $KOV $W -any -encin:UTF-8 -encout:UTF-16LE~uconv~$PIN uconv -f UTF-8 -t UTF-16LE -o $W.out $W && mv $W.out $W~utf8~$W
regex (\w+)@(\w+)~$PIN $KOV $W '-r:(\w+)@(\w+)' '-t:\2 at \1'~sd~$PIN sd '(\w+)@(\w+)' '$2 at $1' $W~utf8~$W
regex (\w+)@(\w+)~$PIN $KOV $W '-r:(\w+)@(\w+)' '-t:\2 at \1'~sed -E~$PIN sed -E -i 's/(\w+)@(\w+)/\2 at \1/g' $W~utf8~$W
regex \d+~$PIN $KOV $W '-r:\d+' '-t:#'~sd~$PIN sd '\d+' '#' $W~utf8~$W
regex \d+~$PIN $KOV $W '-r:\d+' '-t:#'~sed -E~$PIN sed -E -i 's/[0-9]+/#/g' $W~utf8~$W
regex dense f(o)o~$PIN $KOV $W '-r:f(o)o' '-t:\1\1\1\1'~sed -E~$PIN sed -E -i 's/f(o)o/\1\1\1\1/g' $W~utf8~$W
stdio~$PIN $KOV -stdio -f:foo -t:bar <$W >$W.out~sed~$PIN sed s/foo/bar/g <$W >$W.out~utf8~$W.out
names~$PIN $KOV $(cat $DATA/names) -f:foo -t:bar~sed -i~$PIN sed -i s/foo/bar/g $(cat $DATA/names)~restore_flat~-
tree~$PIN $KOV "$TREE/*.txt" -s -f:foo -t:bar~grep+sed -i~grep -rlZ foo $TREE | $PIN xargs -0 -r sed -i s/foo/bar/g~restore_tree~-
T
)

load() { cut -d' ' -f1-3 /proc/loadavg; }
mem_total=$(awk '/MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo)
host="$(nproc) cores${CPUS:+ (pinned to $CPUS)}, ${mem_total} GiB, load $(load)"
stamp=$(date -u +%Y-%m-%d)
mkdir -p bench/results
md="bench/results/compare-$stamp-${SIZE_MB}mb${CPUS:+-cpus${CPUS//,/_}}${PEER_KOV:+-two-builds}.md"
{
  echo "# kov against its peers"
  echo
  echo "$SIZE_MB MB text, $FILES small files, median of $RUNS alternating runs (each at most $LIMIT s); $host at start"
  echo
  echo "kov: $(build_name "$BUILD")${PEER_KOV:+; peer kov: $(build_name "$(dirname "$PEER_KOV")")}"
  echo
  echo "| case | peer | kov s | peer s | kov/peer | kov peak MiB | peer peak MiB | same output |"
  echo "|---|---|---|---|---|---|---|---|"
} >"$md"
cat "$md"

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

prepare() {  # how
  case $1 in
    utf8|cp1251|big5|gb18030) cp "$DATA/$TEXT.$1" "$W"; rm -f "$W.out" ;;
    *) "$1" ;;
  esac
}

timed() {  # command -> "seconds peakKiB"
  # the wall time to the microsecond: time's own is in hundredths, too
  # coarse for the rows that take tens of milliseconds
  local s=$EPOCHREALTIME e
  /usr/bin/time -f '%M' -o "$DATA/t" timeout -s KILL "$LIMIT" bash -c "$1" >/dev/null 2>&1 || true
  e=$EPOCHREALTIME
  echo "$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }') $(tail -n1 "$DATA/t")"
}

seen=""
while IFS='~' read -r name kcmd peer pcmd how outf; do
  [ -n "$ONLY" ] && ! [[ "$name" =~ $ONLY ]] && continue
  if [ -n "$PEER_KOV" ]; then
    [[ " $seen " == *" ${name// /_} "* ]] && continue
    seen="$seen ${name// /_}"
    peer="kov $(build_name "$(dirname "$PEER_KOV")")"
    pcmd=${kcmd//\$KOV/\$PEER_KOV}
  fi
  pbin=$(sed 's/^\$PIN //; s/ .*//' <<<"${pcmd##*| }")
  [[ "$pbin" == \$* ]] && { v=${pbin#\$}; pbin=${!v}; }
  if ! command -v "$pbin" >/dev/null; then
    echo "| $name | $peer | | | skipped: $pbin not installed | | | |" | tee -a "$md"
    continue
  fi
  outf=${outf//\$W/$W}
  ks=(); ps=(); km=0; pm=0; same=yes
  for _ in $(seq "$RUNS"); do
    prepare "$how"; read -r t m < <(timed "$kcmd"); ks+=("$t"); [ "$m" -gt "$km" ] && km=$m
    [ "$outf" != - ] && cp "$outf" "$DATA/kov.out"
    prepare "$how"; read -r t m < <(timed "$pcmd"); ps+=("$t"); [ "$m" -gt "$pm" ] && pm=$m
    [ "$outf" != - ] && { cmp -s "$outf" "$DATA/kov.out" || same=no; }
  done
  [ "$outf" = - ] && same=-
  kt=$(printf '%s\n' "${ks[@]}" | median)
  pt=$(printf '%s\n' "${ps[@]}" | median)
  awk -v n="$name" -v p="$peer" -v kt="$kt" -v pt="$pt" -v km="$km" -v pm="$pm" -v s="$same" -v lim="$LIMIT" 'BEGIN {
    kx = kt >= lim - 0.5 ? ">" : ""; px = pt >= lim - 0.5 ? ">" : ""
    printf "| %s | %s | %s%.3f | %s%.3f | %s%.2f | %.0f | %.0f | %s |\n", n, p, kx, kt, px, pt, kx px, kt / (pt > 0.005 ? pt : 0.005), km / 1024, pm / 1024, s }' | tee -a "$md"
done <<<"$CASES"
echo | tee -a "$md"
echo "load average at the end: $(load)" | tee -a "$md"
rm -rf "$W" "$W.out" "$DATA/t" "$DATA/kov.out" "$FLAT" "$TREE"
echo "written: $md"
if [ -z "${NO_MICRO:-}" ]; then
  for b in "$BUILD"/bench_*; do [ -x "$b" ] && "$b" --benchmark_min_time=0.2 || true; done
fi
