#!/bin/sh
# bruzo against the fastest programs of its family, job by job.
#
#   anchors.sh [BUILD-DIR | PATH-TO-BRUZO] [CORPUS-DIR] [RUNS]
#
# Each row times bruzo (A) and its anchor (B) by turns, A B A B ..., RUNS
# pairs (default 7) after one untimed run of each, and takes the ratio A/B
# pair by pair, so that a drift of the machine's speed between pairs does
# not move it; the table shows the median ratio beside its goal, and the
# median seconds of each side.  Both sides of a row are pinned with taskset
# to the same processors: the first one this process may use ("one"), or
# all of them ("all").  The gzip-family programs read one tar of the same
# files (ALL.TAR), and their output is checked to decode to it.
#
#   add, one      bruzo -a ARC '*'        libdeflate-gzip -6 -c ALL.TAR
#   add, all      bruzo -a ARC '*'        pigz -6 -c ALL.TAR
#   add, one      bruzo -a on RUNS-N      gzip -6 -c RUNS-N
#   print, one    bruzo -p ARC            libdeflate-gunzip -c ALL.TAR.GZ
#   extract, all  bruzo -eo ARC           tar -xf ALL.TAR (not compressed)
#   test, all     bruzo -t ARC            cat ALL.TAR (the same bytes, read once)
#
# RUNS-N is one file of 4 MiB, runs of N bytes "x" each followed by a
# 4-byte big-endian counter, for N = 100, 250 and 1000: inputs where nearly
# every string shares a long prefix with many earlier ones; the goal holds
# for the worst of them.  Outputs go to files, except -p, gunzip and cat,
# whose output goes to /dev/null; extraction starts in an empty directory
# each time.
#
# CORPUS-DIR defaults to the mixed corpus of bench/corpus.sh (32 MB).  Run
# as root, the script installs libdeflate-tools and pigz when they are
# missing; otherwise it names what is missing and stops.  Every timed
# command must succeed, and what each row wrote is checked (the archives
# test OK with bruzo and lhasa and extract to their files, -p prints every
# member's bytes, the extracted tree equals the corpus); otherwise the
# benchmark stops with a message.
set -eu
runs=${3:-7}
bench=$(cd "$(dirname "$0")" && pwd)
. "$bench/verify.sh"
. "$bench/corpus.sh"
bruzo=$(bruzo_at "${1:-build}")

stop() { echo "benchmark stopped: $*" >&2; exit 1; }

missing=""
for tool in libdeflate-gzip pigz; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
if [ -n "$missing" ] && [ "$(id -u)" -eq 0 ]; then
  echo "installing libdeflate-tools and pigz"
  apt-get install -y -q libdeflate-tools pigz > /dev/null || { echo "anchors.sh: apt-get could not install libdeflate-tools and pigz" >&2; exit 1; }
fi
missing=""
for tool in taskset gzip tar cat python3 libdeflate-gzip libdeflate-gunzip pigz; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "anchors.sh needs:$missing (Debian: libdeflate-tools, pigz; run it as root to install them)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/src"
fill_corpus "$work/src" "${2:-}"
cd "$work/src"
tar -cf "$work/ALL.TAR" -- * || stop "tar could not make ALL.TAR"
"$bruzo" -a "$work/ARC" '*' > /dev/null 2>&1 || stop "bruzo -a ARC '*' failed"
verify_archive "$bruzo" "$work/ARC.BZO" "$work/src"
libdeflate-gzip -6 -c "$work/ALL.TAR" > "$work/ALL.TAR.GZ" || stop "libdeflate-gzip could not compress ALL.TAR"

# The long-prefix inputs, each in a directory of its own.
for run in 100 250 1000; do
  mkdir "$work/runs$run"
  python3 - "$work/runs$run/RUNS.BIN" "$run" <<'EOF'
import sys
path, run = sys.argv[1], int(sys.argv[2])
size = 4 * 1024 * 1024
out = bytearray()
i = 0
while len(out) < size:
    out += b"x" * run + i.to_bytes(4, "big")
    i += 1
open(path, "wb").write(out[:size])
EOF
done

# The processors this process may run on, in order.
all=$(allowed_processors)
count=$(echo "$all" | wc -l)
one=$(echo "$all" | head -n 1)
every=$(echo "$all" | paste -sd, -)

