#!/bin/bash
# End-to-end tests of the kov binary: exact standard output, standard error,
# file bytes and exit codes, each case in a fresh folder.
# usage: e2e.sh path/to/kov
. "$(dirname "$0")/tools.bash"
need flock util-linux
need setpriv util-linux

# --- counts, reports and return codes ------------------------------------
start reports
printf 'foo bar foo\n' >a.txt
k a.txt -f:foo -t:baz -frc -trc
expect_file a.txt 'baz bar baz\n'
expect_out '\n## 2 replacements in file: %s/a.txt\n\n## total replaced 2 matchs\n' "$D"
expect_rc 0

start no-match-untouched
printf 'foo\n' >a.txt
touch -d '2001-01-01 00:00:00' a.txt
k a.txt -f:zzz -t:y -frc -trc
expect_file a.txt 'foo\n'
[ "$(stat -c %Y a.txt)" = "$(date -d '2001-01-01 00:00:00' +%s)" ] || fail "mtime changed"
expect_out ''
expect_rc 1

start pattern-twice
printf 'a' >a.txt
k '*.txt' '*.txt' -f:a -t:aa
expect_file a.txt 'aaaa'
expect_rc 0

# --- switch resolution ----------------------------------------------------
# name | file text | args | resulting text
while IFS='|' read -r name text args want; do
  start "switch-$name"
  printf "$text" >a.txt
  eval "k a.txt $args"
  expect_file a.txt "$want"
  expect_rc 0
done <<'TABLE'
f-wins|ab|-r:a -f:b -t:c|ac
upper-names|ab|-FIC=A -T=x|xb
value-with-equals|a=b|-f:a=b -t:X|X
first-replacement|ab|-t:x -tl:Y -f:a|xb
first-find|ab|-f:a -f:b -t:c|cb
unknown-ignored|ab|-zzz -f:a -t:c|cb
upper-repl|cat|-f:cat -tu:dog|DOG
lower-repl|cat|-f:cat -tl:DOG|dog
regex-upper-escapes|a|-r:a '-tu:x\ny'|XNY
regex-groups|john smith\n|'-r:([a-z]+) ([a-z]+)' '-t:\2, \1'|smith, john\n
regex-lines|aa\naa\n|-r:^a -t:b|ba\nba\n
regex-whole|aa\naa\n|-rnnl:^a -t:b|ba\naa\n
regex-nocase|AbA|-ric:a -t:x|xbx
nocase|AbA|-fic:a -t:x|xbx
alias-regex|a\tb|'-r:[:tb:]' -t:_|a_b
alias-plain-literal|[:nl:]x|'-f:[:nl:]' -t:y|yx
alias-in-repl|ab|-r:a '-tu:[:tb:]b'|\tBb
empty-repl-deletes|abc|-f:b -t:|ac
any-repl|abc|-any -t:x|x
noexp-plain|abab|-noexp -f:b -t:x|axax
noexp-regex|abab|-noexp -r:b -t:x|axax
TABLE

# --- usage, listings, refusals ---------------------------------------------
start usage
k -h
expect_rc 1
[ "$(wc -l <"$ROOT/out")" = 149 ] || fail "usage has $(wc -l <"$ROOT/out") lines"
head -c 81 "$ROOT/out" | cmp -s - <(printf '\n%079d\n' 0 | tr 0 =) || fail "usage start"
tail -n1 "$ROOT/out" | cmp -s - <(printf '  kov *.txt *.htm -r:"[\xc4\xe3\xce\xd2\xcb\xfb\xcb\xfd\xcb\xfc]\xc3\xc7" -t:"\xc5\xf3\xd3\xd1\xc3\xc7"\n') || fail "usage line 149"

for args in "-f:a" "-f: -t:x" "a.txt" "-H" "-?"; do
  start "usage-$args"
  eval "k $args"
  expect_rc 1
  [ "$(wc -l <"$ROOT/out")" = 149 ] || fail "no usage for $args"
done

start listenc
k -listenc -f:a -t:b
expect_rc 0
head -n 3 "$ROOT/out" | cmp -s - <(printf '\nName                Codepage   Description\n%079d\n' 0 | tr 0 =) || fail "listenc header"
entries=$(tail -n +4 "$ROOT/out" | grep -vc '^                    ')
[ "$entries" = 95 ] || fail "listenc has $entries entries"
grep -q '^ANSI-CentralEuropean$' "$ROOT/out" || fail "20-char name not on its own line"

start listcmp
k -listcmp -f:a
expect_rc 0
[ "$(grep -c '^-- .* --$' "$ROOT/out")" = 18 ] || fail "listcmp groups"
grep -q '^From                                    To$' "$ROOT/out" || fail "listcmp header"
grep -qx '<ANY>                                   GB18030' "$ROOT/out" || fail "listcmp <ANY> row"

# Only pairs kov converts: no name that the encoding listing marks
# unsupported, and every name listed is taken as an encoding.
start listcmp-converted
k -listenc
sed -n 's/^\([^ ]*\) .*(unsupported here)$/\1/p' "$ROOT/out" >"$ROOT/unsupported"
[ "$(wc -l <"$ROOT/unsupported")" -gt 0 ] || fail "no name marked unsupported in -listenc"
k -listcmp
grep -v '^$\|^-- .* --$\|^From  \|^====' "$ROOT/out" | tr -s ' ' '\n' | grep -vx '<ANY>\|' |
  sort -u >"$ROOT/listed"
[ "$(wc -l <"$ROOT/listed")" -gt 50 ] || fail "few names listed: $(wc -l <"$ROOT/listed")"
while read -r n; do
  grep -qxF "$n" "$ROOT/listed" && fail "$n is listed, though kov does not convert it"
done <"$ROOT/unsupported"
# names that follow others in a group's list stay (the groups' names are
# borrowed from one text: each must end at its own length)
for n in ISO-8859-1 ISO-8859-14 MacRoman EUC-CN GB2312 HZ ISO-2022-JP-2 OEM-Hebrew; do
  grep -qxF "$n" "$ROOT/listed" || fail "$n is not listed"
done
while read -r n; do
  "$KOV" -stdio -any "-encin:$n" "-encout:$n" </dev/null >/dev/null 2>"$ROOT/err" ||
    [ $? = 1 ] || fail "$n is listed, but refused: $(head -c 200 "$ROOT/err")"
done <"$ROOT/listed"

start listenc-wins
k -listcmp -listenc
head -n 2 "$ROOT/out" | grep -q '^Name ' || fail "-listenc does not win"
expect_rc 0

start encarg-refused
k -encarg:utf-16le -h
expect_out "[FATAL ERROR] due to system's limite, wide char is not support for the argument.\n"
expect_rc 255

start encarg-decodes-switch-values
printf '\xd0\xbf\xd1\x80\xd0\xb8 a' >a.txt
k a.txt "-f:$(printf '\xef\xf0\xe8')" -t:x '-encarg: CP1251 '
expect_file a.txt 'x a'
expect_rc 0

