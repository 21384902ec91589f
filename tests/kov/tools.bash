# Sourced by the end-to-end scripts here.
# need tool package: a tool the cases call. scripts/deps.sh installs it, so
# one that is missing fails the run instead of skipping cases in silence; a
# privilege the machine lacks is a skip, with its reason printed.
need() {
  command -v "$1" >/dev/null && return 0
  echo "FAIL [tools]: $1 is missing: install $2 (scripts/deps.sh does)"
  FAILS=$((FAILS + 1))
  return 1
}