now() { date +%s%N; }
# timed CPUS DIR SETUP COMMAND: nanoseconds of one run of the shell
# command COMMAND in DIR, pinned to CPUS, SETUP (a shell function, or :)
# run untimed before it; standard output to /dev/null unless COMMAND
# sends it elsewhere.  A failed run stops the benchmark.
timed() {
  t_cpus=$1 t_dir=$2
  "$3"
  t0=$(now)
  status=0
  (cd "$t_dir" && eval "taskset -c \"\$t_cpus\" $4") > /dev/null 2> "$work/stderr" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "benchmark stopped: status $status from: $4 (in $t_dir, on processors $t_cpus): $(tail -n 3 "$work/stderr")" >&2
    return 1
  fi
  echo $(($(now) - t0))
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# pair JOB GOAL CPUS DIR SETUP-A A SETUP-B B: one row of the table, A
# being bruzo's command and B its anchor's.
pair() {
  p_job=$1 p_goal=$2 p_cpus=$3 p_dir=$4 p_setup_a=$5 p_a=$6 p_setup_b=$7 p_b=$8
  timed "$p_cpus" "$p_dir" "$p_setup_a" "$p_a" > /dev/null || exit 1
  timed "$p_cpus" "$p_dir" "$p_setup_b" "$p_b" > /dev/null || exit 1
  : > "$work/rounds"
  i=0
  while [ $i -lt "$runs" ]; do
    a=$(timed "$p_cpus" "$p_dir" "$p_setup_a" "$p_a") || exit 1
    b=$(timed "$p_cpus" "$p_dir" "$p_setup_b" "$p_b") || exit 1
    echo "$a $b" >> "$work/rounds"
    i=$((i + 1))
  done
  p_ratio=$(awk '{ print $1 / $2 }' "$work/rounds" | median)
  echo "$p_ratio" > "$work/ratio"
  printf '%-64s %7.2f %8s %9.3f %9.3f\n' "$p_job" "$p_ratio" "$p_goal" \
    "$(awk '{ print $1 / 1e9 }' "$work/rounds" | median)" \
    "$(awk '{ print $2 / 1e9 }' "$work/rounds" | median)"
}
# same_bytes GZIP-FILE FILE: the gzip file decodes to FILE.
same_bytes() { gzip -dc "$1" | cmp -s - "$2" || stop "$1 does not decode to $2"; }

no_archive() { rm -f "$work/ARC.BZO"; }
no_runs_archive() { rm -f "$work/RUNS.BZO"; }
empty_out() { rm -rf "$work/out"; mkdir "$work/out"; }

echo "processors: $count (one: processor $one)"
printf '%-64s %7s %8s %9s %9s\n' job ratio goal "bruzo s" "anchor s"

pair "-a, one processor, against libdeflate-gzip -6" "<= 1.00" "$one" "$work/src" \
  no_archive "\"\$bruzo\" -a ../ARC '*'" : "libdeflate-gzip -6 -c ../ALL.TAR > ../OUT.GZ"
verify_archive "$bruzo" "$work/ARC.BZO" "$work/src"
same_bytes "$work/OUT.GZ" "$work/ALL.TAR"

pair "-a, all processors, against pigz -6" "<= 0.80" "$every" "$work/src" \
  no_archive "\"\$bruzo\" -a ../ARC '*'" : "pigz -6 -c ../ALL.TAR > ../OUT.GZ"
verify_archive "$bruzo" "$work/ARC.BZO" "$work/src"
same_bytes "$work/OUT.GZ" "$work/ALL.TAR"

worst=0
for run in 100 250 1000; do
  pair "-a, one processor, 4 MiB of $run-byte runs, against gzip -6" "<= 2.00" "$one" "$work/runs$run" \
    no_runs_archive "\"\$bruzo\" -a ../RUNS RUNS.BIN" : "gzip -6 -c RUNS.BIN > ../OUT.GZ"
  verify_archive "$bruzo" "$work/RUNS.BZO" "$work/runs$run"
  same_bytes "$work/OUT.GZ" "$work/runs$run/RUNS.BIN"
  rm -f "$work/RUNS.BZO"
  worst=$(awk -v w="$worst" '{ print ($1 > w ? $1 : w) }' "$work/ratio")
done
printf '%-64s %7.2f %8s\n' "-a, one processor, the worst of the runs, against gzip -6" "$worst" "<= 2.00"

pair "-p ARC >/dev/null, one processor, against libdeflate-gunzip -c" "<= 1.00" "$one" "$work" \
  : "\"\$bruzo\" -p ARC" : "libdeflate-gunzip -c ALL.TAR.GZ"
# What -p prints: the banner, the archive's name, each member under its
# title and followed by a line break, the count.
(cd "$work" && "$bruzo" -p ARC) > "$work/printed" || stop "bruzo -p ARC failed"
{
  head -n 2 "$work/printed"
  n=0
  for f in *; do
    printf '===== %s =====\n' "$f"
    cat -- "$f"
    echo
    n=$((n + 1))
  done
  printf '  %d Files Extracted\n' "$n"
} | cmp -s - "$work/printed" || stop "bruzo -p ARC did not print every member's bytes"
rm -f "$work/printed"
libdeflate-gunzip -c "$work/ALL.TAR.GZ" | cmp -s - "$work/ALL.TAR" || stop "libdeflate-gunzip did not give back ALL.TAR"

pair "-eo, all processors, against tar -xf (not compressed)" "<= 1.00" "$every" "$work/out" \
  empty_out "\"\$bruzo\" -eo ../ARC" empty_out "tar -xf ../ALL.TAR"
empty_out
(cd "$work/out" && "$bruzo" -eo ../ARC > /dev/null) || stop "bruzo -eo ARC failed"
diff -r "$work/src" "$work/out" > /dev/null || stop "the files bruzo -eo extracted differ from the corpus"
empty_out
(cd "$work/out" && tar -xf ../ALL.TAR) || stop "tar -xf ALL.TAR failed"
diff -r "$work/src" "$work/out" > /dev/null || stop "the files tar extracted differ from the corpus"
rm -rf "$work/out"

pair "-t, all processors, against cat of the same bytes" "<= 2.00" "$every" "$work" \
  : "\"\$bruzo\" -t ARC" : "cat ALL.TAR"
(cd "$work" && "$bruzo" -t ARC) > "$work/tested" 2>&1 || stop "bruzo -t ARC failed"
! grep -q 'CRC Error\|Corrupted' "$work/tested" || stop "bruzo -t ARC found an error"
