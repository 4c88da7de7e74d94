#!/bin/sh
# Adding inputs where nearly every string has many earlier strings sharing
# a long prefix, on one processor and on all, against a second build (the
# one before a change to the match search, say) and against gzip -6 on one
# processor.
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
#   runs100        one file of 4 MiB: runs of 100 "x", each followed by a 4-byte counter
#   runs250        one file of 4 MiB: the same with runs of 250
#   runs1000       one file of 4 MiB: the same with runs of 1000
#   period2 .. period16
#                  one file of 4 MiB: stretches of 120 bytes of a random word of
#                  2, 3, 5, 8 or 16 bytes, each followed by a 2-byte counter
#   runs-random    one file of 4 MiB: runs of 100 to 200 "x" between random bytes
#   blocks         one file of 4 MiB: a random block of 3,000 bytes over and
#                  over, one byte of it changed in each copy
#
# and inputs where the hash chains grow long in some stretches and the
# trie's walks in others, so that each search is slow where the other is
# quick: "lines" are 16 random bytes, the same in every line, and 2 random
# ones (each string shares 16 bytes with nearly every line in the window);
# "stretches" are stretches of a random word of 17 bytes (a period the
# chains do not know), 60 to 255 bytes long, each followed by a random byte;
# "prefixes" are prefixes of one random text, 1 to 128 bytes long, each
# followed by a byte that does not go on with it (strings sharing prefixes
# of every length, with no period):
#
#   mixed-period17 one file of 4 MiB: 32 KiB of lines and 32 KiB of stretches by turns
#   mixed-prefixes one file of 4 MiB: 32 KiB of lines and 32 KiB of prefixes by turns
#   deep-then-lines one file of 4 MiB: 8 KiB of stretches and 24 KiB of lines by turns
#   files-period17 140 files of 30,000 bytes: lines and stretches by turns
#   files-prefixes 140 files of 30,000 bytes: lines and prefixes by turns
#
# and inputs for the chains' search by the bytes up to the next that must
# agree (each one file of 4 MiB of lines: a start, then 2 random bytes but
# where said otherwise):
#
#   lines12        a 12-byte start, walked in a lower level's chain
#   lines40-prefixes a 40-byte start, then a prefix of one text, 0 to 100
#                  bytes long, and a byte that does not go on with it
#   decoys         half of them a 16-byte start and one fixed byte, half
#                  the same but for the start's first byte: the bytes after
#                  that first byte are as common as the start
#   lines-64-starts one of 64 starts of 16 bytes that differ only in their
#                  first byte
#   lines-period17 a start of 20 to 60 bytes of a word of 17 (a period the
#                  chains do not know)
#
# and inputs for the search after a match, which starts in the chain of the
# bytes up to the first that must agree, at every level (each one file of
# 4 MiB):
#
#   runs8          runs of 8 "x", each followed by a 2-byte counter
#   runs-short     runs of 4 to 8 "x" between random bytes (the best string
#                  often the one just before)
#   after-match    lines of 3 random bytes, one 12-byte body and a random
#                  byte; a tenth repeat the 3 bytes of a line whose body
#                  has one byte changed, so that after the match up to
#                  that byte the bytes up to the next that must agree are
#                  those of every line's body
#
# A member pays for the search it starts with before any switch to another
# can act, so the many small files show that start-up cost.  Both builds
# must write the same archives, on one processor and on all; the script
# says so when they do not.  Each
# figure is the best of RUNS runs (default 5), the runs of both builds and
# of gzip -6 (over a tar of the same files, made before the timing) taken
# by turns; the ratios are BRUZO's time over OTHER's and over gzip's, on
# one processor and (the second line of each input) on all.  A failed run
# stops the script.
set -eu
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
# lines PREFIX DIGITS: one file of 2,000,000 bytes, lines of PREFIX and DIGITS random digits
# (the last line cut at the size).
lines() {
  mkdir -p "$work/prefix${#1}"
  awk -v p="$1" -v d="$2" -v size=2000000 'BEGIN { srand(3); while (n < size) {
      s = sprintf("%s%0" d "d\n", p, int(rand() * 10 ^ d)); if (n + length(s) > size) s = substr(s, 1, size - n)
      printf "%s", s; n += length(s) } }' > "$work/prefix${#1}/F00.TXT"
}
lines abcdefgh 3
lines abcdefghijklmnop 2
# stretches DIR PERIOD LENGTH WIDTH: one file of 4 MiB, stretches of LENGTH
# bytes of a random word of PERIOD bytes ("x" for 1), each followed by a
# big-endian counter of WIDTH bytes (by a random byte when WIDTH is 0, the
# stretches then from half to all of LENGTH long).
stretches() {
  mkdir -p "$1"
  python3 - "$@" <<'EOF'
import random, sys
d, period, length, width = sys.argv[1], *map(int, sys.argv[2:5])
rng = random.Random(period * 1000 + length)
word = bytes(rng.randrange(256) for _ in range(period)) if period > 1 else b"x"
out = bytearray(); i = 0
while len(out) < 4 << 20:
    n = length if width else rng.randint(length // 2, length)
    out += (word * (n // period + 1))[:n]
    out += i.to_bytes(width, "big") if width else bytes([rng.randrange(256)])
    i = (i + 1) % (256 ** max(width, 1))
open(d + "/F00.BIN", "wb").write(out[: 4 << 20])
EOF
}
stretches "$work/runs100" 1 100 4
stretches "$work/runs250" 1 250 4
stretches "$work/runs1000" 1 1000 4
for p in 2 3 5 8 16; do stretches "$work/period$p" "$p" 120 2; done
stretches "$work/runs-random" 1 200 0
mkdir -p "$work/blocks"
python3 - "$work/blocks/F00.BIN" <<'EOF'
import random, sys
rng = random.Random(5); block = bytearray(rng.randrange(256) for _ in range(3000)); out = bytearray()
while len(out) < 4 << 20:
    block[rng.randrange(3000)] = rng.randrange(256); out += block
open(sys.argv[1], "wb").write(out[: 4 << 20])
EOF
python3 - "$work" <<'EOF'
import os, random, sys
work = sys.argv[1]
rng = random.Random(9)
start = bytes(rng.randrange(256) for _ in range(16))
text = bytes(rng.randrange(256) for _ in range(300))
word = bytes(rng.randrange(256) for _ in range(17))
def lines(n):
    b = bytearray()
    while len(b) < n: b += start + bytes(rng.randrange(256) for _ in range(2))
    return b[:n]
def stretches(n):
    b = bytearray()
    while len(b) < n:
        k = rng.randint(60, 255); b += (word * (k // 17 + 1))[:k] + bytes([rng.randrange(256)])
    return b[:n]
def prefixes(n):
    b = bytearray()
    while len(b) < n:
        k = rng.randint(1, 128); b += text[:k] + bytes([text[k] ^ 0x80])
    return b[:n]
def by_turns(name, parts):
    os.makedirs(work + "/" + name)
    b = bytearray()
    while len(b) < 4 << 20:
        for make, n in parts: b += make(n)
    open(work + "/" + name + "/F00.BIN", "wb").write(b[: 4 << 20])
by_turns("mixed-period17", [(lines, 32768), (stretches, 32768)])
by_turns("mixed-prefixes", [(lines, 32768), (prefixes, 32768)])
by_turns("deep-then-lines", [(stretches, 8192), (lines, 24576)])
for name, deep in (("files-period17", stretches), ("files-prefixes", prefixes)):
    os.makedirs(work + "/" + name)
    for k in range(140):
        open("%s/%s/F%03d.BIN" % (work, name, k), "wb").write((lines if k % 2 == 0 else deep)(30000))
def lines_of(name, line):
    os.makedirs(work + "/" + name)
    b = bytearray()
    while len(b) < 4 << 20: b += line()
    open(work + "/" + name + "/F00.BIN", "wb").write(b[: 4 << 20])
two = lambda: bytes(rng.randrange(256) for _ in range(2))
lines_of("lines12", lambda: start[:12] + two())
start40 = bytes(rng.randrange(256) for _ in range(40))
def prefix_line():
    k = rng.randint(0, 100)
    return start40 + text[:k] + bytes([text[k] ^ 0x80])
lines_of("lines40-prefixes", prefix_line)
fixed = rng.randrange(256)
decoy = bytes([start[0] ^ 1]) + start[1:]
lines_of("decoys", lambda: (start if rng.random() < 0.5 else decoy) + bytes([fixed, rng.randrange(256)]))
starts = [bytes([i]) + start[1:] for i in range(64)]
lines_of("lines-64-starts", lambda: rng.choice(starts) + two())
lines_of("lines-period17", lambda: (word * 4)[: rng.randint(20, 60)] + two())
counter = [0]
def run8():
    counter[0] += 1
    return b"x" * 8 + (counter[0] % 65536).to_bytes(2, "big")
lines_of("runs8", run8)
lines_of("runs-short", lambda: b"x" * rng.randint(4, 8) + bytes([rng.randrange(256)]))
body = bytes(rng.randrange(256) for _ in range(12))
heads = []
def after_match():
    r = rng.random()
    if r < 0.1 and heads:
        return rng.choice(heads[-200:]) + body + bytes([rng.randrange(256)])
    head = bytes(rng.randrange(256) for _ in range(3))
    if r < 0.2:
        heads.append(head)
        changed = bytearray(body); changed[rng.randint(5, 11)] ^= 0x55
        return head + bytes(changed) + bytes([rng.randrange(256)])
    return head + body + bytes([rng.randrange(256)])
lines_of("after-match", after_match)
EOF

clean_a() { rm -f ../A.LZH; }
clean_b() { rm -f ../B.LZH; }
ms() { awk -v n="$1" 'BEGIN { printf "%8.1f ms", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%6.2f", a / b }'; }
for d in tiny-runs20 tiny-runs8 tiny-runs16 small-runs12 small-runs40 small-runs50 large-runs50 large-runs200 \
    large-runs1000 prefix8 prefix16 runs100 runs250 runs1000 period2 period3 period5 period8 period16 \
    runs-random blocks mixed-period17 mixed-prefixes deep-then-lines files-period17 files-prefixes lines12 \
    lines40-prefixes decoys lines-64-starts lines-period17 runs8 runs-short after-match; do
  cd "$work/$d"
  tar -cf ../all.tar -- *
  # The runs by turns, so that a change of the machine's speed meets all alike.
  t_a="" t_b="" t_g="" t_aa="" t_ba="" same=same
  for _ in $(seq "$runs"); do
    t=$(time_once clean_a taskset -c 0 "$bruzo" -a ../A.LZH '*')
    if [ -z "$t_a" ] || [ "$t" -lt "$t_a" ]; then t_a=$t; fi
    t=$(time_once clean_b taskset -c 0 "$other" -a ../B.LZH '*')
    if [ -z "$t_b" ] || [ "$t" -lt "$t_b" ]; then t_b=$t; fi
    cmp -s ../A.LZH ../B.LZH || same="ARCHIVES DIFFER"
    t=$(time_once : taskset -c 0 gzip -6 -c ../all.tar)
    if [ -z "$t_g" ] || [ "$t" -lt "$t_g" ]; then t_g=$t; fi
    t=$(time_once clean_a "$bruzo" -a ../A.LZH '*')
    if [ -z "$t_aa" ] || [ "$t" -lt "$t_aa" ]; then t_aa=$t; fi
    t=$(time_once clean_b "$other" -a ../B.LZH '*')
    if [ -z "$t_ba" ] || [ "$t" -lt "$t_ba" ]; then t_ba=$t; fi
    cmp -s ../A.LZH ../B.LZH || same="ARCHIVES DIFFER"
  done
  printf '%-15s bruzo %s  other %s  gzip -6 %s  /other %s  /gzip %s  %s\n' "$d" "$(ms "$t_a")" "$(ms "$t_b")" \
    "$(ms "$t_g")" "$(ratio "$t_a" "$t_b")" "$(ratio "$t_a" "$t_g")" "$same"
  printf '%-15s bruzo %s  other %s  all processors       /other %s  /gzip %s\n' "" "$(ms "$t_aa")" "$(ms "$t_ba")" \
    "$(ratio "$t_aa" "$t_ba")" "$(ratio "$t_aa" "$t_g")"
done
