#!/bin/bash
# End-to-end tests of kov's in-place writes under faults: memory running
# out, a file size limit, failed reads and writes, a full device. After
# each run the file is either its old bytes (with its old times, and an
# error line) or the new ones, never a mix; nothing failed is reported as
# success, and no put-back is reported failed when no changed byte was lost.
# usage: e2e_inplace.sh path/to/kov
KOV=$(readlink -f "$1")
export LC_ALL=C.UTF-8
unset LANG LC_CTYPE
ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT
FAILS=0
CASES=0
OLD_TIME=$(date -d '2001-01-01 00:00:00' +%s)

fresh() { D=$(mktemp -d -p "$ROOT"); cd "$D" || exit 2; }
fail() { echo "FAIL [$CASE]: $*"; FAILS=$((FAILS + 1)); }
start() { CASE=$1; CASES=$((CASES + 1)); fresh; }

# A text of about $1 bytes in whole lines holding "abc" and a two-byte letter.
text_of() { yes 'abc line é x' | head -n $(($1 / 14)); }

# judge file old new: the file is old (then with its old time and an error
# line, and a failing code) or new (then the code is not -1).
judge() {
  local f=$1 old=$2 new=$3
  if cmp -s "$old" "$new" && cmp -s "$f" "$old"; then
    [ "$RC" != 255 ] || fail "nothing to change, yet exit code -1: $(head -c 300 "$ROOT/err")"
  elif cmp -s "$f" "$old"; then
    [ "$RC" != 0 ] || fail "the file is old, yet exit code 0"
    [ -s "$ROOT/err" ] || fail "the file is old, yet no error line"
    [ "$(stat -c %Y "$f")" = "$OLD_TIME" ] || fail "the file is old, its time is not"
  elif cmp -s "$f" "$new"; then
    [ "$RC" != 255 ] || fail "the file is new, yet exit code -1: $(head -c 300 "$ROOT/err")"
  else
    fail "the file is neither old nor new (exit code $RC): $(head -c 300 "$ROOT/err")"
  fi
  grep -q "could not be written back" "$ROOT/err" &&
    fail "a put-back reported failed: $(head -c 400 "$ROOT/err")"
}

# prepare old args...: old.txt as given, new.txt as kov makes it without a
# fault, f.txt the file to run on, dated in the past.
prepare() {
  cp "$1" new.txt
  shift
  "$KOV" new.txt "$@" >/dev/null 2>&1 </dev/null
  cp old.txt f.txt
  touch -d '2001-01-01 00:00:00' f.txt
}

# The roads a file takes: name | args
ROADS='plain-same|-f:abc -t:XYZ
plain-grows|-f:abc -t:ABCDEFGHIJ
plain-shrinks|-f:abc -t:Q
nocase|-fic:abc -t:Xy
regex|-r:a(b)c -t:\1\1\1\1
regex-recode|-r:a(b)c -t:\1 -encin:CP1251 -encout:CP1251
reencode|-any -encin:UTF-8 -encout:UTF-16LE
double-byte|-any -encin:UTF-8 -encout:SHIFT_JIS -force'

