#!/bin/bash
# End-to-end: a replacement in a file whose encoding writes a letter and its
# combining mark apart leaves every letter outside the match as stored, on
# every road; a stateful ICU encoding reads as its bytes say.
# usage: e2e_spelling.sh path/to/kov
. "$(dirname "$0")/tools.bash"

# letter and mark kept apart, on each road: encoding | text | find switch | result
while IFS='|' read -r enc text find want; do
  for road in file stdout stdio; do
    start "apart-$enc-$find-$road"
    printf "$text" >f
    case $road in
      file) k f "$find" -t:z "-encin:$enc"; expect_file f "$want" ;;
      stdout) k f "$find" -t:z "-encin:$enc" -stdout; expect_out "$want"; expect_file f "$text" ;;
      stdio) IN=f k "$find" -t:z "-encin:$enc" -stdio; expect_out "$want"; expect_file f "$text" ;;
    esac
    expect_rc 0
  done
done <<'TABLE'
CP1258|x\nline2 o\xec\n|-f:x|z\nline2 o\xec\n
CP1258|x\nline2 o\xec\n|-fic:X|z\nline2 o\xec\n
CP1258|x\nline2 o\xec\n|-r:^x$|z\nline2 o\xec\n
CP1258|Vi\xea\xf2t x \xd4\xf2\n|-f:x|Vi\xea\xf2t z \xd4\xf2\n
TCVN|a\xb0 x e\xb4\n|-f:x|a\xb0 z e\xb4\n
ANSI-Hebrew|\xe1\xcc x\n|-f:x|\xe1\xcc z\n
TABLE

# a reader that reorders (TSCII) and reads two spellings alike: a text that
# would write back as other bytes is refused on every road, the file kept,
# and the refusal says so
for road in file stdout stdio; do
  start "tscii-respelled-$road"
  printf 'x\n\xbd\x20\xbb\xa4\xa1\n' >f
  case $road in
    file) k f -f:x -t:z -encin:TSCII ;;
    stdout) k f -f:x -t:z -encin:TSCII -stdout; expect_out '' ;;
    stdio) IN=f k -f:x -t:z -encin:TSCII -stdio; expect_out '' ;;
  esac
  expect_file f 'x\n\xbd\x20\xbb\xa4\xa1\n'
  expect_err_has 'would be written back differently in'
done
# a byte that reads as another byte's character (ARMSCII-8's A9 as the full
# stop of 2E): refused, the file kept
start armscii-twin
printf 'x\n\xa9\xb2\n' >f
k f -f:x -t:z -encin:ARMSCII-8
expect_file f 'x\n\xa9\xb2\n'
expect_err_has 'would be written back differently in "ARMSCII-8", first at byte 2'
# one that writes back as read is replaced, the rest as stored
start tscii-as-stored
printf 'x\n\xa6\xb8\xa1 \xa8\xb8\n' >f
k f -f:x -t:z -encin:TSCII
expect_file f 'z\n\xa6\xb8\xa1 \xa8\xb8\n'
expect_rc 0

# a long file with one match keeps its size and every other byte
start apart-long
for i in $(seq 1 3000); do printf 'line o\xec a\xcc\n'; done >f
printf 'x\n' >>f
cp f want
printf 'z\n' | dd of=want bs=1 seek=$(( $(stat -c %s f) - 2 )) conv=notrunc status=none
k f -f:x -t:z -encin:CP1258
cmp -s want f || fail "bytes changed outside the match ($(stat -c %s f) bytes, want $(stat -c %s want))"
expect_rc 0

# the mark itself as the match: the letter before it stays
start apart-mark-matched
printf 'o\xec\n' >f
k f "$(printf -- '-f:\xcc\x81')" -t: -encin:CP1258
expect_file f 'o\n'
expect_rc 0

# a stateful ICU encoding reads as its bytes say, conversion after conversion
start compound-text
printf 'x\xb1\x1b-B\xb1\n' >ct.txt
k ct.txt -any -encin:x11-compound-text -encout:UTF-8 -force -stdout
expect_out 'x\xc2\xb1\xc4\x85\n'

# NFC Hindi to ISCII under -force: nukta letters are written, not marked
start iscii-nukta
printf '\xe0\xa4\x9c\xe0\xa4\xbc x\n' >h.txt
k h.txt -any -encin:UTF-8 '-encout:ISCII,version=0' -force -stdout
expect_out '\xef\x42\xba\xe9 x\n'

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
