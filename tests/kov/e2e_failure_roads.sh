#!/bin/bash
# End-to-end tests of kov's roads after a failure: a check that fails is
# taken for the careful answer, and a failure kov could not undo is reported
# before a signal held meanwhile ends it.
# usage: e2e_failure_roads.sh path/to/kov
. "$(dirname "$0")/tools.bash"
need strace strace
need mkfs.ext4 e2fsprogs
need mount mount
need setpriv util-linux
need perl perl-base

# strace with kov under it: the leak checker cannot run under a tracer.
traced() { ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace "$@"; }

# The fatal line gives its cause in the words an open of a path gives it
# (the files module's open table), not as an unexpected failure.
expect_plain_cause() {
  sed -n 's/^  error desc \+= //p' "$ROOT/err" | grep -qxF -- "$1" ||
    fail "cause not '$1': $(head -c 400 "$ROOT/err")"
  ! grep -q 'unexpect' "$ROOT/err" || fail "read as unexpected: $(head -c 400 "$ROOT/err")"
}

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
# kov with its arguments, the first call $1 (openat, newfstatat) that names
# $2 (in any form the name takes, by path or by descriptor) failing once
# with the error $3; RC is kov's code.
with_first_failing() {
  local call=$1 name=$2 err=$3
  shift 3
  RC=$( {
    traced -f -o "$ROOT/trace" -P "$name" -P "./$name/" -P "$D/$name" -e trace="$call" \
      -e inject="$call":error="$err":when=1 "$KOV" "$@" </dev/null >"$ROOT/out" 2>"$ROOT/err"
    echo $?
  } 2>/dev/null)
  grep -q " $err (.*) (INJECTED)" "$ROOT/trace" ||
    fail "no $call of $name failed with $err: $(head -c 300 "$ROOT/trace")"
}

# The first pattern's folder fails to open for another cause than rights or
# absence: a listing that cannot be read, so the run ends before any file
# of the other pattern is touched.
start pattern-folder-open-fails
if ! strace -f -o /dev/null -e inject=openat:error=EIO:when=1 true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
else
  mkdir d1 d2; printf 'x' >d1/a.txt; printf 'x' >d2/b.txt
  with_first_failing openat d1 EIO 'd1/*.txt' 'd2/*.txt' -s -f:x -t:y
  expect_rc 255
  expect_err_has "[FATAL ERROR] "
  expect_err_has "$D/d1"
  expect_plain_cause "stream io error"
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
  with_first_failing openat p EINTR 'p/d1/*.txt' 'd2/*.txt' -s -f:x -t:y
  expect_rc 0
  expect_file p/d1/a.txt 'y'
  expect_file d2/b.txt 'y'
fi

# --- a named file's folder that cannot be read ---------------------------------
# A file named in a folder is reached through that folder as a pattern's
# files are: a folder the caller may not read is named with its cause, and
# the file is not found; -errstop stops there with nothing written.
# arguments | exit code | a.txt afterwards | error lines
while IFS='|' read -r args rc want lines; do
  start "named-file-folder-unreadable $args"
  printf 'abc' >a.txt; mkdir d; printf 'abc' >d/b.txt
  chmod 755 "$D"; chmod 666 a.txt; chmod 0 d
  if ! eval "user_k $args -f:abc -t:xyz"; then
    echo "skip [$CASE]: $USER_SKIP"; continue
  fi
  expect_rc "$rc"
  grep -A1 -xF "[ERROR] can't read the folder: $D/d" "$ROOT/err" | grep -qxF '@ Permission denied' ||
    fail "d not named with its cause: $(head -c 400 "$ROOT/err")"
  [ "$(grep -c '^\[ERROR\] ' "$ROOT/err")" = "$lines" ] || fail "not $lines error lines: $(cat "$ROOT/err")"
  case $args in *"d/b.txt"*"-errstop"*) ;; *"d/b.txt"*) expect_err_has "[ERROR] can't find the file: d/b.txt" ;; esac
  expect_file a.txt "$want"
  chmod 755 d
  expect_file d/b.txt abc
done <<'TABLE'
a.txt d/b.txt|0|xyz|2
a.txt d/b.txt -errstop|255|abc|1
a.txt 'd/*.txt'|0|xyz|1
TABLE

# --- a named file's folder that fails to open for another cause ----------------
# No descriptor left for the folder a file is named in (under a limit of 5
# or 6 the folders on its way take the last ones), or an I/O error on it,
# ends the run as for a pattern's folder: [FATAL ERROR] naming the folder,
# before any file of another pattern is touched. So does a status of the
# named file that cannot be read for another cause than its absence.

