#!/bin/sh
# How adding and testing scale with the processors bruzo may run on.
#
#   processors.sh [BUILD-DIR | PATH-TO-BRUZO] [CORPUS-DIR] [RUNS]
#
# For 1, 2, 4, 8 and all of the processors this process may use, both
# programs are pinned to the same first N of them with taskset, and each of
# RUNS rounds (default 7) times, one after the other,
#
#   bruzo -a ARC '*'          in a copy of the corpus, next to
#   gzip -6 -c * > OUT        (one gzip member per file, on one processor)
#
# and the ratio of the two times is taken round by round, so that a drift
# of the machine's speed between rounds does not move it; the table shows
# the median ratio, the median times and bruzo's largest peak resident
# memory, beside its goal (4 MiB on one processor, 1.5 MiB more for each
# further one).  Then the largest peak resident memory of each command
# (-a, -p, -t, -e, -eo and -x of the whole archive, each run three times)
# on each processor count, beside the same cap.  Then, on all processors,
# bruzo -t of the archive next to 7zz t.  CORPUS-DIR defaults to a mixed corpus made as bench/compare.sh
# makes one (text, source, binaries, compressed files; 32 MB).  Every
# timed command must succeed, and each processor count's archive must test
# OK with bruzo and lhasa and extract to the corpus; otherwise the
# benchmark stops with a message.
set -eu
runs=${3:-7}
. "$(cd "$(dirname "$0")" && pwd)/verify.sh"
. "$(cd "$(dirname "$0")" && pwd)/corpus.sh"
bruzo=$(bruzo_at "${1:-build}")
for tool in taskset gzip; do
  command -v "$tool" > /dev/null || { echo "processors.sh needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/src"
fill_corpus "$work/src" "${2:-}"
cd "$work/src"

# The processors this process may run on, in order.
all=$(allowed_processors)
count=$(echo "$all" | wc -l)
first() { echo "$all" | head -n "$1" | paste -sd, -; }

now() { date +%s%N; }
# timed CPUS COMMAND...: nanoseconds of one run, output discarded; a
# failed run stops the benchmark.
timed() {
  cpus=$1
  shift
  t0=$(now)
  status=0
  taskset -c "$cpus" "$@" > /dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "benchmark stopped: status $status from: $* (on processors $cpus)" >&2
    return 1
  fi
  echo $(($(now) - t0))
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

printf '%-10s %10s %10s %8s %12s %8s\n' processors "bruzo -a" "gzip -6" ratio "peak RSS" goal
for n in 1 2 4 8 "$count"; do
  # Each size once, up to what the machine has.
  [ "$n" -le "$count" ] || continue
  case " ${done_n:-} " in *" $n "*) continue ;; esac
  done_n="${done_n:-} $n"
  cpus=$(first "$n")
  : > "$work/rounds"
  i=0
  while [ $i -lt "$runs" ]; do
    rm -f ../ARC.BZO
    a=$(timed "$cpus" "$bruzo" -a ../ARC '*') || exit 1
    g=$(timed "$cpus" sh -c 'gzip -6 -c -- * > ../OUT.GZ') || exit 1
    echo "$a $g" >> "$work/rounds"
    i=$((i + 1))
  done
  verify_archive "$bruzo" "$work/ARC.BZO" "$work/src"
  rm -f ../ARC.BZO
  peak=$(/usr/bin/time -f %M taskset -c "$cpus" "$bruzo" -a ../ARC '*' 2>&1 >/dev/null | tail -n 1)
  printf '%-10s %8.3f s %8.3f s %8.3f %8.1f MiB %4.1f MiB\n' "$n" \
    "$(awk '{ print $1 / 1e9 }' "$work/rounds" | median)" \
    "$(awk '{ print $2 / 1e9 }' "$work/rounds" | median)" \
    "$(awk '{ print $1 / $2 }' "$work/rounds" | median)" \
    "$(echo "$peak" | awk '{ print $1 / 1024 }')" \
    "$(echo "$n" | awk '{ print 4 + 1.5 * ($1 - 1) }')"
done

# peak_kib CPUS DIR COMMAND...: the largest peak resident memory (KiB) of
# three runs of COMMAND in DIR, output discarded; a failed run stops the
# benchmark.
peak_kib() {
  p_cpus=$1 p_dir=$2
  shift 2
  p_most=0
  for p_i in 1 2 3; do
    p_status=0
    (cd "$p_dir" && /usr/bin/time -f %M -o "$work/peak" taskset -c "$p_cpus" "$@" > /dev/null 2>&1) || p_status=$?
    if [ "$p_status" -ne 0 ]; then
      echo "benchmark stopped: status $p_status from: $* (on processors $p_cpus)" >&2
      return 1
    fi
    p_k=$(tail -n 1 "$work/peak")
    [ "$p_k" -le "$p_most" ] || p_most=$p_k
  done
  echo "$p_most"
}
if [ -x /usr/bin/time ]; then
  rm -f "$work/ARC.BZO"
  "$bruzo" -a "$work/ARC" '*' > /dev/null
  printf '\npeak resident memory (MiB) of each command, beside its cap\n'
  printf '%-10s %7s %7s %7s %7s %7s %7s %7s\n' processors -a -p -t -e -eo -x cap
  over=0
  done_n=
  for n in 1 2 3 8 "$count"; do
    [ "$n" -le "$count" ] || continue
    case " ${done_n:-} " in *" $n "*) continue ;; esac
    done_n="${done_n:-} $n"
    cpus=$(first "$n")
    cap=$((4096 + 1536 * (n - 1)))
    line=$(printf '%-10s' "$n")
    for c in a p t e eo x; do
      case $c in
        a)  # each run makes a new archive
          k=$(peak_kib "$cpus" . sh -c 'rm -f "$0.BZO" && exec "$@"' "$work/MEM" "$bruzo" -a "$work/MEM" '*') || exit 1
          ;;
        p | t) k=$(peak_kib "$cpus" . "$bruzo" -$c "$work/ARC") || exit 1 ;;
        *)
          # Each run extracts into an empty directory.
          k=$(peak_kib "$cpus" "$work" sh -c 'rm -rf out && mkdir out && cd out && exec "$@"' sh "$bruzo" -$c "$work/ARC") || exit 1
          ;;
      esac
      [ "$k" -lt "$cap" ] || over=1
      line="$line $(echo "$k" | awk '{ printf "%7.2f", $1 / 1024 }')"
    done
    echo "$line $(echo "$cap" | awk '{ printf "%7.2f", $1 / 1024 }')"
  done
  rm -rf "$work/out" "$work/MEM.BZO"
  [ "$over" -eq 0 ] || echo "a command's peak resident memory is at or above its cap"
fi

if command -v 7zz > /dev/null; then
  cpus=$(first "$count")
  : > "$work/rounds"
  i=0
  while [ $i -lt "$runs" ]; do
    a=$(cd .. && timed "$cpus" "$bruzo" -t ARC) || exit 1
    z=$(timed "$cpus" 7zz t ../ARC.BZO) || exit 1
    echo "$a $z" >> "$work/rounds"
    i=$((i + 1))
  done
  printf '\nbruzo -t on %d processors next to 7zz t: %.3f (median ratio)\n' "$count" \
    "$(awk '{ print $1 / $2 }' "$work/rounds" | median)"
fi