start unknown-encoding
printf 'a' >a.txt
k a.txt -any -encin:NO-SUCH-CHARSET -force
expect_err_has '[FATAL ERROR] '
expect_file a.txt 'a'
expect_rc 255

start incompatible
printf 'a' >a.txt
k a.txt -any -encin:UTF-8 -encout:ISO-8859-1
expect_out '\n## Incompatible text encoding convertion detected: encoding from "UTF-8" to "ISO-8859-1" will lost infomation and should not be used. use: "kov -listcmp" for a list of the compatible convertion combinations. or use "-force" to enforce the convertion.\n'
expect_file a.txt 'a'
expect_rc 255

start same-name-compatible
printf 'ab' >a.txt
k a.txt -f:a -t:x -encin:KOI8-R -encout:koi8-r
expect_file a.txt 'xb'
expect_rc 0
# the C locale's codeset is in no group: a plain replace must still run
LC_ALL=C k a.txt -f:x -t:y
expect_file a.txt 'yb'
expect_rc 0

# --- encodings and byte-order marks ------------------------------------------
start latin1-to-utf8
printf '\xe9\n' >a.txt
k a.txt -any -encin:ISO-8859-1 -encout:UTF-8
expect_file a.txt '\xc3\xa9\n'
expect_rc 1

start utf16-swap
printf '\xff\xfeA\0B\0' >a.txt
k a.txt -any -encin:utf-16le -encout:utf-16be -unisign -force
expect_file a.txt '\xfe\xff\0A\0B'
expect_rc 1

start utf16-same
printf '\xff\xfeA\0B\0' >a.txt
k a.txt -any -encin:utf-16le -unisign
expect_file a.txt '\xff\xfeA\0B\0'

start utf8-bom-dropped
printf '\xef\xbb\xbfabc' >a.txt
k a.txt -f:b -t:x
expect_file a.txt 'axc'
expect_rc 0

start utf8-bom-kept
printf '\xef\xbb\xbfabc' >a.txt
k a.txt -f:b -t:x -unisign
expect_file a.txt '\xef\xbb\xbfaxc'

start utf16-pairs
printf '\xf0\x9f\x98\x80' >a.txt
k a.txt -any -encin:UTF-8 -encout:UTF-16LE -force
expect_file a.txt '\x3d\xd8\x00\xde'
k a.txt -any -encin:UTF-16LE -encout:UTF-8 -force
expect_file a.txt '\xf0\x9f\x98\x80'

start ucs2-no-pairs
printf '\xf0\x9f\x98\x80' >a.txt
k a.txt -any -encin:UTF-8 -encout:UCS-2LE -force
expect_file a.txt '\xfd\xff'

start utf16-odd-length
printf 'A\0B' >a.txt
k a.txt -any -encin:utf-16le -encout:utf-8 -force
expect_err_has "[ERROR] failed reading file: $D/a.txt"
expect_file a.txt 'A\0B'

start invalid-input-bytes-refused
printf 'caf\xc3\xa9 a' >a.txt
LC_ALL=C k a.txt -f:a -t:b
expect_err_has "[ERROR] failed reading file: $D/a.txt"
expect_file a.txt 'caf\xc3\xa9 a'
expect_rc 1
printf 'a\xff' >b.txt
k b.txt -f:a -t:b -encin:UTF-8
expect_file b.txt 'a\xff'
expect_rc 1

# A plain find over UTF-8 works on the bytes; the same run through a name
# that takes the decoding road (glibc's alias of UTF-8) must agree.
start utf8-bytes-agree-with-decoding
n=0
for text in 'h\xc3\xa9 \xc3\xa9\xc3\xa9' '\xef\xbb\xbf\xc3\xa9a\0\xc3\xa9' '\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82\xac' 'a\nb\xef\xbb\xbf' 'aaab\xc3\xa9aaaa\xe2\x82\xac'; do
  for find in $'\xc3\xa9' $'\xe2\x82\xac' 'a' $'\xef\xbb\xbf' 'aa' 'ab' $'a\xe2\x82\xac'; do
    n=$((n + 1))
    printf "$text" >b$n.txt; printf "$text" >w$n.txt
    "$KOV" b$n.txt "-f:$find" -t:X -noexp >/dev/null 2>&1
    "$KOV" w$n.txt "-f:$find" -t:X -encin:ISO-10646/UTF8/ -encout:ISO-10646/UTF8/ -force >/dev/null 2>&1
    cmp -s b$n.txt w$n.txt || fail "text $text find $find: $(od -An -tx1 b$n.txt) vs $(od -An -tx1 w$n.txt)"
  done
done

start any-empty-and-bom-only
printf '' >e.txt
printf '\xef\xbb\xbf' >b.txt
k e.txt b.txt -any -t:x
expect_file e.txt ''
expect_file b.txt 'x'
expect_rc 0

# --- standard streams ----------------------------------------------------------
start stdio
printf 'abcb' >in
IN=in k -f:b -t:x
expect_out 'axcx'
expect_rc 0
IN=/dev/null k -stdio -f:b -t:x
expect_out ''
expect_rc 1
printf 'zzz' >in
IN=in k -f:b -t:x
expect_out 'zzz'
expect_rc 1

start stdio-bad-regex-keeps-nothing-silent
printf 'abc' >in
IN=in k '-r:(' -t:x
expect_err_has '[FATAL ERROR] '
expect_out ''
expect_rc 255

start stdout-mode
printf 'ab' >a.txt
printf 'cb' >c.txt
k a.txt c.txt -f:b -t:x -stdout -frc -trc
expect_out 'axcx\n## total replaced 2 matchs\n'
expect_file a.txt 'ab'
expect_file c.txt 'cb'
expect_rc 0

start stdout-full
printf 'ab' >in
"$KOV" -f:b -t:x <in >/dev/full 2>"$ROOT/err"; RC=$?
expect_err_has '[FATAL ERROR] '
expect_rc 255

start stdio-utf16
printf 'a\0b\0' >in
IN=in k -f:b -t:x -encin:utf-16le
expect_out 'a\0x\0'

# --- files that cannot be read or written -----------------------------------------
if command -v flock >/dev/null; then
  start locked-read
  printf 'a' >locked.txt; printf 'a' >ok.txt
  flock -x locked.txt "$KOV" locked.txt ok.txt -f:a -t:b >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  expect_err_has "[ERROR] failed reading file: $D/locked.txt"
  expect_err_has "@ "
  expect_file ok.txt 'b'
  expect_rc 0

  start locked-read-errstop
  printf 'a' >locked.txt; printf 'a' >ok.txt
  flock -x locked.txt "$KOV" locked.txt ok.txt -f:a -t:b -errstop >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  expect_file ok.txt 'a'
  expect_err_has "[ERROR] failed reading file: $D/locked.txt"
  [ "$(tail -n 1 "$ROOT/err")" = "@ the files after it were not touched" ] || fail "stderr: $(cat "$ROOT/err")"
  expect_rc 255

  start locked-write-not-replaced
  printf 'a' >a.txt
  flock -s a.txt "$KOV" a.txt -f:a -t:b -trc >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  expect_err_has "[ERROR] can't write to file: $D/a.txt"
  expect_file a.txt 'a'
  expect_out ''
  expect_rc 1
