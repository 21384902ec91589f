#!/bin/bash
# Another program's save still being written while kov reads the file: one
# write call of the whole file in place (python3's os.pwrite, its bytes
# already in memory), begun 0..AHEAD_MS milliseconds before kov starts, at
# random. Counts the runs whose end lost that save: the file is then
# neither their save (kov refused, or wrote before it landed), nor kov's
# rewrite of it (kov read it finished), nor kov's rewrite of the old text
# with their save written over its start (their write came after kov's).
# usage: bench/save_in_flight.sh [build-dir]
#   SIZE_MB=128      file size
#   TRIALS=40        trials per case
#   AHEAD_MS=30      their write begins 0..AHEAD_MS ms before kov
#   DIR=path         where the files live (default: build-dir/benchdata)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(readlink -f "${1:-build-bench}")
KOV="$BUILD/kov"
[ -x "$KOV" ] || { echo "no kov in $BUILD" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
SIZE_MB=${SIZE_MB:-128}
TRIALS=${TRIALS:-40}
AHEAD_MS=${AHEAD_MS:-30}
DIR=${DIR:-$BUILD/benchdata/in-flight}
export LC_ALL=C.UTF-8
mkdir -p "$DIR"

echo "kov $KOV"
echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'), $(df -T "$DIR" | awk 'NR==2 {print $2}') at $DIR"
python3 - "$KOV" "$DIR" "$SIZE_MB" "$TRIALS" "$AHEAD_MS" <<'EOF'
import os, random, shutil, subprocess, sys, threading, time
kov, d, mb, trials, ahead = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
os.chdir(d)
line = 'foo line мир x\n'.encode()
old = (line * ((mb << 20) // len(line) + 1))[: mb << 20]
theirs = old.replace(b'l', b'L')
def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)
def kov_on(data, args):
    write('k.txt', data)
    subprocess.run([kov, 'k.txt'] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open('k.txt', 'rb') as f:
        return f.read()
# the roads whose run is short: kov reads first on every road
cases = [('same', '-f:foo -t:bar'), ('grows', '-f:foo -t:foofoo'), ('nocase', '-fic:FOO -t:bar'),
         ('reencode', '-any -encin:UTF-8 -encout:UTF-16LE')]
print('%-10s %7s %8s %12s %12s %6s' % ('case', 'trials', 'refused', 'read_theirs', 'theirs_after', 'lost'))
rng = random.Random(7)
for name, a in cases:
    args = a.split()
    kov_theirs = kov_on(theirs, args)
    kov_old = kov_on(old, args)
    after = theirs + kov_old[len(theirs):]
    refused = late = came_after = lost = 0
    for _ in range(trials):
        write('f.txt', old)
        fd = os.open('f.txt', os.O_WRONLY)
        t = threading.Thread(target=os.pwrite, args=(fd, theirs, 0))
        t.start()
        time.sleep(rng.random() * ahead / 1000)
        r = subprocess.run([kov, 'f.txt'] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t.join()
        os.close(fd)
        if b'changed while it was read' in r.stderr:
            refused += 1
        with open('f.txt', 'rb') as f:
            got = f.read()
        if got == theirs:
            pass
        elif got == kov_theirs:
            late += 1
        elif got == after:
            came_after += 1
        else:
            lost += 1
    print('%-10s %7d %8d %12d %12d %6d' % (name, trials, refused, late, came_after, lost), flush=True)
for p in ('f.txt', 'k.txt'):
    os.remove(p)
EOF
