#!/bin/sh
# Make sure the Debian packages the build and the tests need are present.
# As root, install what is missing; otherwise say what to install.
# "deps.sh fuzz" adds clang and its fuzzer runtime (make fuzz only).
set -e
# The tests call strace, mkfs.ext4 (e2fsprogs), mount, perl (perl-base), and unshare, setpriv
# and flock (util-linux): a missing one fails them. Without setcap and getcap (libcap2-bin)
# a case skips.
PKGS="cmake make g++ pkgconf libgtest-dev libbenchmark-dev tcl8.6-dev libicu-dev locales zlib1g-dev util-linux strace e2fsprogs mount perl-base libcap2-bin"
[ "${1:-}" = fuzz ] && PKGS="$PKGS clang-14 libclang-rt-14-dev"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q </dev/null
  apt-get install -y -q $missing </dev/null
else
  echo "missing Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install -y$missing" >&2
  exit 1
fi
