#!/bin/bash
# The layer check on small made-up module trees: a sound tree passes; each
# kind of fault fails, naming the file and line where there is one.
# usage: check.sh <cmake> <scripts/layers.cmake>
set -u
cmake=$1
script=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vn-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0

# a; b and c a knot above it
sound() {
  rm -rf "$work/src" && mkdir -p "$work/src/a" "$work/src/b" "$work/src/c"
  printf '// a\n' > "$work/src/a/a.h"
  printf '#include "a/a.h"\n#include "c/c.h"\n#include <vector>\n' > "$work/src/b/b.h"
  printf '#include "b/b.h"\n#include "c/c.h"\n' > "$work/src/c/c.cpp"
  printf '// c\n' > "$work/src/c/c.h"
  cat > "$work/table.cmake" <<'T'
set(VN_LAYERS a b c)
set(VN_KNOTS k)
set(VN_KNOT_k b c)
set(_deps_a "")
set(_deps_b a c)
set(_deps_c b)
T
}

# name, then the texts the output must hold ("" : the check must pass)
expect() {
  local name=$1; shift
  local out rc
  out=$("$cmake" -DVN_TABLE="$work/table.cmake" -DVN_SRC="$work/src" -P "$script" 2>&1)
  rc=$?
  if [ $# = 0 ]; then
    [ $rc = 0 ] && { echo "ok   $name"; return; }
  else
    local t ok=1
    for t in "$@"; do
      printf '%s' "$out" | tr -s ' \n' '  ' | grep -qF -- "$t" || ok=0
    done
    [ $rc != 0 ] && [ $ok = 1 ] && { echo "ok   $name"; return; }
  fi
  echo "FAIL $name (exit $rc)"; printf '%s\n' "$out"; fail=1
}

sound
expect "sound tree"

sound
printf '// a\n\n#include "b/b.h"\n' > "$work/src/a/x.cpp"
expect "upward include" "utilitis/src/a/x.cpp:3: #include \"b/b.h\": 'b' is not in _deps_a, and 'b' sits above 'a' in VN_LAYERS, outside its knot"

sound
printf '#include "a/a.h"\n' >> "$work/src/c/c.h"
expect "undeclared include" "utilitis/src/c/c.h:2: #include \"a/a.h\": 'a' is not in _deps_c"

sound
echo 'set(_deps_c b a)' >> "$work/table.cmake"
expect "declared, not included" "_deps_c names 'a', but no file of utilitis/src/c includes it"

sound
mkdir "$work/src/d" && printf '// d\n' > "$work/src/d/d.h"
expect "module without a place" "module 'd' has no place in VN_LAYERS"

sound
echo 'set(VN_LAYERS b a c)' >> "$work/table.cmake"
expect "knot apart" "knot 'k' (b, c): its members must stand side by side"

sound
echo 'set(_deps_a b)' >> "$work/table.cmake"
printf '#include "b/b.h"\n' > "$work/src/a/a.h"
expect "cycle outside a knot" "_deps_a names 'b', which sits above 'a'" "form a cycle outside the knots: a -> k, k -> a"

[ $fail = 0 ] && echo "layer check: all cases passed"
exit $fail