fi

# a device without room for the new text: the old bytes stay (needs root)
start full-device
mkdir small
if mount -t tmpfs -o size=64k tmpfs small 2>/dev/null; then
  head -c 40000 /dev/zero | tr '\0' a >small/a.txt
  cp small/a.txt want.txt
  touch -d '2001-01-01 00:00:00' small/a.txt
  k small/a.txt -f:a -t:aa -trc
  expect_err_has "[ERROR] can't write to file: $D/small/a.txt"
  expect_err_has "@ CSysFile::Write - failed writing file"
  grep -q "reading" "$ROOT/err" && fail "a write failure called a read failure"
  grep -q "written back" "$ROOT/err" && fail "bytes that never changed were written again"
  cmp -s want.txt small/a.txt || fail "old content lost"
  [ "$(stat -c %Y small/a.txt)" = "$(date -d '2001-01-01 00:00:00' +%s)" ] || fail "the file was rewritten"
  expect_out ''
  expect_rc 1
  umount small
else
  echo "skip [full-device]: cannot mount a tmpfs here"
fi

# a re-encoding written piece by piece finds no room for a later piece: the
# pieces already written give way to the old bytes, as if none had been
start full-device-late
mkdir small
if mount -t tmpfs -o size=576k tmpfs small 2>/dev/null; then
  head -c 300000 /dev/zero | tr '\0' '\341' >small/a.txt
  cp small/a.txt want.txt
  touch -d '2001-01-01 00:00:00' small/a.txt
  k small/a.txt -any -encin:CP1251 -encout:UTF-8 -trc
  expect_err "[ERROR] can't write to file: $D/small/a.txt\n@ CSysFile::Write - failed writing file\n  file path  = $D/small/a.txt\n  error code = 28\n  error desc = there was no free space remaining on the device containing the file\n"
  cmp -s want.txt small/a.txt || fail "old content lost"
  [ "$(stat -c %Y small/a.txt)" = "$(date -d '2001-01-01 00:00:00' +%s)" ] || fail "the old time lost"
  expect_out ''
  expect_rc 1
  umount small
else
  echo "skip [full-device-late]: cannot mount a tmpfs here"
fi

# A plain find over UTF-8 rewrites a file in one pass of bounded reads,
# written from its first match on: files larger than one read, the mark
# dropped or added (every byte moves), and failures found after bytes were
# written, which put the old bytes and times back.
start one-pass-large
for i in $(seq 200000); do printf 'foo \320\274\320\270\321\200 x\n'; done >plain.txt
{ printf '\357\273\277'; cat plain.txt; } >marked.txt
# name | file | args | sed script for the expected text | with the mark
while IFS='|' read -r name file args script mark; do
  CASE="one-pass-large $name"
  cp "$file" a.txt
  { [ "$mark" = y ] && printf '\357\273\277'; sed "$script" plain.txt; } >want.txt
  k a.txt $args -frc
  cmp -s want.txt a.txt || fail "bytes differ from the expected text"
  expect_out '\n## 200000 replacements in file: %s/a.txt\n' "$D"
  expect_rc 0
done <<'TABLE'
grows|plain.txt|-f:foo -t:foofoo|s/foo/foofoo/|n
shrinks|plain.txt|-f:foo -t:f|s/foo/f/|n
mark-dropped|marked.txt|-f:x -t:y|s/x/y/|n
mark-kept|marked.txt|-f:x -t:yy -unisign -encout:utf-8|s/x/yy/|y
mark-added|plain.txt|-f:x -t:y -unisign -encout:utf-8|s/x/y/|y
TABLE
CASE=one-pass-large-no-match
cp plain.txt a.txt
touch -d '2001-01-01 00:00:00' a.txt
k a.txt -f:zzz -t:y -trc
cmp -s plain.txt a.txt || fail "changed"
[ "$(stat -c %Y a.txt)" = "$(date -d '2001-01-01 00:00:00' +%s)" ] || fail "mtime changed"
expect_rc 1

start one-pass-not-utf8-late
for i in $(seq 200000); do printf 'foo \320\274\320\270\321\200\n'; done >a.txt
printf '\377 foo\n' >>a.txt
cp a.txt want.txt
touch -d '2001-01-01 00:00:00' a.txt
k a.txt -f:foo -t:barbar -frc -trc
expect_err '[ERROR] failed reading file: %s/a.txt\n@ the text holds bytes that are not valid "UTF-8" text (name its encoding with -encin)\n' "$D"
cmp -s want.txt a.txt || fail "old content lost"
[ "$(stat -c %Y a.txt)" = "$(date -d '2001-01-01 00:00:00' +%s)" ] || fail "the old time lost"
expect_out ''
expect_rc 1

start one-pass-full-device-late
mkdir small
if mount -t tmpfs -o size=3m tmpfs small 2>/dev/null; then
  for i in $(seq 200000); do printf 'a b\n'; done >small/a.txt
  cp small/a.txt want.txt
  touch -d '2001-01-01 00:00:00' small/a.txt
  k small/a.txt -f:a -t:aaaaaaaaaaaaaaaaaaaa -trc
  expect_err "[ERROR] can't write to file: $D/small/a.txt\n@ CSysFile::Write - failed writing file\n  file path  = $D/small/a.txt\n  error code = 28\n  error desc = there was no free space remaining on the device containing the file\n"
  cmp -s want.txt small/a.txt || fail "old content lost"
  [ "$(stat -c %Y small/a.txt)" = "$(date -d '2001-01-01 00:00:00' +%s)" ] || fail "the old time lost"
  expect_out ''
  expect_rc 1
  umount small
else
  echo "skip [one-pass-full-device-late]: cannot mount a tmpfs here"
fi

start bad-regex
printf 'a' >a.txt
k a.txt '-r:(' -t:x
expect_err_has '[FATAL ERROR] '
expect_file a.txt 'a'
expect_rc 255

start no-files
k nothing-here.txt -f:a -t:b
expect_err "[FATAL ERROR] can't find the file(s)!\n"
expect_rc 255

start errstop-hides-dotfiles
printf 'a' >.x
k .x -f:a -t:b -errstop
expect_err "[FATAL ERROR] can't find the file(s)!\n"
expect_rc 255
k .x -f:a -t:b
expect_file .x 'b'

start tree-fifo-loop
mkdir -p s/t
printf 'a' >a.txt; printf 'a' >s/b.txt; printf 'a' >s/t/c.txt
mkfifo s/f.txt
ln -s . s/loop
ln -s ../s s/t/up
timeout 300 "$KOV" '*.txt' -s -f:a -t:aa </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
expect_file a.txt 'aa'
expect_file s/b.txt 'aa'
expect_file s/t/c.txt 'aa'
expect_err_has "[ERROR] failed reading file: "
expect_rc 0

