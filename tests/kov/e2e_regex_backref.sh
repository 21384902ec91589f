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

# ignoring case, quotes without case share nothing with each other: the
# quoted idiom is linear as without ignoring case (it took 18 s of CPU on
# 4 KiB of prose, minutes on 16 KiB)
start quoted-idiom-ignoring-case
{ for ((i = 0; i < 800; i++)); do printf 'plain prose, no quotes here; '; done
  printf 'then «one» and » alone\n'; } >f.txt
cp f.txt g.txt
k g.txt '-r:***:(«)?[^«]*\1?|»' '-t:<\1>'
k f.txt '-ric:***:(«)?[^«]*\1?|»' '-t:<\1>'
expect_rc 0
cmp -s f.txt g.txt || fail "-ric and -r differ: $(cmp f.txt g.txt)"

# a comment at a branch's start is nothing: not the branch's first
# character (a group left behind was written), nor what hid that the
# branch may match empty (the search looped on a 13-byte file)
start comment-at-branch-start
printf 'ab "x'"'"' cd' >f.txt
k f.txt '-r:***:(["'"'"'])?x\1|(?#c)"x'"'"'|$' '-t:<\1>'
expect_rc 0
expect_file f.txt 'ab <> cd<>'
start comment-before-skippable-group
printf 'ab "x cd ee\n' >f.txt
k f.txt '-r:***:(?#q)(["'"'"'])?[^"'"'"']*\1?|"x' '-t:<\0>'
expect_rc 0
expect_file f.txt 'ab <"x cd ee\n>'

# in expanded syntax a bound with white space in it is the engine's bound:
# read as characters, it wrote the group a later branch left behind, and
# hid that a branch may match empty (the search looped on 13 bytes); "\c"
# takes the character after it ("\c(" is "\cH"), read alone it looped alike
start expanded-spaced-bound
printf 'say:"x'"'"' here' >f.txt
k f.txt "-r:***:(?x) ([\"'])? x \\1 | \\s{0, 3} \"x' | \$" '-t:<\1>'
expect_rc 0
expect_file f.txt 'say:<> here<>'
same_as() {  # file text, pattern, the same pattern as the engine reads it
  printf "$1" >f.txt
  printf "$1" >g.txt
  k g.txt "-r:$3" '-t:<\0>'
  k f.txt "-r:$2" '-t:<\0>'
  expect_rc 0
  cmp -s f.txt g.txt || fail "got $(shown f.txt), as read $(shown g.txt)"
}
start expanded-spaced-bound-may-match-empty
same_as 'say "hi" now\n' '***:(?x) (["'"'"'])? [^"'"'"']{0, 50} \1?' '***:(["'"'"'])?[^"'"'"']{0,50}\1?'
start expanded-bound-digits-apart
same_as 'say "hi" now\n' $'***:(?x) (["\'])? [^"\']{ 0 #c\n, 5 0 } \\1?' '***:(["'"'"'])?[^"'"'"']{0,50}\1?'
start control-escape-takes-its-character
same_as 'xbb' '***:(?:\c()?(a)?(b)?[^ab]*\2?' '***:(?:\cH)?(a)?(b)?[^ab]*\2?'

# a basic expression's "^" past its head and "$" before its end are
# characters: read as anchors, the group was taken for one that may match
# empty and its reference refused
start basic-anchors-inside
printf 'x^x^ ^^ $y$y q\n' >f.txt
k f.txt '-r:***:(?b)\(x*^\)\1' '-t:<\0>'
expect_rc 0
expect_file f.txt '<x^x^> <^^> $y$y q\n'
k f.txt '-r:***:(?bx) \( $ y \) \1' '-t:<\0>'
expect_rc 0
expect_file f.txt '<x^x^> <^^> <$y$y> q\n'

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
