#!/bin/bash
# End-to-end tests of kov's in-place writes under faults: memory running
# out, a file size limit, failed reads and writes, a full device. After
# each run the file is either its old bytes (with its old times, and an
# error line) or the new ones, never a mix; nothing failed is reported as
# success, and no put-back is reported failed when no changed byte was lost.
# usage: e2e_inplace.sh path/to/kov
. "$(dirname "$0")/tools.bash"
need strace strace
need mkfs.ext4 e2fsprogs
need mount mount
need unshare util-linux
need setpriv util-linux
OLD_TIME=$(date -d '2001-01-01 00:00:00' +%s)

# A text of about $1 bytes in whole lines holding "abc" and a two-byte letter.
text_of() { yes 'abc line é x' | head -n $(($1 / 14)); }

# strace with kov under it: the leak checker cannot run under a tracer.
traced() { ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace "$@"; }

# held file args...: runs kov on file in the background and returns once
# kov is stopped right after it closed the file it read, before its open
# for writing (strace sends it a SIGSTOP at that close). The test then acts
# at its own pace; release lets kov go on. No clock: a slow other program
# only makes the hold longer.
held() {
  local f=$1 state
  shift
  rm -f "$ROOT/trace"
  traced -f -o "$ROOT/trace" -P "$f" -e trace=openat,close,read,pread64 \
    -e inject=close:signal=SIGSTOP:when=1 \
    "$KOV" "$f" "$@" </dev/null >"$ROOT/out" 2>"$ROOT/err" &
  TRACER=$!
  HELD=
  # strace writes this line once kov is in the stop
  until HELD=$(awk '/--- stopped by SIGSTOP ---/ { print $1; exit }' "$ROOT/trace" 2>/dev/null) &&
        [ -n "$HELD" ]; do
    kill -0 "$TRACER" 2>/dev/null || { fail "kov was never held: $(head -c 300 "$ROOT/err")"; return 1; }
    sleep 0.01
  done
  state=$(sed 's/.*) //' "/proc/$HELD/stat" | cut -d' ' -f1)
  case $state in t | T) ;; *) fail "kov is not stopped (state $state)" ;; esac
  grep -qE '^[0-9]+ +p?read(64)?\(' "$ROOT/trace" || fail "kov was held before its read"
  ! grep -q 'openat(.*O_RDWR' "$ROOT/trace" || fail "kov was held after its open for writing"
}
# release: kov goes on; RC is its exit code
release() { kill -CONT "$HELD"; wait "$TRACER"; RC=$?; }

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

# --- the wait for writes in flight failing (strace's fault injection) -------
# Its search for data and its preallocation failing, at every call: the file
# is old or new, and kov ends (EINTR at every call included).
if strace -f -o /dev/null -e inject=fallocate:error=EIO true 2>/dev/null; then
  start wait-fails
  text_of 200000 >old.txt
  while IFS='|' read -r name args; do
    # shellcheck disable=SC2086
    prepare old.txt $args
    for call in fallocate lseek; do
      for err in EIO EOPNOTSUPP ENOSPC EINTR; do
        CASE="wait-fails $name $call $err"
        cp old.txt f.txt
        touch -d '2001-01-01 00:00:00' f.txt
        # shellcheck disable=SC2086
        timeout -k 5 60 strace -f -o /dev/null -e trace=$call -e inject=$call:error=$err \
          "$KOV" f.txt $args </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
        [ "$RC" != 124 ] || fail "kov did not end"
        judge f.txt old.txt new.txt
      done
    done
  done <<<"$ROADS"
  # a set-user-ID file's wait, a write of no bytes, failing; the bit stays
  prepare old.txt -f:abc -t:XYZ
  for err in EIO ENOSPC EINTR; do
    CASE="wait-fails set-user-ID pwrite64 $err"
    cp old.txt f.txt
    chmod 4755 f.txt
    touch -d '2001-01-01 00:00:00' f.txt
    timeout -k 5 60 strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=$err:when=1 \
      "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
    [ "$RC" != 124 ] || fail "kov did not end"
    judge f.txt old.txt new.txt
    [ "$(id -u)" != 0 ] || [ "$(stat -c %a f.txt)" = 4755 ] || fail "mode $(stat -c %a f.txt)"
  done
  chmod 644 f.txt
  # a failed search for data still leaves the preallocation to wait
  CASE="wait-fails search fails, the wait stays"
  prepare old.txt -f:abc -t:XYZ
  strace -f -o "$ROOT/trace" -e trace=lseek,fallocate -e inject=lseek:error=EIO \
    "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  grep -q 'fallocate(.*FALLOC_FL_KEEP_SIZE' "$ROOT/trace" || fail "no wait: $(cat "$ROOT/trace")"
  judge f.txt old.txt new.txt
