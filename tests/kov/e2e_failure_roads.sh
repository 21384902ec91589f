#!/bin/bash
# End-to-end tests of kov's roads after a failure: a check that fails is
# taken for the careful answer, and a failure kov could not undo is reported
# before a signal held meanwhile ends it.
# usage: e2e_failure_roads.sh path/to/kov
. "$(dirname "$0")/tools.bash"
need strace strace
need mkfs.ext4 e2fsprogs
need mount mount

# strace with kov under it: the leak checker cannot run under a tracer.
traced() { ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace "$@"; }

# --- the capability check failing (strace's fault injection) ------------------
# On a full ext4 a file with capabilities, its check for them failing (EIO):
# the check counts as finding them, so the growth refused for want of room
# leaves the capabilities, the bytes and the modification time.
start capability-check-fails
if ! strace -f -o /dev/null -e inject=fgetxattr:error=EIO true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
elif [ "$(id -u)" != 0 ]; then
  echo "skip [$CASE]: needs root to loop-mount an ext4 and give a file capabilities"
elif ! command -v setcap >/dev/null || ! command -v getcap >/dev/null; then
  echo "skip [$CASE]: setcap and getcap (libcap2-bin) are not installed"
elif ! { truncate -s 8M img && mkfs.ext4 -q -F -m 0 img >/dev/null 2>&1 && mkdir mnt &&
         mount -o loop img mnt 2>/dev/null; }; then
  echo "skip [$CASE]: cannot loop-mount an ext4 image here"
else
  yes 'one abc two' | head -n 300 >mnt/f.txt
  cp mnt/f.txt old.txt
  if ! setcap cap_net_bind_service+ep mnt/f.txt 2>/dev/null; then
    echo "skip [$CASE]: no capabilities can be set here"
  else
    caps=$(getcap mnt/f.txt)
    touch -d '2001-01-01 00:00:00' mnt/f.txt
    old_time=$(stat -c %Y mnt/f.txt)
    # full: the blocks a large write leaves are taken too
    dd if=/dev/zero of=mnt/filler bs=1M >/dev/null 2>&1; sync
    dd if=/dev/zero of=mnt/filler2 bs=1k >/dev/null 2>&1; sync
    traced -f -o "$ROOT/trace" -e trace=fgetxattr -e inject=fgetxattr:error=EIO \
      "$KOV" mnt/f.txt -f:abc -t:abcdefghijklmnopqrstuvwxyz </dev/null >"$ROOT/out" 2>"$ROOT/err"
    RC=$?
    grep -q 'fgetxattr(.*security.capability.*EIO (Input/output error) (INJECTED)' "$ROOT/trace" ||
      fail "no capability check failed: $(head -c 300 "$ROOT/trace")"
    expect_rc 1
    expect_err_has "[ERROR] can't write to file: $D/mnt/f.txt"
    cmp -s mnt/f.txt old.txt || fail "the bytes changed"
    [ "$(getcap mnt/f.txt)" = "$caps" ] || fail "the capabilities are gone: '$(getcap mnt/f.txt)'"
    [ "$(stat -c %Y mnt/f.txt)" = "$old_time" ] || fail "the modification time moved"
  fi
  umount mnt
fi

# --- a failed put-back and a signal held from the wait on ----------------------
# Two pages change; the second write fails (EIO), and so does the put-back
# of the first; a SIGTERM comes at the wait for writes in flight, while
# every signal is held. kov says what it could not write back, then the
# signal ends it. The same run without the signal says the same.
start put-back-fails-signal-held
if ! strace -f -o /dev/null -e inject=fallocate:signal=SIGTERM -e inject=pwrite64:error=EIO:when=2+ \
     true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults and signals here"
else
  # "abc" on the first page and on the third, the second unchanged
  { printf 'abc\n'; head -c 8200 /dev/zero | tr '\0' x; printf '\nabc\n'; } >old.txt
  for signal in none TERM; do
    CASE="put-back-fails-signal-held $signal"
    cp old.txt f.txt
    inject=()
    [ $signal = none ] || inject=(-e trace=fallocate,pwrite64 -e inject=fallocate:signal=SIG$signal:when=1)
    RC=$( {
      traced -f -o "$ROOT/trace" "${inject[@]}" -e inject=pwrite64:error=EIO:when=2+ \
        "$KOV" f.txt -f:abc -t:XYZ </dev/null >"$ROOT/out" 2>"$ROOT/err"
      echo $?
    } 2>/dev/null)
    if [ $signal = none ]; then
      expect_rc 1
    else
      grep -q "+++ killed by SIG$signal +++" "$ROOT/trace" || fail "not ended by SIG$signal (exit code $RC)"
      [ "$RC" = $((128 + $(kill -l $signal))) ] || fail "exit code $RC, not the signal's"
    fi
    expect_err_has "[ERROR] can't write to file: $D/f.txt"
    expect_err_has "@ the original content could not be written back: Input/output error"
  done
fi

# --- a pattern's folder that cannot be opened (EIO) ---------------------------
# kov with its arguments, the first open that names the folder $1 (in any
# form the name takes) failing once with the error $2; RC is kov's code.
with_first_open_failing() {
  local folder=$1 err=$2
  shift 2
  RC=$( {
    traced -f -o "$ROOT/trace" -P "$folder" -P "./$folder/" -P "$D/$folder" -e trace=openat \
      -e inject=openat:error="$err":when=1 "$KOV" "$@" </dev/null >"$ROOT/out" 2>"$ROOT/err"
    echo $?
  } 2>/dev/null)
  grep -q " $err (.*) (INJECTED)" "$ROOT/trace" ||
    fail "no open of $folder failed with $err: $(head -c 300 "$ROOT/trace")"
}

# The first pattern's folder fails to open for another cause than rights or
# absence: a listing that cannot be read, so the run ends before any file
# of the other pattern is touched.
start pattern-folder-open-fails
if ! strace -f -o /dev/null -e inject=openat:error=EIO:when=1 true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
else
  mkdir d1 d2; printf 'x' >d1/a.txt; printf 'x' >d2/b.txt
  with_first_open_failing d1 EIO 'd1/*.txt' 'd2/*.txt' -s -f:x -t:y
  expect_rc 255
  expect_err_has "[FATAL ERROR] "
  expect_err_has "$D/d1"
  expect_file d1/a.txt 'x'
  expect_file d2/b.txt 'x'
fi

# --- a pattern's folder interrupted on its way (EINTR) -------------------------
# The first open of the folder above a pattern's folder is interrupted once:
# it is made again, as every other open of the listing is, and the run goes
# on to rewrite the files of both patterns.
start pattern-folder-open-interrupted
if ! strace -f -o /dev/null -e inject=openat:error=EINTR:when=1 true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
else
  mkdir -p p/d1 d2; printf 'x' >p/d1/a.txt; printf 'x' >d2/b.txt
  with_first_open_failing p EINTR 'p/d1/*.txt' 'd2/*.txt' -s -f:x -t:y
  expect_rc 0
  expect_file p/d1/a.txt 'y'
  expect_file d2/b.txt 'y'
fi

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
