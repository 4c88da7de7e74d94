#!/usr/bin/env bash
# Adding inputs where nearly every string has many earlier strings sharing
# a long prefix, on one processor, against a second build (the one before a
# change to the match search, say).
#
#   long_chains.sh BRUZO OTHER-BRUZO [RUNS]
#
# Each input is a directory of generated files:
#
#   tiny-runs20    200 files of 2,000 bytes: runs of 20 "x", each followed by a 2-byte counter
#   tiny-runs8     200 files of 4,000 bytes: runs of 8 "x", each followed by a 2-byte counter
#   tiny-runs16    200 files of 6,000 bytes: runs of 16 "x", each followed by a 2-byte counter
#   small-runs12   20 files of 30,000 bytes: runs of 12 "x", each followed by a 2-byte counter
#   small-runs40   20 files of 30,000 bytes: runs of 40 "x", each followed by a 2-byte counter
#   small-runs50   60 files of 30,000 bytes: runs of 50 "x", each followed by a 2-byte counter
#   large-runs50   one file of 2,000,000 bytes: runs of 50 "x", each followed by a 2-byte counter
#   large-runs200  one file of 2,000,000 bytes: runs of 200 "x", each followed by a 4-byte counter
#   large-runs1000 one file of 2,000,000 bytes: runs of 1000 "x", each followed by a 4-byte counter
#   prefix8        one file of 2,000,000 bytes: lines of one 8-byte prefix and 3 digits
#   prefix16       one file of 2,000,000 bytes: lines of one 16-byte prefix and 2 digits
#
# A member pays for the search it starts with before any switch to another
# can act, so the many small files show that start-up cost.  Both builds
# must write the same archive; the script says so when they do not.  Each
# figure is the best of RUNS runs (default 5), the two builds' runs taken
# by turns; the ratio is BRUZO's time over OTHER's.  A failed run stops the
# script.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/timing.sh"

[ $# -ge 2 ] || { echo "usage: long_chains.sh BRUZO OTHER-BRUZO [RUNS]" >&2; exit 1; }
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
bruzo=$(abs "$1")
other=$(abs "$2")
runs=${3:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# runs DIR FILES BYTES RUN WIDTH: FILES files of BYTES bytes, runs of RUN "x"
# each followed by a big-endian counter of WIDTH bytes (each file's counter
# starting elsewhere).
runs_of() {
  mkdir -p "$1"
  python3 - "$@" <<'EOF'
import sys
d, files, size, run, width = sys.argv[1], *map(int, sys.argv[2:6])
for k in range(files):
    out = bytearray(); i = k * 7
    while len(out) < size:
        out += b"x" * run + (i % (256 ** width)).to_bytes(width, "big"); i += 1
    open("%s/F%03d.BIN" % (d, k), "wb").write(out[:size])
EOF
}
runs_of "$work/tiny-runs20" 200 2000 20 2
runs_of "$work/tiny-runs8" 200 4000 8 2
runs_of "$work/tiny-runs16" 200 6000 16 2
runs_of "$work/small-runs12" 20 30000 12 2
runs_of "$work/small-runs40" 20 30000 40 2
runs_of "$work/small-runs50" 60 30000 50 2
runs_of "$work/large-runs50" 1 2000000 50 2
runs_of "$work/large-runs200" 1 2000000 200 4
runs_of "$work/large-runs1000" 1 2000000 1000 4
# lines PREFIX DIGITS: one file of 2,000,000 bytes, lines of PREFIX and DIGITS random digits.
lines() {
  mkdir -p "$work/prefix${#1}"
  awk -v p="$1" -v d="$2" 'BEGIN { srand(3); while (n < 2000000) { s = sprintf("%s%0" d "d\n", p, int(rand() * 10 ^ d)); printf "%s", s; n += length(s) } }' \
    | head -c 2000000 > "$work/prefix${#1}/F00.TXT"
}
lines abcdefgh 3
lines abcdefghijklmnop 2

clean_a() { rm -f ../A.LZH; }
clean_b() { rm -f ../B.LZH; }
ms() { awk -v n="$1" 'BEGIN { printf "%9.1f ms", n / 1e6 }'; }
for d in tiny-runs20 tiny-runs8 tiny-runs16 small-runs12 small-runs40 small-runs50 large-runs50 large-runs200 large-runs1000 prefix8 prefix16; do
  cd "$work/$d"
  # The two builds' runs by turns, so that a change of the machine's
  # speed meets both alike.
  t_a="" t_b=""
  for _ in $(seq "$runs"); do
    t=$(time_once clean_a taskset -c 0 "$bruzo" -a ../A.LZH '*')
    if [ -z "$t_a" ] || [ "$t" -lt "$t_a" ]; then t_a=$t; fi
    t=$(time_once clean_b taskset -c 0 "$other" -a ../B.LZH '*')
    if [ -z "$t_b" ] || [ "$t" -lt "$t_b" ]; then t_b=$t; fi
  done
  same=same
  cmp -s ../A.LZH ../B.LZH || same="ARCHIVES DIFFER"
  printf '%-15s bruzo %s   other %s   ratio %6.2f   %s\n' "$d" "$(ms "$t_a")" "$(ms "$t_b")" \
    "$(awk -v a="$t_a" -v b="$t_b" 'BEGIN { print a / b }')" "$same"
done
