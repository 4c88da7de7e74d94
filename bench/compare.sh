#!/bin/sh
# Prints, for one mixed corpus in one run, bruzo's compression and
# decompression speed beside gzip -6 (compressing, one gzip member per
# file) and bsdtar, 7zz and lhasa (decoding the same LHA archive), as
# ratios, and the peak memory of the bruzo process against its 4 MiB goal.
#   compare.sh BUILD_DIR [CORPUS_MB]
# The archive the readers decode is bruzo's own when "bruzo -a" works,
# otherwise one written by jlha.  Each figure is the best of RUNS runs
# (default 5), each tool's runs back to back.  The sides are not pinned:
# bruzo uses every processor the process may run on (files compressed
# side by side, members expanded ahead), gzip, bsdtar, 7zz and lhasa one
# each; bench/processors.sh compares them pinned to the same processors,
# interleaved.  A timed command that fails stops the benchmark, and
# bruzo's archive must test OK with bruzo and lhasa and extract to the
# corpus.
set -e
. "$(cd "$(dirname "$0")" && pwd)/verify.sh"
build=${1:-build}
corpus_mb=${2:-32}
bruzo=$(cd "$build" && pwd)/bruzo
bench=$(cd "$build" && pwd)/bench/bench_codec
runs=${RUNS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
corpus=$work/corpus
mkdir -p "$corpus"

# ---- Corpus: text, source, binaries and already compressed files, flat,
# under short upper-case names (the archive keeps names, not directories).
take() {  # take PREFIX BUDGET_BYTES FIND_ARGS...: copies files until the budget is spent
  prefix=$1
  budget=$2
  shift 2
  n=0
  find "$@" -type f -size +2k -size -4M 2>/dev/null | LC_ALL=C sort | while read -r f; do
    [ "$budget" -gt 0 ] || break
    [ -r "$f" ] || continue
    size=$(stat -c %s "$f")
    n=$((n + 1))
    ext=$(printf '%s' "${f##*.}" | tr -cd 'A-Za-z' | cut -c1-3 | tr a-z A-Z)
    cp "$f" "$corpus/$(printf '%s%05d' "$prefix" "$n").${ext:-BIN}" 2>/dev/null || continue
    budget=$((budget - size))
  done
}
mb=$((1024 * 1024))
take T $((corpus_mb * mb * 25 / 100)) /usr/share/doc /usr/share/common-licenses -not -name '*.gz' -not -name '*.xz'
take S $((corpus_mb * mb * 25 / 100)) /usr/include -name '*.h'
take B $((corpus_mb * mb * 40 / 100)) /usr/bin /usr/lib/x86_64-linux-gnu -name '*' -perm -u+x
take Z $((corpus_mb * mb * 10 / 100)) /usr/share/doc -name '*.gz'
files=$(cd "$corpus" && ls | wc -l)
total=$(cat "$corpus"/* | wc -c)
echo "corpus: $files files, $total bytes (text, source, binaries, compressed files)"
# bruzo compresses whole files on one worker for each processor it may
# run on (a large file's chunks searched by the workers that wait), and
# expands members ahead on all but one from three processors on; gzip
# runs on one.
echo "processors: $(nproc); bruzo uses every one of them"

# ---- Timing: best wall-clock seconds of $runs runs of a command.
now() { date +%s.%N; }
best() {
  b=""
  i=0
  while [ $i -lt $runs ]; do
    t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "benchmark stopped: status $? from: $*" >&2; return 1; }
    t1=$(now)
    b=$(echo "$t0 $t1 ${b:-999999}" | awk '{ d = $2 - $1; print (d < $3 ? d : $3) }')
    i=$((i + 1))
  done
  echo "$b"
}
mbs() { echo "$total $1" | awk '{ printf "%8.1f MB/s", $1 / $2 / 1e6 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%5.2f", $1 / $2 }'; }

peak_kb() {  # peak resident memory of a command, in KiB
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o "$work/mem" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$work/mem"
  else
    echo "?"
  fi
}

cd "$corpus"

# ---- The archive: bruzo's own when add works, else jlha's.
archive=$work/ALL.BZO
add_archive() { rm -f "$archive"; "$bruzo" -a "$archive" '*' >/dev/null 2>&1 && [ -s "$archive" ]; }
if add_archive && bsdtar -tf "$archive" >/dev/null 2>&1; then
  source="bruzo -a"
  verify_archive "$bruzo" "$archive" "$corpus"
  t_ours_enc=$(best add_archive) || exit 1
  enc_what="bruzo -a (whole process)"
else
  source="jlha a1q"
  rm -f "$archive"
  jlha a1q "$archive" * >/dev/null
  t_ours_enc=$(best "$bench" --encode-files *) || exit 1
  enc_what="bench_codec --encode-files (in process)"
fi
echo "archive: $(stat -c %s "$archive") bytes, written by $source"
echo

# ---- Compressing.
t_gzip=$(best sh -c 'gzip -6 -c * >/dev/null') || exit 1
echo "compressing                         seconds     speed      ours vs it"
printf '  %-32s %7.3f %s\n' "ours: $enc_what" "$t_ours_enc" "$(mbs "$t_ours_enc")"
printf '  %-32s %7.3f %s   %s  (goal >= 1.00)\n' "gzip -6" "$t_gzip" "$(mbs "$t_gzip")" "$(ratio "$t_gzip" "$t_ours_enc")"
echo

# ---- Decoding the same archive.
t_ours_dec=$(best "$bench" --decode-archive "$archive") || exit 1
echo "decoding (output to /dev/null)      seconds     speed      ours vs it"
t_ours_nocrc=$(best "$bench" --decode-archive "$archive" --no-crc) || exit 1
printf '  %-32s %7.3f %s\n' "ours: decoder + CRC (in process)" "$t_ours_dec" "$(mbs "$t_ours_dec")"
printf '  %-32s %7.3f %s\n' "ours: decoder alone (in process)" "$t_ours_nocrc" "$(mbs "$t_ours_nocrc")"
t_print=$(best sh -c "\"$bruzo\" -p \"$archive\" >/dev/null") || exit 1
if [ "$("$bruzo" -p "$archive" | wc -c)" -lt "$total" ]; then
  echo "benchmark stopped: bruzo -p printed less than the corpus holds" >&2
  exit 1
fi
printf '  %-32s %7.3f %s\n' "ours: bruzo -p (whole process)" "$t_print" "$(mbs "$t_print")"
# The ratio is against what a user runs, bruzo -p.
t_ours_user=$t_print
against="bruzo -p"
echo "  (ratios: the tool's time over that of $against)"
for tool in "bsdtar -xOf" "7zz e -so" "lhasa p"; do
  set -- $tool
  command -v "$1" >/dev/null 2>&1 || { printf '  %-32s (not installed)\n' "$tool"; continue; }
  if t=$(best sh -c "$tool \"$archive\" >/dev/null"); then
    goal=""
    [ "$1" = bsdtar ] && goal="  (goal >= 1.50)"
    printf '  %-32s %7.3f %s   %s%s\n' "$tool" "$t" "$(mbs "$t")" "$(ratio "$t" "$t_ours_user")" "$goal"
  else
    echo "benchmark stopped: $tool failed on $archive" >&2
    exit 1
  fi
done
echo

# ---- Peak memory of the bruzo process (goal: under 4096 KiB).
echo "peak memory (KiB, goal < 4096)"
if [ "$source" = "bruzo -a" ]; then
  rm -f "$work/MEM.BZO"
  printf '  %-32s %s\n' "bruzo -a" "$(peak_kb "$bruzo" -a "$work/MEM.BZO" '*')"
  printf '  %-32s %s\n' "bruzo -p" "$(peak_kb "$bruzo" -p "$archive")"
  printf '  %-32s %s\n' "bruzo -t" "$(cd "$work" && peak_kb "$bruzo" -t "$archive")"
fi
printf '  %-32s %s\n' "bench_codec --decode-archive" "$(peak_kb "$bench" --decode-archive "$archive")"
