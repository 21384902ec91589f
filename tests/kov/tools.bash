# Sourced by the end-to-end scripts here, first thing, with the script's
# arguments (path/to/kov): a fresh folder for the cases, the counters, and
# the checks every script uses.
KOV=$(readlink -f "$1")
export LC_ALL=C.UTF-8
# a normal user's PATH leaves out the system folders that hold mkfs.ext4
# and setcap
export PATH="$PATH:/usr/sbin:/sbin"
unset LANG LC_CTYPE
ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT
FAILS=0
CASES=0

# need tool package: a tool the cases call. scripts/deps.sh installs it, so
# one that is missing fails the run instead of skipping cases in silence; a
# privilege the machine lacks is a skip, with its reason printed.
need() {
  command -v "$1" >/dev/null && return 0
  echo "FAIL [tools]: $1 is missing: install $2 (scripts/deps.sh does)"
  FAILS=$((FAILS + 1))
  return 1
}

fresh() { D=$(mktemp -d -p "$ROOT"); cd "$D" || exit 2; }
# kov args... : runs in $D, stdin from /dev/null unless IN is set
k() { "$KOV" "$@" <"${IN:-/dev/null}" >"$ROOT/out" 2>"$ROOT/err"; RC=$?; }
fail() { echo "FAIL [$CASE]: $*"; FAILS=$((FAILS + 1)); }
start() { CASE=$1; CASES=$((CASES + 1)); fresh; }
# what a file or stdout held, as characters and bytes
shown() { od -An -c -tx1 "$1" | head -6 | tr -s ' '; }
# expect_file name printf-format [args]  -- exact bytes
expect_file() { local f=$1; shift; printf "$@" >"$ROOT/want"; cmp -s "$ROOT/want" "$f" || fail "$f: got $(shown "$f")"; }
expect_out() { printf "$@" >"$ROOT/want"; cmp -s "$ROOT/want" "$ROOT/out" || fail "stdout: got $(shown "$ROOT/out")"; }
expect_err() { printf "$@" >"$ROOT/want"; cmp -s "$ROOT/want" "$ROOT/err" || fail "stderr: got $(head -c 400 "$ROOT/err")"; }
expect_err_has() { grep -qF -- "$1" "$ROOT/err" || fail "stderr lacks '$1': $(head -c 400 "$ROOT/err")"; }
expect_rc() { [ "$RC" = "$1" ] || fail "exit code $RC, want $1 (stderr: $(head -c 300 "$ROOT/err"))"; }

# Runs as "nobody" need a kov that user can reach: the clone may lie under a
# folder only its owner can enter (a home folder of mode 0700), so a copy of
# kov and of the libraries built with it goes into the scratch folder.
# Sets NOBODY_SKIP and fails when no such run is possible here.
nobody_kov() {
  [ -n "${NOBODY_KOV:-}" ] && return 0
  [ -z "${NOBODY_SKIP:-}" ] || return 1
  if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
    NOBODY_SKIP="needs root and setpriv to run as another user"; return 1
  fi
  local bin=$ROOT/nobody-bin lib
  mkdir -p "$bin" && cp "$KOV" "$bin/kov" || { NOBODY_SKIP="cannot copy kov"; return 1; }
  for lib in $(ldd "$KOV" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p'); do
    case $lib in /lib/*|/lib64/*|/usr/*) ;; *) cp -L "$lib" "$bin/" ;; esac
  done
  chmod 755 "$ROOT" "$bin"; chmod 755 "$bin"/*
  if ! as_nobody "$bin/kov" -listenc </dev/null >/dev/null 2>&1; then
    NOBODY_SKIP="nobody cannot run a copy of kov in $ROOT"; return 1
  fi
  NOBODY_KOV=$bin/kov
}
as_nobody() {
  LD_LIBRARY_PATH=$ROOT/nobody-bin setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}

# kov args... without root's rights (stdin as k takes it): a normal user's
# own run, or root's as nobody. Sets USER_SKIP and fails where root cannot
# run kov as nobody.
user_k() {
  if [ "$(id -u)" != 0 ]; then k "$@"; return 0; fi
  if ! nobody_kov; then USER_SKIP=$NOBODY_SKIP; return 1; fi
  as_nobody "$NOBODY_KOV" "$@" <"${IN:-/dev/null}" >"$ROOT/out" 2>"$ROOT/err"; RC=$?
}

# A long script runs in parts side by side, one ctest test each: a section
# (from its "# --- title ---" line to the next) whose title line ends in
# "[part N]" is part N's, the others part 1's. Given "part N" after kov's
# path, the script runs its head (all before its first section) and part
# N's sections, then its summary; given nothing, all of it. The sections
# must not lean on each other.
if [ "${2:-}" = part ]; then
  PART_SRC=$(awk -v want="${3:-}" '
    !body { body = /^\. .*\/tools\.bash"$/; next }
    /^echo "\$CASES cases, \$FAILS failures"$/ { exit }
    /^# --- / { p = match($0, /\[part [0-9]+\]/) ? substr($0, RSTART + 6, RLENGTH - 7) : 1 }
    p == "" || p == want' "$0")
  eval "$PART_SRC"
  echo "$CASES cases, $FAILS failures"
  [ "$CASES" != 0 ] || { echo "FAIL [parts]: no case in part ${3:-}"; exit 1; }
  exit $((FAILS != 0))
fi
