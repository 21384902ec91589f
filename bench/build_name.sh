# Sourced by the bench scripts. build_name DIR: the commit and build type of
# the kov build in DIR, never its path (results are committed): the commit
# its source tree is at now (git describe, "-dirty" with changes in it, but
# for bench/results, where the run itself writes) and CMAKE_BUILD_TYPE, both
# read from its CMake cache.
build_name() {
  local cache="$1/CMakeCache.txt" src type rev
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache" 2>/dev/null || true)
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache" 2>/dev/null || true)
  rev=$(git -C "${src:-/nonexistent}" describe --always --abbrev=7 2>/dev/null) ||
    rev="unknown commit"
  [ -z "$(git -C "$src" status --porcelain --untracked-files=no -- . ':!bench/results' 2>/dev/null)" ] ||
    rev="$rev-dirty"
  echo "$rev ${type:-(no build type)}"
}
