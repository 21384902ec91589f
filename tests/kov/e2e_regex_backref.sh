#!/bin/bash
# End-to-end: a back-reference that may match empty, for any reason (its
# group may match empty or take no part, the reference may repeat no
# time), finishes, with the engine's matches: a reference to a group that
# took no part matches nothing, not even repeated no time. Basic
# expressions, which have no form that finishes, are refused. A group at
# the head of an advanced pattern is not read as embedded options.
# usage: e2e_regex_backref.sh path/to/kov
. "$(dirname "$0")/tools.bash"
need timeout coreutils

# kov args... in $D, killed after a minute (a hang shows in RC)
k() { timeout -s KILL 60 "$KOV" "$@" </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?; }

# the optionally quoted idiom ran at full CPU until killed
start quoted-idiom
printf 'say "hi" and bye\nplain line\n' >f.txt
k f.txt '-r:***:(")?[^"]*\1?' '-t:<\0>'
expect_rc 0
expect_file f.txt 'say <"hi"> and bye\nplain line\n'

# pattern, then the file after replacing every match by <match>
CASES_IN=(
  '(a)?\1?'            'x<aa>b 12\n'
  '(a)?\1*'            'x<aa>b 12\n'
  '(a)*\1?'            'x<aa>b 12\n'
  '(a)?x*\1{0,2}'      'x<aa>b 12\n'
  '(a)?.*\1?'          'x<aab 12\n>'
  'z|(a)?\1?'          'x<aa>b 12\n'
  '(a)?b|\1?'          'xa<ab> 12\n'
  '((a)*)\2?'          'x<aa>b 12\n'
  '((a|b)*)\2*(a*|b)'  'x<aab> 12\n'
  '(a)?\1*(?=a)'       'x<a>ab 12\n'
  '(?n)(\d)?\1*'       'xaab <1><2>\n'
)
for ((i = 0; i < ${#CASES_IN[@]}; i += 2)); do
  start "skippable-${CASES_IN[$i]}"
  printf 'xaab 12\n' >f.txt
  k f.txt "-r:***:${CASES_IN[$i]}" '-t:<\0>'
  expect_rc 0
  expect_file f.txt "${CASES_IN[$((i + 1))]}"
done

# a group "(?:" at the head is no embedded option: no newline mode from
# the "n" of "\n", so "$" is the text's end
start group-at-head
printf 'ab\ncd' >f.txt
k f.txt '-r:***:(?:.|\n)+?$' '-t:<\0>'
expect_rc 0
expect_file f.txt '<ab\ncd>'

# nothing of the kind in a basic expression: refused, the file untouched
for p in '\(a\)*\1*' '\(a\)\{0,1\}x*\1\{0,2\}'; do
  start "basic-$p"
  printf 'xaab\n' >f.txt
  k f.txt "-r:***:(?b)$p" '-t:<\0>'
  expect_rc 255
  expect_err_has '@ back-reference that may match empty, in a basic expression'
  expect_file f.txt 'xaab\n'
done

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
