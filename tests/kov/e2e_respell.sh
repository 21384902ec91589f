#!/bin/bash
# End-to-end: a file written back in the encoding it was read in keeps every
# byte outside the match, or it is refused, kept, and the refusal says where
# it would have changed; a character cut short at the end is no text; a
# stateful encoding may be written in kov's own spelling, but every
# character reads back as it was.
# usage: e2e_respell.sh path/to/kov
. "$(dirname "$0")/tools.bash"

# twin codes outside the match: encoding | text | where the message points
while IFS='|' read -r enc text where; do
  start "twin-$enc"
  printf "$text" >f
  k f -f:x -t:z "-encin:$enc"
  expect_file f "$text"
  expect_err_has 'would be written back differently in'
  expect_err_has "$where"
  expect_rc 1
  # re-encoding is asked for: the text is valid, the file is written
  start "twin-recoded-$enc"
  printf "$text" >f
  k f -f:x -t:z "-encin:$enc" -encout:UTF-8
  expect_rc 0
done <<'TABLE'
BIG5|x\nline2 \xa2\xcc \xf9\xf9\n|at byte 8
BIG5-HKSCS|x\nline2 \xa2\x7e\n|at byte 8
EUC-TW|x\nline2 \x8e\xa1\xa4\xa1\n|at byte 8
GB18030|x\nline2 \x95\x32\x90\x31\n|at byte 8
EUC-JISX0213|x\nline2 \xa9\xdc\xab\xdc\n|at byte 8
ISO_6937-2|x\nline2 \xc4\x20\n|at byte 8
ibm-874|x\nline2 \xa0\n|at byte 8
ARMSCII-8|x\n\xa9\xb2\n|at byte 2
IBM1046|x\nl \x83\x84\x85\x86\n|at byte 4
TABLE

# the same on standard output and through standard input: nothing written
for road in stdout stdio; do
  start "twin-BIG5-$road"
  printf 'x\nline2 \xa2\xcc\n' >f
  case $road in
    stdout) k f -f:x -t:z -encin:BIG5 -stdout ;;
    stdio) IN=f k -f:x -t:z -encin:BIG5 -stdio ;;
  esac
  expect_out ''
  expect_file f 'x\nline2 \xa2\xcc\n'
  expect_err_has 'would be written back differently in'
done

# the other roads: a find ignoring case, a regular expression, and a file
# long enough to go piece by piece, the twin far past the first piece
for find in -fic:X '-r:^x$'; do
  start "twin-BIG5-$find"
  printf 'x\nline2 \xa2\xcc\n' >f
  k f "$find" -t:z -encin:BIG5
  expect_file f 'x\nline2 \xa2\xcc\n'
  expect_err_has 'would be written back differently in "BIG5", first at byte 8'
  expect_rc 1
done
start twin-BIG5-long
{ printf 'x\n'; for i in $(seq 1 40000); do printf 'line \xa4\x40 ab\n'; done; printf 'end \xf9\xf9\n'; } >f
cp f before
k f -f:x -t:z -encin:BIG5
cmp -s before f || fail "the file changed"
expect_err_has "first at byte $(( 2 + 40000 * 11 + 4 ))"
expect_rc 1

# a twin code refuses only a text kov would write: with no match nothing
# is written and the run goes on; a whole text replaced leaves no old byte
start twin-no-match
printf 'q\nl \xa2\xcc\n' >f
printf 'x\n' >g
k f g -f:x -t:z -encin:BIG5 -errstop
expect_file f 'q\nl \xa2\xcc\n'
expect_file g 'z\n'
expect_err ''
expect_rc 0
start twin-any
printf 'x\nl \xa2\xcc\n' >f
k f -any -t:z -encin:BIG5
expect_file f 'z'
expect_rc 0
# the twin code is the match: replaced, or refused without saying where it
# is not
start twin-in-match
printf 'x\nl \xa2\xcc\n' >f
k f -f:十 -t:z -encin:BIG5 -encarg:UTF-8
grep -q 'outside the match' "$ROOT/err" && fail "says outside the match: $(cat "$ROOT/err")"

# a character cut short by the end of the file: refused as mid-file
while IFS='|' read -r enc text; do
  start "cut-short-$enc-$text"
  printf "$text" >f
  k f -f:x -t:z "-encin:$enc"
  expect_file f "$text"
  expect_err_has "not valid \"$enc\" text"
  expect_rc 1
done <<'TABLE'
UTF-7|x\nkeep+b
UTF-7|x\nab+Ti1lh
HZ|x\nab~{VPN
HZ|x\nab~
BIG5|x\nab\xa4
SCSU|x\nab\x0f\x4e
BOCU-1|x\nab\xfb
x11-compound-text|x\nab\x1b\x24
TABLE

# whole texts in the same encodings are still replaced
while IFS='|' read -r enc text want; do
  start "whole-$enc"
  printf "$text" >f
  k f -f:x -t:z "-encin:$enc"
  expect_file f "$want"
  expect_rc 0
done <<'TABLE'
BIG5|x\nab\xa4\x40\n|z\nab\xa4\x40\n
TABLE

# another spelling in a stateful encoding: written in kov's own, and every
# character reads back as it was
while IFS='|' read -r enc text; do
  start "own-spelling-$enc"
  printf "$text" >f
  k f -any -encin:$enc -encout:UTF-8 -stdout
  cp "$ROOT/out" before
  k f -f:x -t:z "-encin:$enc"
  expect_rc 0
  k f -any -encin:$enc -encout:UTF-8 -stdout
  sed '1s/^x/z/' before >want
  cmp -s want "$ROOT/out" || fail "read back as $(shown "$ROOT/out"), want $(shown want)"
done <<'TABLE'
ISO-2022-JP|x\n\x1b(Bab\x1b$B$"\x1b(B\n
ISO-2022-JP|x\nab\x1b$B$"
HZ|x\nab~{VP~}c~{VP~}\n
HZ|x\nab~{VP
UTF-7|x\n+AOk-+AOk-a\n
UTF-7|x\nkeep+AOk
SCSU|x\nab\x0e\x4e\x2d\xe9\n
BOCU-1|\xc8\x0a\xb1\xb2\xfb\x33\xd7\x24\xae\xcc\x0a
x11-compound-text|x\nab\x1b-B\xb1\n
ibm-930|\xb7\x25\x0e\x44\x86
ibm-933|\xa7\x25\x0e\xd0\x65
ibm-1364|\xa7\x25\x0e\xd0\x65
ISO-2022-KR|\x1b$)Cx\n\x0e\x47\x51
TABLE

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
