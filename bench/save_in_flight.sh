#!/bin/bash
# Another program's save still being written while kov reads the file: one
# write call of the whole file in place (python3's os.pwrite, its bytes
# already in memory), begun at random from AHEAD_MS milliseconds before kov
# starts to AFTER_MS after (kov reads once it has loaded its libraries).
# Counts the runs whose end lost that save: the file is then
# neither their save (kov refused, or wrote before it landed), nor kov's
# rewrite of it (kov read it finished), nor kov's rewrite of the old text
# with their save written over its start (their write came after kov's).
# usage: bench/save_in_flight.sh [build-dir]
#   SIZE_MB=128      file size
#   TRIALS=40        trials per case
#   AHEAD_MS=10      their write begins up to AHEAD_MS ms before kov,
#   AFTER_MS=30      or up to AFTER_MS ms after it starts
# A write that begins after kov has compared the bytes, while kov writes, is
# not seen (it takes no lock): such runs count as lost too.
#   DIR=path         where the files live (default: build-dir/benchdata)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/build_name.sh
BUILD=$(readlink -f "${1:-build-bench}")
KOV="$BUILD/kov"
[ -x "$KOV" ] || { echo "no kov in $BUILD" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
SIZE_MB=${SIZE_MB:-128}
TRIALS=${TRIALS:-40}
AHEAD_MS=${AHEAD_MS:-10}
AFTER_MS=${AFTER_MS:-30}
DIR=${DIR:-$BUILD/benchdata/in-flight}
export LC_ALL=C.UTF-8
mkdir -p "$DIR"

echo "kov $(build_name "$BUILD")"
echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'), $(df -T "$DIR" | awk 'NR==2 {print $2}')"
python3 - "$KOV" "$DIR" "$SIZE_MB" "$TRIALS" "$AHEAD_MS" "$AFTER_MS" <<'EOF'
import os, random, shutil, subprocess, sys, threading, time
kov, d, mb, trials = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ahead, after = float(sys.argv[5]) / 1000, float(sys.argv[6]) / 1000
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
    over = theirs + kov_old[len(theirs):]
    refused = late = came_after = lost = 0
    for _ in range(trials):
        write('f.txt', old)
        fd = os.open('f.txt', os.O_WRONLY)
        t = threading.Thread(target=os.pwrite, args=(fd, theirs, 0))
        at = rng.uniform(-ahead, after)
        if at < 0:
            t.start()
            time.sleep(-at)
        p = subprocess.Popen([kov, 'f.txt'] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if at >= 0:
            time.sleep(at)
            t.start()
        err = p.communicate()[1]
        t.join()
        os.close(fd)
        if b'changed while it was read' in err:
            refused += 1
        with open('f.txt', 'rb') as f:
            got = f.read()
        if got == theirs:
            pass
        elif got == kov_theirs:
            late += 1
        elif got == over:
            came_after += 1
        else:
            lost += 1
    print('%-10s %7d %8d %12d %12d %6d' % (name, trials, refused, late, came_after, lost), flush=True)
for p in ('f.txt', 'k.txt'):
    os.remove(p)
EOF