else
  echo "skip [wait-fails]: strace cannot inject faults here"
fi

# --- a signal at the compare (strace's signal injection) ------------------------
# SIGINT, SIGTERM, or a fault's signal sent from outside, delivered at the
# compare's first read, after the wait moved the times: kov ends by it,
# and the file is old with its old times, or saved.
if strace -f -o /dev/null -e inject=getpid:signal=SIGCHLD true 2>/dev/null; then
  start signal-at-compare
  text_of 20000 >old.txt
  prepare old.txt -f:abc -t:XYZ
  strace -o "$ROOT/trace" -e trace=pread64,openat "$KOV" f.txt -f:abc -t:XYZ \
    </dev/null >/dev/null 2>&1
  first=$(awk '/^pread64\(/ { n++ } /^openat\(.*f\.txt", O_RDWR/ { print n + 1; exit }' \
    "$ROOT/trace")
  for sig in INT TERM SEGV BUS SYS TRAP; do
    CASE="signal-at-compare SIG$sig"
    cp old.txt f.txt
    touch -d '2001-01-01 00:00:00' f.txt
    # (no core; strace ends with 255 for a signal that dumps one: the
    # trace says how kov ended)
    ( ulimit -c 0
      timeout -k 5 60 strace -o "$ROOT/trace" -e trace=pread64 \
        -e inject=pread64:signal=SIG$sig:when="$first" \
        "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err" ); RC=$?
    # a fault's signal ends kov through its handler, which says so: -1
    want="killed by SIG$sig"
    case $sig in INT | TERM) ;; *) want="($want|exited with 255)" ;; esac
    grep -qE "^\+\+\+ $want" "$ROOT/trace" || fail "not ended by SIG$sig: exit code $RC"
    if cmp -s f.txt old.txt; then
      [ "$(stat -c %Y f.txt)" = "$OLD_TIME" ] || fail "the file is old, its time is not"
    else
      cmp -s f.txt new.txt || fail "the file is neither old nor new"
    fi
  done
else
  echo "skip [signal-at-compare]: strace cannot inject signals here"
fi

