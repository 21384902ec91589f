#!/bin/bash
# The check of the engine's copy (scripts/engine_copy.cmake) on the Tcl
# archive's own members and on copies of them changed as another build of
# Tcl would have them: the sound members pass; each fault stops, naming the
# archive and what it lacks or still calls.
# usage: check.sh <cmake> <objcopy> <nm> <scripts/engine_copy.cmake> <libtcl8.6.a>
#                 <matcher renames> <compiler renames>   (old=new,old=new,...)
set -u
cmake=$1 objcopy=$2 nm=$3 script=$(readlink -f "$4") archive=$(readlink -f "$5") match=$6 comp=$7
work=$(mktemp -d "${TMPDIR:-/tmp}/vn-engine-copy.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
if ! ar x "$archive" regexec.o regcomp.o 2>/dev/null || [ ! -f regexec.o ] || [ ! -f regcomp.o ]; then
  echo "FAIL the archive's members: $archive lacks regexec.o or regcomp.o"
  exit 1
fi
mkdir sound && mv regexec.o regcomp.o sound/
fail=0

# name | member | objcopy arguments that change it ("-": the member is gone)
# | the texts the output must hold (none: the check must pass)
while IFS='|' read -r name member change want; do
  rm -f regexec.o regcomp.o copy.o
  if [ "$change" = - ]; then
    :
  elif [ -z "$change" ]; then
    cp "sound/$member" "$member"
  else
    # shellcheck disable=SC2086
    "$objcopy" $change "sound/$member" "$member" || { echo "FAIL $name: objcopy"; fail=1; continue; }
  fi
  renames=$match
  [ "$member" = regcomp.o ] && renames=$comp
  out=$("$cmake" -DVN_OBJCOPY="$objcopy" -DVN_NM="$nm" -DVN_ARCHIVE="$archive" -DVN_MEMBER="$member" \
          -DVN_COPY=copy.o -DVN_RENAMES="$renames" -P "$script" 2>&1)
  rc=$?
  ok=1
  if [ -z "$want" ]; then
    [ $rc = 0 ] && [ -f copy.o ] || ok=0
  else
    [ $rc != 0 ] && [ ! -f copy.o ] || ok=0
    flat=$(printf '%s' "$out" | tr -s ' \n' '  ')
    for t in "$archive" $want; do
      case $flat in *"$t"*) ;; *) ok=0 ;; esac
    done
  fi
  if [ $ok = 1 ]; then echo "ok   $name"; else echo "FAIL $name (exit $rc)"; printf '%s\n' "$out"; fail=1; fi
done <<'TABLE'
the matcher as built|regexec.o||
the compiler as built|regcomp.o||
no compiler in the archive|regcomp.o|-|no member regcomp.o
the allocator by its public name|regexec.o|--redefine-sym TclpAlloc=Tcl_Alloc --redefine-sym TclpFree=Tcl_Free|calls no TclpAlloc VnEngineMatchAlloc Tcl_Alloc Tcl_Free
the allocator by another private name|regcomp.o|--redefine-sym TclpAlloc=TclpAllocOther|calls no TclpAlloc VnEngineCompileAlloc
no _FORTIFY_SOURCE|regcomp.o|--redefine-sym __fprintf_chk=fprintf|calls no __fprintf_chk fprintf
a second name for the allocator beside the first|regcomp.o|--redefine-sym Tcl_DStringFree=Tcl_Free|Tcl_Free
a Tcl call that is not renamed in the matcher|regexec.o|--redefine-sym memcmp=TclpRealloc|TclpRealloc
the C library's allocator|regexec.o|--redefine-sym memcmp=malloc|malloc
output by a name not renamed|regcomp.o|--redefine-sym strlen=puts|puts
TABLE

[ $fail = 0 ] && echo "engine copy check: all cases passed"
exit $fail
