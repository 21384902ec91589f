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
    cmake -S '$here/consumer' -B '$b' -DCMAKE_PREFIX_PATH='$prefix' \
      -DCMAKE_CXX_STANDARD=$std -DCMAKE_CXX_EXTENSIONS=$ext >/dev/null &&
    cmake --build '$b' >/dev/null && '$b/consumer'"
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