# --- characters the output encoding has no form for -------------------------------
NOFORM='@ the character U+%s has no form in "%s" that reads back (-force writes a substitution mark in its place)\n'
# name | file bytes | args | file afterwards | exit code | code point | encoding
while IFS='|' read -r name text args want rc cp enc; do
  start "no-form-$name"
  printf "$text" >a.txt
  eval "k a.txt $args"
  expect_file a.txt "$want"
  expect_rc "$rc"
  if [ -n "$cp" ]; then
    expect_err "[ERROR] can't write to file: %s/a.txt\n$NOFORM" "$D" "$cp" "$enc"
  else
    expect_err ''
  fi
done <<'TABLE'
latin1-euro|a\xe9|-f:a -t:€ -encin:ISO-8859-1|a\xe9|1|20AC|ISO-8859-1
latin1-euro-force|a\xe9|-f:a -t:€ -encin:ISO-8859-1 -force|?\xe9|0||
lone-surrogate-force|a\0\0\xd8b\0|-any -encin:UTF-16LE -encout:UTF-8 -force|a?b|1||
ucs2-halves|a\0=\xd8\0\xde|-f:a -t:x -encin:UCS-2LE -encout:UTF-8|a\0=\xd8\0\xde|1|D83D|UTF-8
ucs2-halves-force|a\0=\xd8\0\xde|-f:a -t:x -encin:UCS-2LE -encout:UTF-8 -force|x??|0||
cp1251-long|\xef%05000d|-any -encin:CP1251 -t:$'\xe2\x82\xac\xc3\xa9'|\xef%05000d|1|00E9|CP1251
sjis-emoji|\x82\xa0|$'-f:\xe3\x81\x82' $'-t:\xf0\x9f\x98\x80' -encin:SHIFT_JIS|\x82\xa0|1|1F600|SHIFT_JIS
utf16-out-pairs-kept|\xf0\x9f\x98\x80|-any -encin:UTF-8 -encout:UTF-16LE -force|=\xd8\0\xde|1||
ucs2-out-no-pairs-force|\xf0\x9f\x98\x80|-any -encin:UTF-8 -encout:UCS-2LE -force|\xfd\xff|1||
tcvn-letter-and-accent|a|-f:a $'-t:a\xcc\x80' -encin:TCVN|a\xb0|0||
tag-force|a\xf3\xa0\x80\x81b|-any -encin:UTF-8 -encout:CP1251 -force|a?b|1||
iso2022cn-reads-back|\xcd\x42\xa6\xd5\n|-any -encin:GBK -encout:ISO-2022-CN|\x1b$*H\x1bN(g\x0f\x1b$)A\x0e&U\x0f\n|1||
TABLE

# A lone surrogate in UTF-16 is no text of it: where the output cannot keep
# it, the input is named, on every road (whole, in pieces, regex, a pipe).
NOT16='@ the text holds bytes that are not valid "%s" text (name its encoding with -encin)\n'
# name | file bytes (printf) | args | encoding named
while IFS='|' read -r name text args enc; do
  start "lone-surrogate-$name"
  printf "$text" >a.txt
  cp a.txt was.txt
  eval "k a.txt $args"
  cmp -s a.txt was.txt || fail "the file changed"
  expect_err "[ERROR] failed reading file: %s/a.txt\n$NOT16" "$D" "$enc"
  expect_rc 1
  eval "IN=was.txt k -stdio $args"
  expect_err "[FATAL ERROR] failed reading standard input: ${NOT16#@ }" "$enc"
  expect_out ''
  expect_rc 255
done <<'TABLE'
high|a\0\0\xd8b\0|-any -encin:UTF-16LE -encout:UTF-8|UTF-16LE
low, big-endian|\0a\xdc\0\0b|-any -encin:UTF-16BE -encout:UTF-8|UTF-16BE
find|a\0\0\xd8b\0|-f:a -t:x -encin:UTF-16 -encout:UTF-8|UTF-16
regex|a\0\0\xd8b\0|-r:a -t:x -encin:UTF-16LE -encout:UTF-8|UTF-16LE
far into a long text|%01200000d\0\xd8|-any -encin:UTF-16LE -encout:UTF-8|UTF-16LE
TABLE

start no-form-errstop
printf 'a\xe9' >a.txt; printf 'a\xe9' >b.txt
k a.txt b.txt -f:a -t:€ -encin:ISO-8859-1 -errstop
expect_file a.txt 'a\xe9'
expect_file b.txt 'a\xe9'
expect_err "[ERROR] can't write to file: %s/a.txt\n$NOFORM@ the files after it were not touched\n" "$D" 20AC ISO-8859-1
expect_rc 255
# the last file: none after it
printf 'b' >c.txt
k c.txt a.txt -f:a -t:€ -encin:ISO-8859-1 -errstop
expect_file c.txt 'b'
expect_err "[ERROR] can't write to file: %s/a.txt\n$NOFORM" "$D" 20AC ISO-8859-1
expect_rc 255
k a.txt b.txt -f:a -t:€ -encin:ISO-8859-1 -frc
[ "$(grep -c '^\[ERROR\] ' "$ROOT/err")" = 2 ] || fail "one error line per file"
expect_out ''
expect_rc 1

start no-form-stdio
printf 'a\xe9' >in
IN=in k -f:a -t:€ -encin:ISO-8859-1
expect_out ''
expect_err "[FATAL ERROR] can't write the text of standard input\n$NOFORM" 20AC ISO-8859-1
expect_rc 255
IN=in k -f:a -t:€ -encin:ISO-8859-1 -force
expect_out '?\xe9'
expect_rc 0

# A pattern nested deeper than the engine's stack takes is refused as too
# complex, never a crash: lookahead at match time, groups at compile time.
for P in "***:$(printf '(?=%.0s' $(seq 500))a$(printf ')%.0s' $(seq 500))a" \
         "$(printf '(%.0s' $(seq 30000))a$(printf ')%.0s' $(seq 30000))"; do
  start "too-deep-${#P}"
  printf 'aaa\n' >in
  IN=in k -stdio "-r:$P" -t:b
  expect_out ''
  expect_rc 255
  grep -q '^\[FATAL ERROR\] invalid regular expression: ' "$ROOT/err" &&
    tail -n 1 "$ROOT/err" | grep -qx '@ regular expression is too complex' ||
    fail "not refused as too complex"
done

# -force in an encoding with no substitution mark: the text is refused as it
# stands, never written with a byte that would read back as something else
start no-mark-force
printf 'a\xe2\x82\xac\n' >a.txt; cp a.txt was.txt
NOMARK='@ the text holds a character with no form in "ISO_11548-1", which has no substitution mark to write in its place\n'
k a.txt -any -encin:UTF-8 -encout:ISO_11548-1 -force
expect_file a.txt 'a\xe2\x82\xac\n'
expect_err "[ERROR] can't write to file: %s/a.txt\n$NOMARK" "$D"
IN=was.txt k -any -encin:UTF-8 -encout:ISO_11548-1 -force
expect_out ''
expect_err "[FATAL ERROR] can't write the text of standard input\n$NOMARK"
expect_rc 255