# --- the size check after the compare failing (strace's fault injection) -----
# The status taken after the compare fails: kov says so, and the file keeps
# its bytes and times (the wait moved them).
if strace -f -o /dev/null -e inject=newfstatat:error=EIO:when=1000 true 2>/dev/null; then
  start size-check-fails
  text_of 20000 >old.txt
  prepare old.txt -f:abc -t:XYZ
  strace -o "$ROOT/trace" -e trace=newfstatat,pread64,openat "$KOV" f.txt -f:abc -t:XYZ \
    </dev/null >/dev/null 2>&1
  # the first status after the compare's first read
  first=$(awk '/^newfstatat\(/ { n++ } /^openat\(.*f\.txt", O_RDWR/ { open = 1 }
    open && /^pread64\(/ { print n + 1; exit }' "$ROOT/trace")
  cp old.txt f.txt
  touch -d '2001-01-01 00:00:00' f.txt
  strace -o /dev/null -e trace=newfstatat -e inject=newfstatat:error=EIO:when="$first" \
    "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  expect_rc 1
  expect_err_has "the file's size could not be read again"
  cmp -s f.txt old.txt || fail "the bytes changed"
  [ "$(stat -c %Y f.txt)" = "$OLD_TIME" ] || fail "the modification time moved"
else
  echo "skip [size-check-fails]: strace cannot inject faults here"
fi

# --- persistent EINTR (strace's fault injection) --------------------------------
# Every call kov retries when interrupted, interrupted at every call from
# the read on, or for the status of a path from the first that names the
# file (the loader's own calls left alone): kov ends with a clear error, and
# the file keeps its bytes, mode and times.
if strace -f -o /dev/null -e inject=flock:error=EINTR true 2>/dev/null; then
  start eintr-bounded
  text_of 200000 >old.txt
  # call | the first trace line to interrupt from | what stderr says | args
  while IFS='|' read -r call from says args; do
    CASE="eintr-bounded $call"
    # shellcheck disable=SC2086
    prepare old.txt $args
    chmod 640 f.txt
    touch -d '2001-01-01 00:00:00' f.txt
    # shellcheck disable=SC2086
    strace -o "$ROOT/trace" -e trace=$call,openat "$KOV" f.txt $args </dev/null >/dev/null 2>&1
    cp old.txt f.txt
    touch -d '2001-01-01 00:00:00' f.txt
    first=$(from=$from awk -v c="$call(" 'index($0, c) == 1 { n++ }
      $0 ~ ENVIRON["from"] { print index($0, c) == 1 ? n : n + 1; exit }' "$ROOT/trace")
    # shellcheck disable=SC2086
    timeout -k 5 60 strace -f -o /dev/null -e trace=$call -e inject=$call:error=EINTR:when=$first+ \
      "$KOV" f.txt $args </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
    [ "$RC" != 124 ] && [ "$RC" != 137 ] || { fail "kov did not end"; continue; }
    cmp -s f.txt old.txt || fail "the bytes changed (exit code $RC)"
    [ "$RC" = 1 ] || [ "$RC" = 255 ] || fail "exit code $RC, want a failure"
    grep -qF "$says" "$ROOT/err" || fail "stderr lacks '$says': $(head -c 400 "$ROOT/err")"
    [ "$(stat -c %a f.txt)" = 640 ] || fail "mode $(stat -c %a f.txt)"
    [ "$(stat -c %Y f.txt)" = "$OLD_TIME" ] || fail "the modification time moved"
  done <<'ROWS'
pread64|^openat\(.*f\.txt", O_RDONLY|Interrupted system call|-f:abc -t:XYZ
flock|^openat\(.*f\.txt", O_RDONLY|Interrupted system call|-f:abc -t:XYZ
newfstatat|^newfstatat\(.*f\.txt"|Interrupted system call|-f:abc -t:XYZ
pwrite64|^openat\(.*f\.txt", O_RDONLY|Interrupted system call|-f:abc -t:XYZ
ftruncate|^openat\(.*f\.txt", O_RDONLY|Interrupted system call|-f:abc -t:Q
fallocate|^openat\(.*f\.txt", O_RDONLY|Interrupted system call|-f:abc -t:ABCDEFGHIJ
ROWS
  # a set-user-ID file's room is counted, not reserved: a count interrupted
  # once is made again
  CASE="eintr-bounded fstatfs once"
  prepare old.txt -f:abc -t:ABCDEFGHIJ
  chmod 4755 f.txt
  timeout -k 5 60 strace -f -o /dev/null -e trace=fstatfs -e inject=fstatfs:error=EINTR:when=1 \
    "$KOV" f.txt -f:abc -t:ABCDEFGHIJ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  cmp -s f.txt new.txt || fail "not saved (exit code $RC): $(head -c 300 "$ROOT/err")"
  chmod 644 f.txt
  # a growing file is given its size by its writes: no truncation is made
  # that could be interrupted
  CASE="eintr-bounded ftruncate, growing"
  prepare old.txt -f:abc -t:ABCDEFGHIJ
  timeout -k 5 60 strace -f -o /dev/null -e trace=ftruncate -e inject=ftruncate:error=EINTR:when=1+ \
    "$KOV" f.txt -f:abc -t:ABCDEFGHIJ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  cmp -s f.txt new.txt || fail "not saved (exit code $RC): $(head -c 300 "$ROOT/err")"
else
  echo "skip [eintr-bounded]: strace cannot inject faults here"
fi

# --- another program's save while kov works ----------------------------------
# The file is renamed over once kov has read it and closed it, while its
# open for writing is held back: the other program's save stays, with an
# error line, on every road.
if strace -f -o /dev/null -e inject=close:signal=SIGCONT:when=1 true 2>/dev/null; then
  start second-writer
  text_of 20000 >old.txt
  while IFS='|' read -r name args; do
    CASE="second-writer $name"
    cp old.txt f.txt
    # shellcheck disable=SC2086
    held "$D/f.txt" $args || continue
    printf 'their save abc\n' >g.txt
    mv g.txt f.txt
    release
    [ "$(cat f.txt)" = 'their save abc' ] || fail "their save is gone: $(head -c 60 f.txt)"
    grep -qF "[ERROR] can't write to file: $D/f.txt" "$ROOT/err" || fail "no error line: $(head -c 300 "$ROOT/err")"
    [ "$RC" = 1 ] || fail "exit code $RC"
  done <<<"$(printf '%s\n' "$ROADS" | grep -vE '^(plain-grows|plain-shrinks)')"
else
  echo "skip [second-writer]: strace cannot send a signal at a call here"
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

# --- another program's save in place, its times put back ------------------------
# Once kov has read the file, and while its open for writing is held back,
# another program rewrites the file in place with other bytes of the same
# size and puts the old modification time back (touch -r, cp -p): the other
# save stays, with an error line, on every road.
# held_save dir args...: runs kov on dir/f.txt and makes that save (its
# bytes made ready before, so that only the save falls into the hold).
held_save() {
  local d=$1
  shift
  cp -p "$d/f.txt" "$ROOT/ref"
  tr 'l' 'L' <"$ROOT/ref" >"$ROOT/theirs"
  held "$d/f.txt" "$@" || { RC=; return; }
  cat "$ROOT/theirs" >"$d/f.txt"   # in place: the same inode, the same size
  touch -r "$ROOT/ref" "$d/f.txt"
  THEIR_CTIME=$(stat -c %Z "$d/f.txt")
  release
}
# their_save_stays dir: the outcome of held_save
their_save_stays() {
  cmp -s "$1/f.txt" "$ROOT/theirs" || fail "their save is gone (exit code $RC): $(head -c 300 "$ROOT/err")"
  grep -qF "[ERROR] can't write to file: $1/f.txt" "$ROOT/err" || fail "no error line: $(head -c 300 "$ROOT/err")"
  [ "$RC" = 1 ] || fail "exit code $RC"
}
if strace -f -o /dev/null -e inject=close:signal=SIGCONT:when=1 true 2>/dev/null; then
  start same-size-save
  text_of 20000 >old.txt
  while IFS='|' read -r name args; do
    CASE="same-size-save $name"
    cp old.txt f.txt
    # shellcheck disable=SC2086
    held_save "$D" $args
    their_save_stays "$D"
  done <<<"$ROADS"

  # On a file system whose times are whole seconds (ext4 with 128-byte
  # inodes, as FAT or some network file systems), a save within the second
  # of the read leaves even the change time as it was: only the bytes show it.
  start coarse-times
  if [ "$(id -u)" != 0 ] || ! command -v mkfs.ext4 >/dev/null; then
    echo "skip [coarse-times]: needs root and mkfs.ext4 to loop-mount an ext4 with 128-byte inodes"
  elif ! { truncate -s 16M img && mkfs.ext4 -q -F -I 128 img >/dev/null 2>&1 && mkdir mnt &&
           mount -o loop img mnt 2>/dev/null; }; then
    echo "skip [coarse-times]: cannot loop-mount an ext4 image here"
  else
    text_of 20000 >old.txt
    while IFS='|' read -r name args; do
      CASE="coarse-times $name"
      # the read and the other save must fall into one second: up to five tries
      inside=0
      for _ in 1 2 3 4 5; do
        now=$(date +%s%N)
        sleep "$(awk -v n="$now" 'BEGIN { printf "%.3f", (1e9 - n % 1e9) / 1e9 }')"
        cp old.txt mnt/f.txt
        before=$(stat -c %Z mnt/f.txt)
        # shellcheck disable=SC2086
        held_save "$D/mnt" $args
        if [ "$THEIR_CTIME" = "$before" ]; then inside=1; break; fi
      done
      if [ $inside = 1 ]; then
        their_save_stays "$D/mnt"
      else
        echo "skip [$CASE]: the other save never fell into the second of the read"
      fi
    done <<<"$ROADS"
    umount mnt
  fi
else
  echo "skip [same-size-save, coarse-times]: strace cannot send a signal at a call here"
fi

# --- signals during the pass ---------------------------------------------------
# Every signal that ends a process by default, delivered while the file's
# bytes change, waits for the pass to end: the file is new, then the signal
# ends kov.
if strace -f -o /dev/null -e trace=getpid -e inject=getpid:signal=USR1:when=1 true 2>/dev/null; then
  start signals
  text_of $((3 << 20)) >old.txt
  prepare old.txt -f:abc -t:XYZ
  for sig in INT TERM HUP QUIT USR1 USR2 ALRM VTALRM PROF IO PWR STKFLT; do
    CASE="signals $sig"
    cp old.txt f.txt
    # (the shell's word on a command killed by a signal goes nowhere)
    RC=$( {
      traced -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=$sig:when=2 \
        "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"
      echo $?
    } 2>/dev/null)
    cmp -s f.txt new.txt || fail "the file is not the new one (exit code $RC)"
    [ "$RC" = $((128 + $(kill -l $sig))) ] || fail "exit code $RC, not the signal's"
  done
else
  echo "skip [signals]: strace cannot send a signal at a call here"
fi

# --- room for the staged copy [part 2] -------------------------------------------
# A 20 MiB file on a file system with 12 MiB free: the staged roads go on in
# $TMPDIR, then /tmp, then in memory up to a quarter of the file's size plus
# 48 MiB; past that the file is refused with the places named. With room
# beside the file for the copy but not for the copy and the file's growth,
# the copy moves on the same way. /tmp is made full in a mount namespace of
# its own, so the test's files lie elsewhere.
start stage-room
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skip [stage-room]: needs root and a mount namespace to fill the temporary folders"
else
  SR=$(mktemp -d -p /var/tmp)
  mkdir "$SR/small" "$SR/tmpd"
  if ! mount -t tmpfs -o size=32m tmpfs "$SR/small" 2>/dev/null ||
     ! mount -t tmpfs -o size=12m tmpfs "$SR/tmpd" 2>/dev/null; then
    echo "skip [stage-room]: cannot mount a tmpfs here"
  else
    text_of $((20 << 20)) >old.txt
    long=$(printf 'L%.0s' $(seq 60))
    prepared=
    # name | TMPDIR | /tmp full | args | the file after it
    # in the namespace: cd, /tmp made full when asked (a kov built under
    # /tmp is bound back into it), TMPDIR, then kov
    run='cd "$1" || exit 2
      if [ "$3" = yes ]; then
        mkdir -p was-tmp && mount --bind /tmp was-tmp && mount -t tmpfs -o size=1m tmpfs /tmp || exit 2
        case $4 in /tmp/?*)
          d=${4#/tmp/}; d=${d%%/*}; mkdir "/tmp/$d" && mount --bind "was-tmp/$d" "/tmp/$d" || exit 2 ;;
        esac
      fi
      if [ -n "$2" ]; then export TMPDIR=$2; else unset TMPDIR; fi
      k=$4; shift 4; exec "$k" small/f.txt "$@"'
    while IFS='|' read -r name size tmpd tmpfull args outcome; do
      [ -n "$name" ] || continue
      CASE="stage-room $name"
      # shellcheck disable=SC2086
      if [ "$args" != "$prepared" ]; then prepare old.txt $args; prepared=$args; fi
      if [ "$size" = copy-fits ]; then
        # free: the copy and half the growth
        o=$(stat -c %s old.txt) n=$(stat -c %s new.txt)
        size=$(((o + n + (n - o) / 2) / 1024))k
      fi
      rm -f "$SR/small/f.txt"
      mount -o remount,size="$size" "$SR/small" || fail "cannot make the file system $size"
      cp old.txt "$SR/small/f.txt"
      touch -d '2001-01-01 00:00:00' "$SR/small/f.txt"
      if [ "$tmpd" = - ]; then t=; else t=$SR/$tmpd; fi
      # shellcheck disable=SC2086
      unshare -m bash -c "$run" run "$SR" "$t" "$tmpfull" "$KOV" $args </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
      if [ "$outcome" = new ]; then
        cmp -s "$SR/small/f.txt" new.txt || fail "not the new content (exit code $RC): $(head -c 400 "$ROOT/err")"
        [ "$RC" != 255 ] && [ ! -s "$ROOT/err" ] || fail "exit code $RC: $(head -c 400 "$ROOT/err")"
      else
        cmp -s "$SR/small/f.txt" old.txt || fail "the file changed"
        [ "$(stat -c %Y "$SR/small/f.txt")" = "$OLD_TIME" ] || fail "the file's time changed"
        if [ "$outcome" = old-growth ]; then
          short="no room for the file to grow by $(($(stat -c %s new.txt) - $(stat -c %s old.txt))) bytes beside a temporary copy of the new content ($(stat -c %s new.txt) bytes), and no other place for the copy"
        else
          short="no room for a temporary copy of the new content"
        fi
        grep -qF "$short" "$ROOT/err" || fail "no word of the room: $(head -c 600 "$ROOT/err")"
        for place in "= $SR/small: " "= $SR/tmpd: " "= /tmp: " "in memory"; do
          grep -qF "$place" "$ROOT/err" || fail "'$place' not named: $(head -c 600 "$ROOT/err")"
        done
        grep -q "device containing the file" "$ROOT/err" && fail "the target's device blamed: $(head -c 600 "$ROOT/err")"
      fi
    done <<TABLE
nocase beside full|32m|-|no|-fic:abc -t:XYZ|new
nocase TMPDIR full too|32m|tmpd|no|-fic:abc -t:XYZ|new
nocase all full, in memory|32m|tmpd|yes|-fic:abc -t:XYZ|new
reencode beside full|32m|-|no|-any -encin:CP1251 -encout:KOI8-R -force|new
reencode all full, in memory|32m|tmpd|yes|-any -encin:CP1251 -encout:KOI8-R -force|new
regex-recode all full, in memory|32m|tmpd|yes|-r:a(b)c -t:\1 -encin:CP1251 -encout:CP1251|new
growing past the memory bound|32m|tmpd|yes|-fic:a -t:$long|old
nocase grows, room beside for the copy only|copy-fits|-|no|-fic:abc -t:abcdefg|new
nocase grows, the same, all else full|copy-fits|tmpd|yes|-fic:abc -t:abcdefg|new
reencode grows, room beside for the copy only|copy-fits|-|no|-any -encin:CP1251 -encout:UTF-8 -force|new
regex-recode grows, the same, all else full|copy-fits|tmpd|yes|-r:a(b)c -t:\1\1\1\1 -encin:CP1251 -encout:CP1251|new
grows, the copy fits beside, nothing else|copy-fits|tmpd|yes|-fic:a -t:$long|old-growth
TABLE
  fi
  umount "$SR/small" "$SR/tmpd" 2>/dev/null
  rm -rf "$SR"
fi

# --- the stage's places failing -------------------------------------------------
# Writes to the staged copy fail (the first two places), or its read-back
# does: the copy goes on in the next place or in memory, or the file is left
# old with the place of the copy named.
if strace -f -o /dev/null -e trace=getpid -e inject=getpid:error=EIO:when=1..2 true 2>/dev/null; then
  start stage-faults
  text_of $((20 << 20)) >old.txt
  prepare old.txt -fic:abc -t:XYZ
  mkdir tmpd
  # name | TMPDIR | call | when | the file after it
  while IFS='|' read -r name tmpd call when outcome; do
    CASE="stage-faults $name"
    cp old.txt f.txt
    touch -d '2001-01-01 00:00:00' f.txt
    if [ "$tmpd" = - ]; then t=; else t=$D/$tmpd; fi
    if [ "$when" = read-back ]; then
      # the dynamic loader, and the commit's compare, read with pread64
      # too: the copy's first read is the first on its descriptor
      traced -f -o "$ROOT/trace" -e trace=pread64,openat "$KOV" f.txt -fic:abc -t:XYZ \
        </dev/null >/dev/null 2>&1
      when=$(awk '/O_TMPFILE/ { fd = $NF } /pread64\(/ { n++; if (fd != "" && index($0, "pread64(" fd ",")) { print n; exit } }' "$ROOT/trace")
      cp old.txt f.txt
      touch -d '2001-01-01 00:00:00' f.txt
    fi
    (
      unset TMPDIR
      [ -n "$t" ] && export TMPDIR=$t
      traced -f -o /dev/null -e trace=$call -e inject=$call:error=EIO:when=$when \
        "$KOV" f.txt -fic:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"
    ); RC=$?
    if [ "$outcome" = new ]; then
      cmp -s f.txt new.txt && [ "$RC" = 0 ] && [ ! -s "$ROOT/err" ] ||
        fail "not the new content (exit code $RC): $(head -c 400 "$ROOT/err")"
    else
      judge f.txt old.txt new.txt
      cmp -s f.txt old.txt || fail "the file changed"
      grep -F "= $D (an unlinked temporary file)" "$ROOT/err" | grep -q '^  staged in' ||
        fail "the copy's place not named: $(head -c 400 "$ROOT/err")"
    fi
  done <<'TABLE'
beside and /tmp fail, in memory|-|pwrite64|1..2|new
beside and TMPDIR fail, in /tmp|tmpd|pwrite64|1..2|new
the read-back fails|-|pread64|read-back|old
TABLE
else
  echo "skip [stage-faults]: strace cannot inject faults here"
fi

# --- out of memory among several files -----------------------------------------
# The line names the file being worked on: the ones before it are done, the
# ones after it are not touched.
start oom-names-the-file
if ldd "$KOV" | grep -q libasan; then
  echo "skip [$CASE]: the address sanitizer needs far more address space than the limit"
else
  printf 'abc\n' >a.txt
  truncate -s 300M big.txt
  printf 'abc\n' >c.txt
  (ulimit -v 200000; exec "$KOV" a.txt big.txt c.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
  [ "$RC" = 255 ] || fail "exit code $RC"
  grep -qF "[FATAL ERROR] out of memory while working on file: $D/big.txt" "$ROOT/err" ||
    fail "the file is not named: $(head -c 300 "$ROOT/err")"
  [ "$(cat a.txt)" = XYZ ] || fail "a.txt was not written"
  [ "$(cat c.txt)" = abc ] || fail "c.txt was touched"
fi

# --- times that cannot be put back --------------------------------------------------
# A user who may write the file but does not own it cannot set its times:
# after a failed write the bytes go back, and the error says the times did not.
# (Its first pwrite64 is the wait, a write of no bytes; the third fails.)
start times-not-put-back
if [ "$(id -u)" != 0 ] || ! id nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
  echo "skip [$CASE]: needs root and the user nobody"
elif ! strace -f -o /dev/null -e inject=pwritev:error=EIO:when=1 true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
else
  chmod 755 "$ROOT" "$D"
  text_of $((3 << 20)) >old.txt
  cp old.txt f.txt
  chmod 666 f.txt
  touch -d '2001-01-01 00:00:00' f.txt
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=EIO:when=3 \
    "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  cmp -s f.txt old.txt || fail "the file is not the old one"
  grep -qF "[ERROR] can't write to file: $D/f.txt" "$ROOT/err" || fail "no error line: $(head -c 300 "$ROOT/err")"
  grep -qF "@ the original times could not be put back: Operation not permitted" "$ROOT/err" ||
    fail "no word of the times: $(head -c 400 "$ROOT/err")"
  grep -q "could not be written back" "$ROOT/err" && fail "the bytes reported lost: $(head -c 400 "$ROOT/err")"
fi

# --- a file written with no byte changed -----------------------------------------
# A file that kov writes (something replaced, or "-any") gets a new time even
# when its new content equals the old one; one where nothing matched keeps it.
start unchanged-content
printf 'abc line \303\251 x\n' >utf8.txt
printf 'abc line \351 x\n' >cp1251.txt
printf '\377\376A\000B\000' >utf16.txt
while IFS='|' read -r name src args moves; do
  CASE="unchanged-content $name"
  cp "$src" f.txt
  touch -d '2001-01-01 00:00:00' f.txt
  # shellcheck disable=SC2086
  "$KOV" f.txt $args </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  cmp -s f.txt "$src" || fail "the content changed"
  [ -s "$ROOT/err" ] && fail "an error line: $(head -c 300 "$ROOT/err")"
  if [ "$moves" = yes ]; then
    [ "$(stat -c %Y f.txt)" != "$OLD_TIME" ] || fail "the time stayed"
  else
    [ "$(stat -c %Y f.txt)" = "$OLD_TIME" ] || fail "the time moved"
  fi
done <<'TABLE'
any, same encoding|utf8.txt|-any|yes
any, CP1251 both ways|cp1251.txt|-any -encin:CP1251 -encout:CP1251|yes
replaced by the same text|utf8.txt|-f:abc -t:abc|yes
ignore case, the same text|utf8.txt|-fic:abc -t:abc|yes
regex, the same text|utf8.txt|-r:a(b)c -t:a\1c|yes
UTF-16LE with its mark|utf16.txt|-any -encin:utf-16le -unisign|yes
nothing matched|utf8.txt|-f:zzz -t:y|no
TABLE

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