# Closes the descriptors past 2 that this shell got (from whatever ran the
# tests): under a limit on descriptors only kov's own count.
close_inherited() {
  local f n
  for f in "/proc/$BASHPID/fd/"*; do
    n=${f##*/}
    [ "$n" -gt 2 ] 2>/dev/null && eval "exec $n>&-"
  done 2>/dev/null
  return 0
}

# A file that must stay as it was: its bytes, mode and modification time.
keep() { chmod 640 "$1"; touch -d '2001-01-01 00:00:00' "$1"; stat -c '%a %y %s' "$1" >"$ROOT/kept"; cp "$1" "$ROOT/kept-bytes"; }
expect_kept() {
  cmp -s "$ROOT/kept-bytes" "$1" || fail "$1 was rewritten: $(shown "$1")"
  [ "$(stat -c '%a %y %s' "$1")" = "$(cat "$ROOT/kept")" ] ||
    fail "$1: mode or time moved: $(stat -c '%a %y %s' "$1"), was $(cat "$ROOT/kept")"
}

for limit in 5 6; do
  for pattern in d/b.txt 'd/*.txt'; do
    start "named-file-folder-descriptors-short ulimit -n $limit $pattern"
    printf 'abc' >a.txt; keep a.txt; mkdir d; printf 'abc' >d/b.txt
    (close_inherited && ulimit -n "$limit" && k a.txt "$pattern" -f:abc -t:xyz; exit "$RC"); RC=$?
    expect_rc 255
    expect_err_has "[FATAL ERROR] "
    expect_err_has "$D/d"
    expect_plain_cause "the maximum file descriptors are currently open in the calling process"
    expect_kept a.txt
    expect_file d/b.txt abc
  done
done

# call | name that fails | what the fatal line names
while IFS='|' read -r call name named; do
  start "named-file-failing-$call $name"
  if ! strace -f -o /dev/null -e inject="$call":error=EIO:when=1 true 2>/dev/null; then
    echo "skip [$CASE]: strace cannot inject faults here"; continue
  fi
  printf 'abc' >a.txt; keep a.txt; mkdir d; printf 'abc' >d/b.txt
  with_first_failing "$call" "$name" EIO a.txt d/b.txt -f:abc -t:xyz
  expect_rc 255
  expect_err_has "[FATAL ERROR] "
  expect_err_has "$D/$named"
  expect_plain_cause "stream io error"
  expect_kept a.txt
  expect_file d/b.txt abc
done <<'TABLE'
openat|d|d
newfstatat|b.txt|d/b.txt
TABLE

# A status query or listing on a file's road interrupted once (EINTR) is
# made again, as an open is: the run goes on and rewrites both files; the
# file is never told missing.
# call | name interrupted | second pattern
while IFS='|' read -r call name pattern; do
  start "interrupted-once $call $name $pattern"
  if ! strace -f -o /dev/null -e inject="$call":error=EINTR:when=1 true 2>/dev/null; then
    echo "skip [$CASE]: strace cannot inject faults here"; continue
  fi
  printf 'abc' >a.txt; mkdir d; printf 'abc' >d/b.txt
  with_first_failing "$call" "$name" EINTR a.txt "$pattern" -f:abc -t:xyz
  expect_rc 0
  expect_file a.txt xyz
  expect_file d/b.txt xyz
done <<'TABLE'
newfstatat|b.txt|d/b.txt
newfstatat|.|d/b.txt
newfstatat|b.txt|d/*.txt
getdents64|d|d/*.txt
TABLE

# --- a sub-folder whose status cannot be read ---------------------------------
# Under -s a sub-folder d/e whose status cannot be read once the walk has
# opened it (EIO, no memory, interrupted at every try) is a listing that
# cannot be read, as its open and its listing failing are: [FATAL ERROR]
# naming it, and no file of the run touched; memory running out is said so.
# error | the status queries naming d/e that fail | the call the first lands on |
# the fatal line | its cause
while IFS='|' read -r err nth call line cause; do
  start "subfolder-status-fails $err $nth"
  if ! strace -f -o /dev/null -e inject=newfstatat:error="$err":when=1 true 2>/dev/null; then
    echo "skip [$CASE]: strace cannot inject faults here"; continue
  fi
  mkdir -p d/e; printf 'foo\n' >a.txt; printf 'foo\n' >d/b.txt; printf 'foo\n' >d/e/c.txt
  keep a.txt
  RC=$( {
    traced -f -o "$ROOT/trace" -P "$D/d/e" -e trace=newfstatat \
      -e inject=newfstatat:error="$err":when="$nth" "$KOV" '*.txt' -s -f:foo -t:BAR -trc \
      </dev/null >"$ROOT/out" 2>"$ROOT/err"
    echo $?
  } 2>/dev/null)
  grep -m1 -F INJECTED "$ROOT/trace" | grep -q "^[0-9]\+ \+$call.* $err (.*) (INJECTED)" ||
    fail "not $call that failed first: $(grep -m1 -F INJECTED "$ROOT/trace" | head -c 300)"
  expect_rc 255
  case $line in
    "Vorn runtime lib error: "*)
      grep -A1 -xF "[FATAL ERROR] $line" "$ROOT/err" |
        grep -qxF "  folder     = $D/d/e" || fail "not the fatal line naming d/e: $(head -c 400 "$ROOT/err")" ;;
    *) grep -qxF "[FATAL ERROR] $line" "$ROOT/err" || fail "not '$line': $(head -c 400 "$ROOT/err")" ;;
  esac
  [ -z "$cause" ] || expect_plain_cause "$cause"
  ! grep -qF "can't read the folder" "$ROOT/err" || fail "named and passed over: $(head -c 400 "$ROOT/err")"
  expect_kept a.txt
  expect_file d/b.txt 'foo\n'
  expect_file d/e/c.txt 'foo\n'
done <<'TABLE'
EIO|1|newfstatat([0-9]*, "", |Vorn runtime lib error: CTreeWalk::Walk - failed open the folder|stream io error
EIO|2|newfstatat([0-9]*, "\.", |Vorn runtime lib error: Gatherer::OnEnter - failed read the status of the folder|stream io error
EIO|3|newfstatat([0-9]*, "", |Vorn runtime lib error: CTreeWalk::Walk - failed read the folder's listing|stream io error
ENOMEM|2|newfstatat([0-9]*, "\.", |out of memory|
EINTR|2+|newfstatat([0-9]*, "\.", |Vorn runtime lib error: Gatherer::OnEnter - failed read the status of the folder|
TABLE

# --- a link's text read interrupted (EINTR) -------------------------------------
# The read of a link's text in the walk interrupted once is made again, as
# every other call of the walk is: the link (to a folder, under -s) is
# followed and the file beyond it rewritten.
start link-text-interrupted
if ! strace -f -o /dev/null -e inject=readlinkat:error=EINTR:when=1 true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
else
  mkdir o w; printf 'foo' >o/c.txt; printf 'foo' >w/a.txt; ln -s ../o w/l
  RC=$( {
    traced -f -o "$ROOT/trace" -e trace=readlinkat -e inject=readlinkat:error=EINTR:when=1 \
      "$KOV" 'w/*.txt' -s -f:foo -t:BAR </dev/null >"$ROOT/out" 2>"$ROOT/err"
    echo $?
  } 2>/dev/null)
  grep -q ' EINTR (.*) (INJECTED)' "$ROOT/trace" ||
    fail "no readlinkat interrupted: $(head -c 300 "$ROOT/trace")"
  expect_rc 0
  expect_file w/a.txt BAR
  expect_file o/c.txt BAR
fi

# --- another user's link whose end cannot be read -----------------------------
# Another user's link is not followed but judged by what it leads to; when
# that status cannot be read for another cause than nothing being there
# (EIO, no memory), the run ends as for a listing that cannot be read, with
# nothing touched, where the link was dropped unnamed and the run went on.
# error | link (to a folder, to a file) | the fatal line
while IFS='|' read -r err link line; do
  start "her-link-status-fails $err $link"
  if [ "$(id -u)" != 0 ]; then
    echo "skip [$CASE]: needs root to give a link to another user"; continue
  fi
  if ! strace -f -o /dev/null -e inject=newfstatat:error="$err":when=1 true 2>/dev/null; then
    echo "skip [$CASE]: strace cannot inject faults here"; continue
  fi
  mkdir t od; printf 'foo' >t/a.txt; printf 'foo' >od/y.txt
  ln -s ../od t/herdir; ln -s ../od/y.txt t/herf.txt
  chown -h 65534:65534 t/herdir t/herf.txt
  keep t/a.txt
  # the place of the status query of the link's end among the run's queries
  (cd t && strace -f -qq -o "$ROOT/trace" -e trace=newfstatat "$KOV" '*.txt' -s -f:zzz -t:BAR \
    </dev/null >/dev/null 2>&1)
  nth=$(grep -n "newfstatat([0-9]*, \"$link\", .*, 0) " "$ROOT/trace" | head -1 | cut -d: -f1)
  if [ -z "$nth" ]; then
    fail "no status query of $link's end: $(head -c 300 "$ROOT/trace")"; continue
  fi
  RC=$( {
    cd t && traced -f -qq -o "$ROOT/trace" -e trace=newfstatat \
      -e inject=newfstatat:error="$err":when="$nth" "$KOV" '*.txt' -s -f:foo -t:BAR \
      </dev/null >"$ROOT/out" 2>"$ROOT/err"
    echo $?
  } 2>/dev/null)
  grep -F INJECTED "$ROOT/trace" | grep -q "\"$link\"" ||
    fail "not $link's end that failed: $(grep -F INJECTED "$ROOT/trace" | head -c 300)"
  expect_rc 255
  grep -qxF "[FATAL ERROR] $line" "$ROOT/err" || fail "not '$line': $(head -c 400 "$ROOT/err")"
  [ "$err" != EIO ] || expect_plain_cause "stream io error"
  expect_kept t/a.txt
  expect_file od/y.txt foo
done <<'TABLE'
EIO|herdir|Vorn runtime lib error: Gatherer::OnEntry - failed read the status of a link's end
EIO|herf.txt|Vorn runtime lib error: Gatherer::OnEntry - failed read the status of a link's end
ENOMEM|herdir|out of memory
TABLE

# --- the file's lock failing for another cause than a conflict ---------------
# The lock is a step of the open: a cause flock's own texts do not name (EIO)
# is told as the open tells it, and the file is left alone.
start share-lock-fails
if ! strace -f -o /dev/null -e inject=flock:error=EIO:when=1 true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
else
  printf 'foo' >a.txt; keep a.txt
  RC=$( {
    traced -f -o "$ROOT/trace" -e trace=flock -e inject=flock:error=EIO:when=1 \
      "$KOV" a.txt -f:foo -t:BAR </dev/null >"$ROOT/out" 2>"$ROOT/err"
    echo $?
  } 2>/dev/null)
  grep -q ' EIO (.*) (INJECTED)' "$ROOT/trace" || fail "no flock failed: $(head -c 300 "$ROOT/trace")"
  expect_rc 1
  expect_err_has "@ SetShareMode - failed set file sharing mode"
  expect_plain_cause "stream io error"
  expect_kept a.txt
fi

# --- a folder opened again whose status cannot be read -------------------------
# The folder held again for its files is opened, but its status cannot be
# read (EIO): its file's error line says so, not that the folder was
# replaced or moved.
start folder-status-again-fails
if ! strace -f -o /dev/null -e inject=newfstatat:error=EIO:when=1 true 2>/dev/null; then
  echo "skip [$CASE]: strace cannot inject faults here"
else
  mkdir d; printf 'abc' >d/b.txt
  traced -o "$ROOT/trace" -e trace=newfstatat,openat "$KOV" d/b.txt -f:abc -t:xyz </dev/null \
    >/dev/null 2>&1
  # the first status after the folder is opened again by its path
  nth=$(awk '/^newfstatat\(/ { n++; if (again) { print n; exit } }
    /^openat\(AT_FDCWD, "\.\/d\/", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\) = [0-9]/ { again = 1 }' "$ROOT/trace")
  printf 'abc' >d/b.txt
  if [ -z "$nth" ]; then
    fail "the folder is not opened again by ./d/: $(grep -c . "$ROOT/trace") calls traced"
  else
    traced -o "$ROOT/trace" -e trace=newfstatat -e inject=newfstatat:error=EIO:when="$nth" \
      "$KOV" d/b.txt -f:abc -t:xyz </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
    expect_rc 1
    grep -A1 -xF "[ERROR] failed reading file: $D/d/b.txt" "$ROOT/err" |
      grep -qxF '@ its folder could not be opened again: Input/output error' ||
      fail "not the failure that happened: $(head -c 400 "$ROOT/err")"
    expect_file d/b.txt abc
  fi
fi

# --- an open of a file refused ----------------------------------------------------
# A file the caller may not read or write is refused with the plain cause,
# as an open of its path gives it; a socket in a listing, which takes no
# open, as the special file it is, as a FIFO is.
# what | file | arguments | error line | error desc
while IFS='|' read -r what file args line desc; do
  start "open-refused $what"
  printf 'abc' >f.txt; chmod 755 "$D"
  case $what in
    unreadable) chmod 0 f.txt ;;
    unwritable) chmod 444 f.txt ;;
    socket) perl -MSocket -e 'socket(S, PF_UNIX, SOCK_STREAM, 0) && bind(S, pack_sockaddr_un("s.txt")) or die "$!\n"' ;;
  esac
  if ! eval "user_k $args -f:abc -t:xyz"; then
    echo "skip [$CASE]: $USER_SKIP"; continue
  fi
  expect_rc 1
  expect_err_has "$line$D/$file"
  expect_err_has "  error desc = $desc"
  ! grep -q 'unexpect' "$ROOT/err" || fail "read as unexpected: $(head -c 400 "$ROOT/err")"
  chmod 644 f.txt
  expect_file f.txt abc
done <<'TABLE'
unreadable|f.txt|f.txt|[ERROR] failed reading file: |permission denied or confilct flags compination
unwritable|f.txt|f.txt|[ERROR] can't write to file: |permission denied or confilct flags compination
socket|s.txt|'s*.txt'|[ERROR] failed reading file: |not a regular file: only regular files are read whole
TABLE

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