start no-form-stdout
printf 'b' >a.txt; printf 'a\xe9' >b.txt
k a.txt b.txt -any -t:€ -encin:ISO-8859-1 -stdout
expect_out ''
expect_err "[FATAL ERROR] can't write the text of file: %s/a.txt\n$NOFORM@ the files after it were not touched\n" "$D" 20AC ISO-8859-1
expect_file b.txt 'a\xe9'
expect_rc 255

# --- switch values that are not text of their encoding -------------------------------
# name | args (the find or replacement switch holds a byte that is no text) | switch | encoding
while IFS='|' read -r name args sw enc; do
  start "bad-switch-$name"
  printf 'cafe\n' >a.txt
  printf 'cafe\n' >in
  eval "k a.txt $args"
  expect_file a.txt 'cafe\n'
  expect_err '[FATAL ERROR] the value of switch -%s is not valid "%s" text (name its encoding with -encarg)\n' "$sw" "$enc"
  expect_out ''
  expect_rc 255
  # before standard input is read
  eval "IN=in k -stdio $args"
  expect_out ''
  expect_rc 255
done <<'TABLE'
f|$'-f:ca\xfffe' -t:X|f|UTF-8
t|-f:a $'-t:x\xffy'|t|UTF-8
fic|$'-fic:\xc3' -t:X|fic|UTF-8
r|$'-r:c\xe9' -t:X|r|UTF-8
ric|$'-ric:\xed\xa0\x80' -t:X|ric|UTF-8
rnnl|$'-rnnl:\xc0\xaf' -t:X|rnnl|UTF-8
rnnlic|$'-rnnlic:\xff' -t:X|rnnlic|UTF-8
tu|-f:a $'-tu:\xf5'|tu|UTF-8
tl|-r:a $'-tl:\x80'|tl|UTF-8
encarg|$'-f:\xe9' -t:x -encarg:ASCII|f|ASCII
TABLE

# --- named files that are missing ----------------------------------------------------
start named-file-missing
printf 'x' >b.txt
k b.txt missing.txt -f:x -t:y
expect_file b.txt 'y'
expect_err "[ERROR] can't find the file: missing.txt\n"
expect_rc 0
printf 'x' >b.txt
k b.txt missing.txt -f:x -t:y -errstop
expect_file b.txt 'x'
expect_err "[ERROR] can't find the file: missing.txt\n@ no file was touched\n"
expect_rc 255
# a wildcard pattern may match nothing; so may a named file when no pattern matches
k b.txt '*.md' 'n?.txt' -f:x -t:y
expect_err ''
expect_rc 0
k gone.txt '*.md' -f:x -t:y
expect_err "[FATAL ERROR] can't find the file(s)!\n"
expect_rc 255

# Each named file is looked up by its name; what a listing of its folder would
# give must come out: the same paths, in command-line order, links followed,
# folders, broken links and (with -errstop) hidden names left out.
start named-files-as-listed
mkdir sub d
printf 'x' >a.txt; printf 'x' >b.txt; printf 'x' >sub/c.txt; printf 'x' >.h; printf 'x' >sub/e.txt
ln -s a.txt l.txt; ln -s gone dang.txt
k sub/c.txt ./a.txt l.txt sub/../b.txt "$D/sub/e.txt" dang.txt d .h -f:x -t:y -frc
expect_out '\n## 1 replacements in file: %s/sub/c.txt\n\n## 1 replacements in file: %s/a.txt\n\n## 1 replacements in file: %s/b.txt\n\n## 1 replacements in file: %s/sub/e.txt\n\n## 1 replacements in file: %s/.h\n' "$D" "$D" "$D" "$D" "$D"
expect_err "[ERROR] can't find the file: dang.txt\n[ERROR] can't find the file: d\n"
expect_file a.txt 'y'
expect_rc 0
printf 'x' >a.txt; printf 'x' >.h
k l.txt .h -f:x -t:y -frc -errstop
expect_out ''
expect_err "[ERROR] can't find the file: .h\n@ no file was touched\n"
expect_file a.txt 'x'
expect_file .h 'x'
expect_rc 255
printf 'x' >sub/c.txt
k sub/c.txt nodir/c.txt -f:x -t:y
expect_err "[FATAL ERROR] Vorn runtime lib error: CDir::Open - error open dir, not exist\n  dir to open         = %s/nodir/\n  current working dir = %s/\n\n" "$D" "$D"
expect_file sub/c.txt 'x'
expect_rc 255

# --- folders a recursive listing cannot read ----------------------------------------------
start unreadable-folders-path-length
printf 'x' >a.txt
mkdir deep
( cd deep && for i in $(seq 40); do n=$(printf 'd%0120d' "$i"); mkdir "$n" && cd "$n" || exit; done; printf 'x' >f.txt )
far=$(cd deep && find . -name 'd*' -type d | awk 'length > 4000' | sort | head -1)
k '*.txt' -s -f:x -t:y
expect_file a.txt 'y'
expect_err_has "[ERROR] can't read the folder: $D/deep/"
expect_err_has "@ File name too long"
expect_rc 0
printf 'x' >a.txt
k '*.txt' -s -f:x -t:y -errstop
expect_file a.txt 'x'
expect_rc 255
[ "$(grep -c '^\[ERROR\] ' "$ROOT/err")" = 1 ] || fail "-errstop: more than one error line"

# A deep tree is walked with a few descriptors held, whatever its depth. A
# listing that cannot be read for want of them is no folder to pass over:
# the run ends before any file is touched, naming the folder. (The first
# listing is read with descriptors to spare: a sanitizer's check of the
# visitor's type needs two of its own the first time.)
# kov_with_free n args...: kov with n descriptors free beside those this
# shell holds (a test runner may hand it some)
kov_with_free() {
  (n=$1 i=3
   while [ "$n" -gt 0 ]; do [ -e "/proc/$BASHPID/fd/$i" ] || n=$((n - 1)); i=$((i + 1)); done
   shift
   ulimit -n "$i" && "$KOV" "$@" <"${IN:-/dev/null}" >"$ROOT/out" 2>"$ROOT/err"); RC=$?
}
start unreadable-folders-open-files
printf 'x' >a.txt
p=n; for i in $(seq 30); do p=$p/d; done; mkdir -p "$p"; printf 'x' >"$p/b.txt"
kov_with_free 9 '*.txt' -s -f:x -t:y -errstop
expect_file a.txt 'y'
expect_file "$p/b.txt" 'y'
expect_rc 0
for stop in -errstop ''; do
  printf 'x' >a.txt; printf 'x' >"$p/b.txt"
  kov_with_free 4 '*.txt' -s -f:x -t:y $stop
  expect_err_has "[FATAL ERROR] Vorn runtime lib error: CTreeWalk::Walk - failed read the folder's listing"
  expect_err_has "  folder     = $D/n"
  expect_err_has "  error code = 24"
  expect_err_has "  error desc = the maximum file descriptors are currently open in the calling process"
  expect_file a.txt 'x'
  expect_file "$p/b.txt" 'x'
  expect_rc 255
done

