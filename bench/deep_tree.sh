#!/bin/sh
# Extracting many members into one deep directory costs what a flat tree
# does: prints, for MEMBERS members (default 20000) in one directory at
# each DEPTH (default 1 57 112), the time of "bruzo -er" and of lhasa
# extracting the same archive.  The archive is written by python3 (small
# stored members under names of up to 230 bytes).  Each time is the best
# of RUNS runs (default 3).
#   deep_tree.sh BUILD_DIR [MEMBERS] [DEPTH...]
set -e
build=${1:-build}
bruzo=$(cd "$build" && pwd)/bruzo
members=${2:-20000}
[ $# -gt 2 ] && shift 2 || set -- 1 57 112
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

make_archive() {  # make_archive DEPTH FILE
  python3 - "$members" "$1" "$2" <<'PY'
import struct, sys
members, depth, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def crc16(d):
    c = 0
    for b in d:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c
data = b"x"
crc = crc16(data)
prefix = "D/" * depth
with open(out, "wb") as f:
    for k in range(members):
        name = (prefix + "%05d" % k).encode()
        body = (b"-lh0-" + struct.pack("<IIHHBB", len(data), len(data), 0, 0x21, 0x20, 1) +
                bytes([len(name)]) + name + struct.pack("<H", crc) + b"M" + struct.pack("<H", 0))
        f.write(bytes([len(body), sum(body) & 0xFF]) + body + data)
    f.write(b"\0")
PY
}

best() {  # best DIR COMMAND...: the least wall time of RUNS runs, in seconds
  dir=$1
  shift
  least=
  i=0
  while [ $i -lt "$runs" ]; do
    rm -rf "$dir/out" && mkdir "$dir/out"
    t=$(cd "$dir/out" && /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -n 1)
    least=$(echo "$t $least" | awk '{ print ($2 == "" || $1 < $2) ? $1 : $2 }')
    i=$((i + 1))
  done
  echo "$least"
}

printf '%8s  %5s  %9s  %9s\n' members depth bruzo lhasa
for depth in "$@"; do
  make_archive "$depth" "$work/ARC.LZH"
  b=$(best "$work" "$bruzo" -er ../ARC.LZH)
  if command -v lhasa >/dev/null 2>&1; then l=$(best "$work" lhasa xq ../ARC.LZH); else l=-; fi
  printf '%8s  %5s  %8ss  %8ss\n' "$members" "$depth" "$b" "$l"
done
