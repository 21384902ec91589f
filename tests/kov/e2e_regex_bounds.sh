#!/bin/bash
# End-to-end: a regular expression that would overflow the engine's stack or
# hold its compile for seconds is refused as too complex, in milliseconds,
# leaving the file as it was; one whose back-reference may stand for a group
# that matched nothing finishes. Each run is bounded in time.
# usage: e2e_regex_bounds.sh path/to/kov
. "$(dirname "$0")/tools.bash"
need timeout coreutils
need perl perl-base

# kov args... in $D, killed after a minute (a hang or a crash shows in RC)
k() { timeout -s KILL 60 "$KOV" "$@" </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?; }
expect_too_complex() {
  expect_rc 255
  grep -q '^\[FATAL ERROR\] invalid regular expression: ' "$ROOT/err" &&
    tail -n 1 "$ROOT/err" | grep -qx '@ regular expression is too complex' ||
    fail "not refused as too complex: $(tail -c 200 "$ROOT/err")"
}
# rep text count: the text repeated
rep() { perl -e 'print $ARGV[0] x $ARGV[1]' -- "$1" "$2"; }

# --- refused as too complex, the file untouched --------------------------------
# a flat run of back-references crashed kov (the engine recursed once each);
# alternating preferences took 23 s to compile, capturing groups in a row
# past 40 s, a run of optional items 16 s, a run of word starts 18 s, of
# named classes 2 s; groups past the engine's space were reported as
# memory running out
NAMES=(backrefs lazy-greedy groups optional-run literal-run word-starts classes engine-space)
PATS=("***:(a)$(rep '\1' 40000)" "***:$(rep 'a*?b*' 200)" "***:$(rep '(a)' 12000)"
      "***:$(rep 'a?' 2000)" "***:$(rep 'a' 16000)" "***:$(rep '\m' 2048)a"
      "***:$(rep '\w' 12000)" "***:$(rep '(?:a)' 3100)")
for i in "${!NAMES[@]}"; do
  start "refused-${NAMES[$i]}"
  printf 'aaab\n' >f.txt
  k f.txt "-r:${PATS[$i]}" -t:b
  expect_too_complex
  expect_file f.txt 'aaab\n'
done

# --- past a bound with a syntax error: the engine's reason, at once ------------
start refused-syntax
printf 'aaab\n' >f.txt
k f.txt "-r:***:(a)|$(rep 'b|' 12000)[z-a]" -t:b
expect_rc 255
tail -n 1 "$ROOT/err" | grep -qx '@ invalid character range' ||
  fail "not the engine's reason: $(tail -c 200 "$ROOT/err")"
expect_file f.txt 'aaab\n'

# --- at the bounds, compiled and matched ---------------------------------------
start taken-groups
printf '%s\n' "$(rep a 100)" >f.txt
k f.txt "-r:***:$(rep '(a)' 100)" '-t:\9'
expect_rc 0
expect_file f.txt 'a\n'

# (a match of it costs each unit of the text a walk over its states: a
# short text)
start taken-literal
printf 'ab\n' >f.txt
k f.txt "-r:***:$(rep a 14998)" -t:b
expect_rc 1
expect_file f.txt 'ab\n'

# --- back-references to a group that may match empty finish --------------------
start empty-backref-none
printf x >f.txt
k f.txt '-r:***:(a*)b|\1' -t:X
expect_rc 1
expect_file f.txt 'x'

start empty-backref-optional
printf 'ab:12' >f.txt
k f.txt '-r:***:(?:(\d*):)?\1' -t:X
expect_rc 0
expect_file f.txt 'abX12'

start empty-backref-group-absent
printf xyz >f.txt
k f.txt '-r:***:(a*)?\1' -t:X
expect_rc 1
expect_file f.txt 'xyz'

start empty-backref-matches
printf 'xaa ab\n' >f.txt
k f.txt '-r:***:(a*)b|\1' '-t:<\0>'
expect_rc 0
expect_file f.txt 'xaa <ab>\n'

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
