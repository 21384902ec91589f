#!/bin/bash
# Install the built library into a scratch prefix, then build and run a small
# program of someone else's against it: through the CMake package and through
# pkg-config, as gnu++14 and as C++17.
# usage: check.sh <build dir>
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vn-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
# a prefix the loader does not search, and nothing that would point it there:
# each program must find the library by its own search path
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libutilitis.so' | head -1)")
unset LD_LIBRARY_PATH

# the release installed, from the package's own pkg-config file
ver=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/utilitis.pc")
major=${ver%%.*}; rest=${ver#*.}; minor=${rest%%.*}
[ "$major" = 0 ] && release=$major.$minor || release=$major

fail=0
check() {  # name, then the command that runs the consumer
  local name=$1; shift
  if out=$("$@" 2>&1) && [ "$(printf '%s' "$out" | tail -1)" = "color and color" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name"; printf '%s\n' "$out" | tail -20; fail=1
  fi
}
for std in 14 17; do
  ext=ON; [ $std = 17 ] && ext=OFF
  b=$work/cmake-$std
  check "cmake package, C++$std" sh -c "
    cmake -S '$here/consumer' -B '$b' -DCMAKE_PREFIX_PATH='$prefix' -DUTILITIS_WANTED=$ver \
      -DCMAKE_CXX_STANDARD=$std -DCMAKE_CXX_EXTENSIONS=$ext >/dev/null &&
    cmake --build '$b' >/dev/null && '$b/consumer'"
done
# A release whose public classes have another layout cannot be loaded in
# place of the one a program was built against: the SONAME names the
# release (for 0.x its minor version), and the CMake package refuses a
# program that asks for another one. 0.1 is the last release before the
# layouts changed.
soname=$(readelf -d "$libdir/libutilitis.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
if [ "$soname" = "libutilitis.so.$release" ]; then
  echo "ok   SONAME $soname"
else
  echo "FAIL SONAME '$soname' for version $ver: expected libutilitis.so.$release"; fail=1
fi
wants="0.1 $major.$((minor + 1))"
[ "$major" = 0 ] && [ "$minor" -gt 0 ] && wants="$wants 0.$((minor - 1))"
[ "$major" != 0 ] && wants="$wants $((major - 1)).0 $((major + 1)).0"
asked=" $ver $major.$minor "
for want in $wants; do
  case "$asked" in *" $want "*) continue ;; esac
  asked="$asked$want "
  b=$work/cmake-want-$want
  if out=$(cmake -S "$here/consumer" -B "$b" -DCMAKE_PREFIX_PATH="$prefix" \
             -DUTILITIS_WANTED="$want" 2>&1); then
    echo "FAIL cmake package of $ver taken for a program asking for $want"; fail=1
  elif printf '%s' "$out" | grep -q 'compatible with requested version'; then
    echo "ok   cmake package of $ver refused for $want"
  else
    echo "FAIL a program asking for $want: configure failed otherwise"
    printf '%s\n' "$out" | tail -20; fail=1
  fi
done
# built through pkg-config, a program names the library folder as its own
# search path, as the README says
export PKG_CONFIG_PATH=$libdir/pkgconfig
for std in gnu++14 c++17; do
  check "pkg-config, $std" sh -c "
    g++ -std=$std -Wall -Wextra -o '$work/pc-$std' '$here/consumer/main.cpp' \
      \$(pkg-config --cflags --libs utilitis) \
      -Wl,-rpath,\$(pkg-config --variable=libdir utilitis) && '$work/pc-$std'"
done
# the installed kov finds its library by its own place, run from elsewhere
if [ -x "$prefix/bin/kov" ]; then
  check "installed kov, run from /" sh -c "
    cd / && printf 'colr and color\n' | '$prefix/bin/kov' -stdio -f:colr -t:color"
fi
# the installed kov and library search the current directory for nothing
bash "$here/runpath.sh" "$libdir" || fail=1
if [ -x "$prefix/bin/kov" ]; then
  bash "$here/runpath.sh" "$prefix/bin" "$prefix/bin/kov" || fail=1
fi
exit $fail