# A folder nobody cannot read (000, or 700 as root's) or can list but not
# enter (744: r-- for others) hides what it holds: each is named, with -s and
# without, and -errstop stops there with nothing written. A folder of mode
# r-- names entries whose status cannot be read: none of them is opened.
# mode of t/u | arguments | exit code | a.txt and t/g.txt afterwards | error lines
while IFS='|' read -r mode args rc want lines; do
  start "unreadable-folders-permission $mode $args"
  if ! nobody_kov; then
    echo "skip [$CASE]: $NOBODY_SKIP"; continue
  fi
  chmod 755 "$D"
  mkdir -p t/u/v; printf 'x' >t/u/f.txt; printf 'x' >t/u/v/h.txt; printf 'x' >t/g.txt; printf 'x' >a.txt
  chmod 666 t/g.txt a.txt t/u/f.txt t/u/v/h.txt; chmod 777 t t/u/v; chmod "$mode" t/u
  eval "as_nobody \"\$NOBODY_KOV\" $args -f:x -t:y" </dev/null >"$ROOT/out" 2>"$ROOT/err"; RC=$?
  expect_rc "$rc"
  grep -A1 -xF "[ERROR] can't read the folder: $D/t/u" "$ROOT/err" | grep -qxF '@ Permission denied' ||
    fail "t/u not named: $(head -c 400 "$ROOT/err")"
  [ "$(grep -c '^\[ERROR\] ' "$ROOT/err")" = "$lines" ] || fail "not $lines error lines: $(cat "$ROOT/err")"
  expect_file a.txt "$want"
  case $args in *-s*) expect_file t/g.txt "$want" ;; esac
  chmod 755 t/u
  expect_file t/u/f.txt x
done <<'TABLE'
000|'*.txt' -s|0|y|1
744|'*.txt' -s|0|y|1
744|'*.txt' -s -errstop|255|x|1
700|a.txt 't/u/*.txt'|0|y|1
744|a.txt 't/u/*.txt'|0|y|1
744|a.txt 't/u/*.txt' -errstop|255|x|1
744|a.txt t/u|0|y|2
TABLE

# --- standard output fails ------------------------------------------------------
# A reader that has gone (a pipe into head) ends the run without a word, as
# other filters end; any other failure of standard output is named. The
# closed pipe is made without a race: a FIFO opened for writing while a
# reader holds it, and the reader then closed.
# arguments | standard input | where standard output goes | stderr
while IFS='|' read -r args input to err; do
  start "stdout-fails $args $to"
  printf "$input" >in.txt
  if [ "$to" = closed-pipe ]; then
    mkfifo p
    (exec 3<>p 4>p 3<&-; exec "$KOV" $args <in.txt >&4 2>"$ROOT/err"); RC=$?
  else
    "$KOV" $args <in.txt >"$to" 2>"$ROOT/err"; RC=$?
  fi
  expect_rc 255
  expect_err "$err"
done <<'TABLE'
-h||closed-pipe|
-listenc||closed-pipe|
-listcmp||closed-pipe|
-stdio -f:a -t:b|abc\n|closed-pipe|
-stdio -any -encin:CP1251 -encout:UTF-8|\xe0\n|closed-pipe|
-h||/dev/full|[FATAL ERROR] failed writing to standard output: No space left on device\n
-stdio -f:a -t:b|abc\n|/dev/full|[FATAL ERROR] failed writing to standard output: No space left on device\n
TABLE

# --- out of memory near the start-up limit [part 3] -------------------------------------
# Near the lowest address-space limit kov starts under, memory runs out in
# the libraries' start-up, in kov's set-up, in the regex compile and in the
# run. Each run ends with the answer of a run without a limit, or with -1, a
# "[FATAL ERROR]" line that names memory and the file as it was: never a
# silent -1, never a signal. Below the limit where kov's own code first runs,
# the dynamic loader fails on its own (127, or its own fault); the scan goes
# up from there, and once kov has spoken every run must be one of the two.
# arguments (f.txt is a copy of the text, also on standard input)
start out-of-memory-start
if ldd "$KOV" | grep -q libasan; then
  echo "skip [$CASE]: the address sanitizer needs far more address space than the limit"
elif ! (ulimit -v 600000) 2>/dev/null; then
  echo "skip [$CASE]: cannot limit the address space here"
else
  yes 'abc def abc ghi é' | head -c 100000 >orig.txt
  low=4096
  while [ $low -lt 65536 ]; do
    (ulimit -v $low && exec "$KOV" -h </dev/null >/dev/null 2>&1); r=$?
    [ $r = 1 ] && break
    low=$((low + 256))
  done
  while IFS= read -r args; do
    CASE="out-of-memory-start $args"
    cp orig.txt f.txt
    eval "\"\$KOV\" $args" <orig.txt >want.out 2>/dev/null; want_rc=$?
    mv f.txt want.txt
    spoke=0 answered=0
    # fine steps across the start-up, coarse ones through the run
    for ((l = low - 1024; l < low + 4500; l += (l < low + 600 ? 37 : 229))); do
      cp orig.txt f.txt
      (ulimit -v $l && eval "exec \"\$KOV\" $args" <orig.txt >"$ROOT/out" 2>"$ROOT/err"); RC=$?
      if [ $RC = 0 ] || [ $RC = 1 ]; then
        spoke=1 answered=1
        [ $RC = $want_rc ] && cmp -s f.txt want.txt && cmp -s "$ROOT/out" want.out && [ ! -s "$ROOT/err" ] ||
          fail "under $l KB: exit $RC, file or output not as without a limit: $(head -c 300 "$ROOT/err")"
      elif [ $RC = 255 ] && grep -q '^\[FATAL ERROR\] .*memory' "$ROOT/err"; then
        spoke=1
        cmp -s f.txt orig.txt || fail "under $l KB: the file changed"
      elif [ $spoke = 0 ] && { [ $RC = 127 ] || { [ $RC -gt 128 ] && [ $RC -lt 255 ]; }; }; then
        :   # the loader's own failure, before any code of ours
      else
        fail "under $l KB: exit $RC: $(head -c 300 "$ROOT/err")"
      fi
    done
    [ $answered = 1 ] || fail "no run up to $l KB got through"
  done <<'TABLE'