# --- memory running out ------------------------------------------------------
# Under a limit on the address space at which the run fails part way, the
# file is old or new.
start oom
text_of $((24 << 20)) >old.txt
while IFS='|' read -r name args; do
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  prepare old.txt $args
  for lim in 16000 24000 32000; do
    CASE="oom $name ulimit -v $lim"
    cp old.txt f.txt
    touch -d '2001-01-01 00:00:00' f.txt
    # shellcheck disable=SC2086
    (ulimit -v $lim; exec "$KOV" f.txt $args </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
    judge f.txt old.txt new.txt
  done
done <<<"$(printf '%s\n' "$ROADS" | grep -E '^(plain-grows|nocase)')"

# --- a file size limit below the file's size ---------------------------------
# The first bytes change, the file is larger than the limit: the bytes that
# change lie below it, so a same-size rewrite goes through, a growing one is
# refused before a byte changes, and nothing unchanged is written back.
start size-limit
{ printf 'abc first \303\251\n'; head -c 3000000 /dev/zero | tr '\0' x; printf '\n'; } >old.txt
while IFS='|' read -r name args; do
  CASE="size-limit $name"
  # shellcheck disable=SC2086
  prepare old.txt $args
  # shellcheck disable=SC2086
  (ulimit -f 1024; exec "$KOV" f.txt $args </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
  judge f.txt old.txt new.txt
done <<<"$ROADS"
start size-limit-same-size
printf 'abc first\n' >old.txt
head -c 3000000 /dev/zero | tr '\0' x >>old.txt
prepare old.txt -f:abc -t:XYZ
(ulimit -f 1024; exec "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
cmp -s f.txt new.txt || fail "the change below the limit was refused: $(head -c 300 "$ROOT/err")"
[ "$RC" = 0 ] || fail "exit code $RC"

# --- failed writes and reads (strace's fault injection) -----------------------
if strace -f -o /dev/null -e inject=pwritev:error=EIO:when=1 true 2>/dev/null; then
  start write-fails
  text_of $((1 << 20)) >old.txt
  while IFS='|' read -r name args; do
    # the double-byte converter is slow: a smaller text
    [ "$name" = double-byte ] && text_of 100000 >old.txt
    # shellcheck disable=SC2086
    prepare old.txt $args
    for when in 1 2; do
      for call in pwritev; do
        CASE="write-fails $name $call #$when"
        cp old.txt f.txt
        touch -d '2001-01-01 00:00:00' f.txt
        # shellcheck disable=SC2086
        strace -f -o /dev/null -e trace=$call -e inject=$call:error=EIO:when=$when \
          "$KOV" f.txt $args </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
        judge f.txt old.txt new.txt
      done
    done
  done <<<"$ROADS"

  # a read failing while the file grows
  start read-fails
  text_of $((3 << 20)) >old.txt
  prepare old.txt -f:abc -t:ABCDEFGHIJ
  for when in 3 5 6 8; do
    for call in pread64 read; do
      CASE="read-fails $call #$when"
      cp old.txt f.txt
      touch -d '2001-01-01 00:00:00' f.txt
      strace -f -o /dev/null -e trace=$call -e inject=$call:error=EIO:when=$when \
        "$KOV" f.txt -f:abc -t:ABCDEFGHIJ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
      judge f.txt old.txt new.txt
    done
  done
else
  echo "skip [write-fails, read-fails]: strace cannot inject faults here"
fi

# --- another program's save while kov works ----------------------------------
# The file is renamed over once kov has read it and closed it, while its
# open for writing is held back: the other program's save stays, with an
# error line, on every road.
if strace -f -o /dev/null -e inject=openat:delay_enter=1000:when=1 true 2>/dev/null; then
  start second-writer
  text_of 20000 >old.txt
  while IFS='|' read -r name args; do
    CASE="second-writer $name"
    cp old.txt f.txt
    rm -f "$ROOT/trace"
    # shellcheck disable=SC2086
    strace -f -o "$ROOT/trace" -P "$D/f.txt" -e trace=openat,close \
      -e inject=openat:delay_enter=1000000:when=2 \
      "$KOV" f.txt $args </dev/null >"$ROOT/out" 2>"$ROOT/err" &
    pid=$!
    for _ in $(seq 1000); do grep -q 'close(' "$ROOT/trace" 2>/dev/null && break; sleep 0.01; done
    printf 'their save abc\n' >g.txt
    mv g.txt f.txt
    wait "$pid"; RC=$?
    [ "$(cat f.txt)" = 'their save abc' ] || fail "their save is gone: $(head -c 60 f.txt)"
    grep -qF "[ERROR] can't write to file: $D/f.txt" "$ROOT/err" || fail "no error line: $(head -c 300 "$ROOT/err")"
    [ "$RC" = 1 ] || fail "exit code $RC"
  done <<<"$(printf '%s\n' "$ROADS" | grep -vE '^(plain-grows|plain-shrinks)')"
else
  echo "skip [second-writer]: strace cannot delay a call here"
fi

# --- bytes that are not the text's, found late -----------------------------------
# A stray byte after many matches: nothing is written (the sanitizer build
# once stopped in the middle of the put-back here).
start not-utf8-late
{ printf 'aa \303\251 '; head -c 1500000 /dev/zero | tr '\0' x; printf ' a \303\142 aa'; } >old.txt
cp old.txt new.txt
cp old.txt f.txt
touch -d '2001-01-01 00:00:00' f.txt
"$KOV" f.txt -f:a -t:Z -unisign </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
cmp -s f.txt old.txt || fail "the file changed"
grep -qF "[ERROR] failed reading file: $D/f.txt" "$ROOT/err" || fail "no read error: $(head -c 300 "$ROOT/err")"
judge f.txt old.txt new.txt

# --- a full device ---------------------------------------------------------
# A sparse file on a full device: a change at its start needs no new block,
# and no byte it did not change is written.
start sparse-full-device
mkdir small
if mount -t tmpfs -o size=1m tmpfs small 2>/dev/null; then
  printf 'abc start\n' >small/f.txt
  truncate -s 8M small/f.txt
  head -c 2M /dev/zero >small/filler 2>/dev/null
  cp small/f.txt old.txt
  { printf 'XYZ start\n'; tail -c +11 old.txt; } >new.txt
  touch -d '2001-01-01 00:00:00' small/f.txt
  "$KOV" small/f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  judge small/f.txt old.txt new.txt
  cmp -s small/f.txt new.txt || fail "a change needing no new block was refused"
  umount small
else
  echo "skip [sparse-full-device]: cannot mount a tmpfs here"
fi

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
