#!/bin/bash
# The library search paths written into our binaries. glibc reads an empty
# element of RUNPATH or RPATH ("/dir:", ":/dir", "a::b") as the current
# directory, and a relative one against it: a binary run from a folder that
# holds a library of the same name loads that instead. Every element must be
# absolute or start with $ORIGIN.
# usage: runpath.sh <folder of binaries> [kov]
#   checks every ELF file in the folder and one level below it; with kov, also
#   runs it from a folder of planted, broken system libraries.
set -u
dir=$1
kov=${2:-}
[ -n "$kov" ] && kov=$(cd "$(dirname "$kov")" && pwd)/$(basename "$kov")
fail=0

is_elf() {
  local magic=
  LC_ALL=C read -r -N 4 magic < "$1" 2>/dev/null
  [ "$magic" = $'\x7fELF' ]
}

# prints "path<TAB>element" for each bad element of each ELF file given
bad_elements() {
  local f tag all paths e
  for f in "$@"; do
    is_elf "$f" || continue
    while IFS=$'\t' read -r tag all; do
      paths=$all
      # split on ':' keeping empty elements, including a trailing one
      while :; do
        e=${paths%%:*}
        case $e in
          /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
          *) printf '%s\t%s "%s" in [%s]\n' "$f" "$tag" "$e" "$all" ;;
        esac
        [ "$e" = "$paths" ] && break
        paths=${paths#*:}
      done
    done < <(readelf -dW "$f" 2>/dev/null |
             sed -n 's/.*(\(RUNPATH\|RPATH\)).*: \[\(.*\)\]$/\1\t\2/p')
  done
}

# the check itself must see each kind of fault
selftest() {
  local work out
  work=$(mktemp -d "${TMPDIR:-/tmp}/vn-runpath.XXXXXX")
  printf 'int main(){return 0;}\n' > "$work/m.c"
  local rp want
  while IFS='|' read -r rp want; do
    if ! cc -o "$work/m" "$work/m.c" "-Wl,-rpath,$rp" 2>"$work/err"; then
      echo "FAIL selftest: cannot link with rpath [$rp]"; cat "$work/err"; fail=1; continue
    fi
    out=$(bad_elements "$work/m")
    if [ "$want" = ok ] && [ -n "$out" ]; then
      echo "FAIL selftest: [$rp] reported: $out"; fail=1
    elif [ "$want" = bad ] && [ -z "$out" ]; then
      echo "FAIL selftest: [$rp] not reported"; fail=1
    fi
  done <<'T'
/usr/lib|ok
/a:/b|ok
$ORIGIN|ok
$ORIGIN/../lib:/usr/lib|ok
$ORIGIN/../lib/x86_64-linux-gnu|ok
.|bad
$ORIGIN/../lib:.|bad
/a:|bad
:/a|bad
/a::/b|bad
lib|bad
./lib:/a|bad
$ORIGINX|bad
T
  rm -rf "$work"
}

selftest

files=()
while IFS= read -r f; do files+=("$f"); done < <(
  find "$dir" -maxdepth 2 -name CMakeFiles -prune -o -type f \( -perm -u+x -o -name '*.so*' \) -print)
checked=0
for f in "${files[@]}"; do is_elf "$f" && checked=$((checked + 1)); done
if [ "$checked" = 0 ]; then
  echo "FAIL no ELF file found in $dir"; fail=1
fi
out=$(bad_elements "${files[@]}")
if [ -n "$out" ]; then
  echo "FAIL search paths with an empty or relative element:"; printf '%s\n' "$out"; fail=1
else
  echo "ok   search paths of $checked ELF files in $dir"
fi

# Broken files under the names of the system libraries kov needs, in the
# folder it runs from: a kov that searched the current directory would stop
# before main with "file too short".
if [ -n "$kov" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vn-runpath.XXXXXX")
  for lib in $(readelf -dW "$kov" "$(dirname "$kov")"/libutilitis.so* 2>/dev/null |
               sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | grep -v '^libutilitis' | sort -u); do
    echo 'not a library' > "$work/$lib"
  done
  if out=$(cd "$work" && "$kov" -listenc 2>&1 </dev/null) &&
     printf '%s' "$out" | grep -q 'UTF-8'; then
    echo "ok   kov ignores libraries planted in its working folder"
  else
    echo "FAIL kov run from a folder of planted libraries:"; printf '%s\n' "$out" | tail -5; fail=1
  fi
  rm -rf "$work"
fi
exit $fail