f.txt -f:abc -t:X
f.txt -fic:ABC -t:Xy
f.txt '-r:a(b)c' '-t:\1'
f.txt '-r:***:\Ma\w+' '-t:<\0>' -trc
-stdio -f:abc -t:X
-stdio -any
f.txt -f:abc -t:X -encin:CP1251
-stdio -f:abc -t:X -encout:ISO-2022-JP -force
-stdio -f:abc -t:X -encarg:KOI8-R
-stdio '-r:a(b)c' '-t:\1'
TABLE
  # a file too big for the room left: the read itself runs out, which is
  # memory running out, not a file that cannot be read
  CASE="out-of-memory-start read"
  yes 'abc def abc ghi é' | head -c 3000000 >orig3.txt
  said=0
  for ((l = low; l < low + 6000; l += 250)); do
    cp orig3.txt f.txt
    (ulimit -v $l && exec "$KOV" f.txt -f:abc -t:X </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
    if [ $RC = 255 ] && grep -q '^\[FATAL ERROR\] .*memory' "$ROOT/err"; then
      said=1
      cmp -s f.txt orig3.txt || fail "under $l KB: the file changed"
    elif [ $RC != 0 ]; then
      fail "under $l KB: exit $RC: $(head -c 300 "$ROOT/err")"
    fi
  done
  [ $said = 1 ] || fail "no run ran out of memory"
  # names that only ICU serves: its libraries (some 33 MB) are mapped whole,
  # far above the limits above
  yes 'abc def' | head -c 10000 >ascii.txt
  for enc in -encin:MacRoman -encout:MacGreek; do
    CASE="out-of-memory-start ICU $enc"
    "$KOV" -stdio -f:abc -t:X $enc -force <ascii.txt >want.out 2>/dev/null; want_rc=$?
    if [ $want_rc != 0 ]; then
      echo "skip [$CASE]: no ICU serves it here"
      continue
    fi
    said=0
    for ((l = low + 4000; l < low + 44000; l += 2000)); do
      (ulimit -v $l && exec "$KOV" -stdio -f:abc -t:X $enc -force <ascii.txt >"$ROOT/out" 2>"$ROOT/err"); RC=$?
      if [ $RC = 255 ] && grep -q '^\[FATAL ERROR\] .*memory' "$ROOT/err"; then
        said=1
      elif [ $RC != 0 ] || ! cmp -s "$ROOT/out" want.out; then
        fail "under $l KB: exit $RC: $(head -c 300 "$ROOT/err")"
      fi
    done
    [ $said = 1 ] || fail "no run ran out of memory"
  done
fi

# --- out of memory over a large file [part 2] -------------------------------------------
start out-of-memory
if ldd "$KOV" | grep -q libasan; then
  echo "skip [out-of-memory]: the address sanitizer needs far more address space than the limit"
elif ! (ulimit -v 600000) 2>/dev/null; then
  echo "skip [out-of-memory]: cannot limit the address space here"
else
  head -c 200000000 /dev/zero | tr '\0' a >big.txt
  sum=$(md5sum <big.txt)
  for road in '-r:a -t:bb' '-r:a -t:bb -noexp'; do
    (ulimit -v 600000 && "$KOV" big.txt $road <big.txt >"$ROOT/out" 2>"$ROOT/err"); RC=$?
    CASE="out-of-memory $road"
    expect_err_has '[FATAL ERROR] '
    expect_rc 255
    [ "$(md5sum <big.txt)" = "$sum" ] || fail "file changed"
  done
  # a plain find over UTF-8 to standard output writes the runs of the text
  # and the replacements: no copy of it
  (ulimit -v 600000 && set -o pipefail &&
   "$KOV" -stdio -f:a -t:bb <big.txt 2>"$ROOT/err" | wc -c >"$ROOT/out"); RC=$?
  CASE="out-of-memory -stdio -f:a -t:bb (no copy)"
  expect_err ''
  expect_rc 0
  expect_out '400000000\n'
  # A plain find over UTF-8 writes the file from its old bytes and the
  # replacements; the other plain finds and "-any" go piece by piece into
  # the file: no second copy, no wide one, so they fit where those would not.
  # road | exit code | size after | the one byte it then holds
  while IFS='|' read -r road rc size byte; do
    [ -s big.txt ] || head -c 200000000 /dev/zero | tr '\0' a >big.txt
    (ulimit -v 600000 && "$KOV" big.txt $road </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
    CASE="out-of-memory $road (no second copy)"
    expect_err ''
    expect_rc "$rc"
    [ "$(stat -c %s big.txt)" = "$size" ] || fail "size $(stat -c %s big.txt)"
    [ "$(tr -d "$byte" <big.txt | wc -c)" = 0 ] || fail "not all $byte"
    [ "$byte" = a ] || rm -f big.txt
  done <<'TABLE'
-f:a -t:bb|0|400000000|b
-fic:A -t:bb|0|400000000|b
-f:a -t:bb -encin:ISO-8859-1 -encout:ISO-8859-1|0|400000000|b
-any -encin:CP1251 -encout:UTF-8 -force|1|200000000|a
TABLE
  rm -f big.txt
fi

# --- standard output failures -------------------------------------------------------------
# args | exit code when standard output is fine
while IFS='|' read -r args ok; do
  start "stdout-failure $args"
  printf 'a' >a.txt
  eval "k $args"; expect_rc "$ok"
  eval "\"\$KOV\" $args </dev/null >/dev/full 2>\"\$ROOT/err\""; RC=$?
  expect_err '[FATAL ERROR] failed writing to standard output: No space left on device\n'
  expect_rc 255
done <<'TABLE'
-listenc|0
-listcmp|0
-h|1
-?|1
-f:a|1
a.txt -any -encin:UTF-8 -encout:ISO-8859-1|255
-encarg:UTF-16LE|255
TABLE

# --- termination signals during write-back [part 3] ---------------------------------------
# A signal that comes while the new bytes are being written acts after the
# write-back: the file is whole, and the signal still ends the run.
start signal-during-write-back
size=150000000
# the address sanitizer's build is slow to get to the write-back
ldd "$KOV" | grep -q libasan && size=20000000
head -c $size /dev/zero | tr '\0' a >big.txt
hit=0
for sig in TERM INT HUP QUIT; do
  "$KOV" big.txt -f:a -t:b </dev/null >/dev/null 2>"$ROOT/err" & pid=$!
  # wait for the first new byte (or kov's end), however long kov takes to
  # get there, then signal at once
  until [ "$(head -c1 big.txt)" = b ] || ! kill -0 $pid 2>/dev/null; do :; done
  kill -$sig $pid 2>/dev/null
  { wait $pid; } 2>/dev/null; RC=$?
  [ $RC -gt 128 ] && hit=$((hit + 1))
  want=a; [ "$(head -c1 big.txt)" = b ] && want=b
  n=$(tr -d "$want" <big.txt | wc -c)
  [ "$n" = 0 ] || fail "SIG$sig: $n bytes are not '$want' (exit code $RC)"
  [ "$(stat -c %s big.txt)" = $size ] || fail "SIG$sig: size $(stat -c %s big.txt)"
  [ "$want" = b ] && tr b a <big.txt >big.tmp && mv big.tmp big.txt
done
echo "note [signal-during-write-back]: $hit of 4 signals came during a write-back"
rm -f big.txt

# --- regular expressions and characters above U+FFFF ----------------------------------------
# name | input (UTF-8) | args | output | exit code
while IFS='|' read -r name text args want rc; do
  start "regex-astral-$name"
  printf "$text" >in
  eval "IN=in k -encin:UTF-8 -encarg:UTF-8 $args"
  expect_out "$want"
  expect_rc "$rc"
done <<'TABLE'
backref-distinct|\xf0\x9f\x98\x80\xf0\x9f\x98\x81|'-r:***:(.)\1' -t:X|\xf0\x9f\x98\x80\xf0\x9f\x98\x81|1
backref-same|\xf0\x9f\x98\x80\xf0\x9f\x98\x80|'-r:***:(.)\1' -t:X|X|0
range-keeps-private-use|\xee\x80\x80|$'-r:[a-\xf0\x9f\x98\x80]' -t:X|X|0
range-from-fullwidth|\xef\xbc\xa1|$'-r:[\xef\xbc\x80-\xf0\x9f\x98\x80]' -t:X|X|0
long-escape|a\xf0\x9f\x98\x80|'-r:***:a\U0001F600' -t:X|X|0
alpha-class|\xf0\x9d\x90\x80|'-r:[[:alpha:]]' -t:X|X|0
word-class|\xf0\x9d\x90\x80|'-r:\w' -t:X|X|0
graph-class|\xf0\x9f\x98\x80|'-r:[[:graph:]]' -t:X|X|0
ignore-case-fold|\xf0\x90\x90\xa8|$'-ric:\xf0\x90\x90\x80' -t:X|X|0
group-outside-match|xacy|'-r:a(b)?c' '-t:[\1]'|x[]y|0
TABLE

# --- library message texts ------------------------------------------------------------------
start missing-folder-message
k missing/x -f:a -t:b
expect_err "[FATAL ERROR] Vorn runtime lib error: CDir::Open - error open dir, not exist\n  dir to open         = %s/missing/\n  current working dir = %s/\n\n" "$D" "$D"
expect_rc 255

# --- double-byte encodings, many pieces -------------------------------------------------------
start gbk-many-pieces
yes $'\xd6\xd0\xce\xc4 foo' | head -n 60000 >a.txt
yes $'\xe4\xb8\xad\xe6\x96\x87 bar' | head -n 60000 >"$ROOT/want"
k a.txt -f:foo -t:bar -encin:GBK -encout:UTF-8 -trc
cmp -s "$ROOT/want" a.txt || fail "not the text recoded"
expect_out '\n## total replaced 60000 matchs\n'
expect_rc 0

start gbk-lead-byte-last
yes $'\xd6\xd0\xce\xc4 foo' | head -n 60000 >a.txt
printf '\xd6' >>a.txt
sum=$(md5sum <a.txt)
k a.txt -any -encin:GBK -encout:UTF-8
expect_err "[ERROR] failed reading file: %s/a.txt\n@ the text holds bytes that are not valid \"GBK\" text (name its encoding with -encin)\n" "$D"
[ "$(md5sum <a.txt)" = "$sum" ] || fail "file changed"
expect_rc 1

# with no wide copy of the text, a double-byte text recodes where a whole
# one would not fit
start gbk-out-of-memory
if ldd "$KOV" | grep -q libasan; then
  echo "skip [gbk-out-of-memory]: the address sanitizer needs far more address space than the limit"
elif ! (ulimit -v 600000) 2>/dev/null; then
  echo "skip [gbk-out-of-memory]: cannot limit the address space here"
else
  head -c 200000000 /dev/zero | tr '\0' a >big.txt
  (ulimit -v 600000 && "$KOV" big.txt -fic:A -t:b -encin:GBK -encout:UTF-8 </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
  expect_err ''
  expect_rc 0
  [ "$(stat -c %s big.txt)" = 200000000 ] || fail "size $(stat -c %s big.txt)"
  [ "$(tr -d b <big.txt | wc -c)" = 0 ] || fail "not all b"
  rm -f big.txt
fi

# --- regular expressions over texts that are not UTF-8 ----------------------------------------
start regex-cp1251-groups
printf '\xec\xe8\xf0@\xe4\xee\xec x@y\n' >a.txt
k a.txt '-r:(\w+)@(\w+)' '-t:\2 at \1' -encin:CP1251 -frc
expect_file a.txt '\xe4\xee\xec at \xec\xe8\xf0 y at x\n'
expect_out '\n## 2 replacements in file: %s/a.txt\n' "$D"
expect_rc 0

start regex-utf8-to-utf16le-mark
printf '\xef\xbb\xbfab\n\xd0\xb1b\n' >a.txt
k a.txt -r:b$ -t:c -encin:UTF-8 -encout:UTF-16LE -unisign
expect_file a.txt '\xff\xfea\0c\0\n\0\x31\x04c\0\n\0'
expect_rc 0

start regex-gbk-stdout
printf '\xd6\xd0\xce\xc4 ab\n' >a.txt
k a.txt '-r:(\w)b' '-t:<\1>' -encin:GBK -encout:UTF-8 -stdout -trc
expect_out '\xe4\xb8\xad\xe6\x96\x87 <a>\n\n## total replaced 1 matchs\n'
expect_file a.txt '\xd6\xd0\xce\xc4 ab\n'
expect_rc 0

start regex-no-form-untouched
printf 'ab \xf0\x9f\x98\x80\n' >a.txt
k a.txt -r:ab -t:x -encin:UTF-8 -encout:UCS-2LE
expect_err "[ERROR] can't write to file: %s/a.txt\n@ the character U+1F600 has no form in \"UCS-2LE\" that reads back (-force writes a substitution mark in its place)\n" "$D"
expect_file a.txt 'ab \xf0\x9f\x98\x80\n'
expect_rc 1

start regex-not-cp1251-untouched
printf 'ab \x98\n' >a.txt
k a.txt -r:ab -t:x -encin:CP1251
expect_err "[ERROR] failed reading file: %s/a.txt\n@ the text holds bytes that are not valid \"CP1251\" text (name its encoding with -encin)\n" "$D"
expect_file a.txt 'ab \x98\n'
expect_rc 1

# with no wide copy of the text (4 bytes a character, twice), a large
# CP1251 text is replaced where a whole one would not fit
start regex-cp1251-out-of-memory
if ldd "$KOV" | grep -q libasan; then
  echo "skip [regex-cp1251-out-of-memory]: the address sanitizer needs far more address space than the limit"
elif ! (ulimit -v 600000) 2>/dev/null; then
  echo "skip [regex-cp1251-out-of-memory]: cannot limit the address space here"
else
  yes $'\xef\xf0\xe8\xe2\xe5\xf2 user@host \xec\xe8\xf0' | head -n 4000000 >big.txt
  (ulimit -v 600000 && "$KOV" big.txt '-r:(\w+)@(\w+)' '-t:\2 at \1' -encin:CP1251 -trc </dev/null >"$ROOT/out" 2>"$ROOT/err"); RC=$?
  expect_err ''
  expect_out '\n## total replaced 4000000 matchs\n'
  expect_rc 0
  [ "$(head -n 1 big.txt)" = $'\xef\xf0\xe8\xe2\xe5\xf2 host at user \xec\xe8\xf0' ] || fail "first line $(head -n 1 big.txt | od -c | head -2)"
  [ "$(sort -u big.txt | wc -l)" = 1 ] || fail "lines differ"
  rm -f big.txt
fi

echo "$CASES cases, $FAILS failures"
[ "$FAILS" = 0 ]
