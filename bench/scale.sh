#!/usr/bin/env bash
# How the time of whole commands grows with the number of members.
#
#   scale.sh [BUILD-DIR | PATH-TO-BRUZO] [SIZES] [RUNS]
#
# Builds one archive of 100-byte members by adding batches of 1,000 files
# (the file list holds 2,000 at most), and at each size of SIZES (default
# "1000 5000 10000 20000 40000") times, on that very archive:
#
#   -a batch    adding the next 1,000 files    next to bsdtar -rf appending them to a tar of as many members
#   -eo         extracting into an empty dir   next to bsdtar -xf
#   -t          testing                        next to lhasa t
#   -l          listing                        next to lhasa l
#   add-one     adding one more file           next to bsdtar -tf (reading every header)
#   delete-one  deleting one member            next to bsdtar -tf
#
# Then a list file of 20,000 names that match nothing is timed in a
# directory of 10 files and in one of 1,500.
#
# Each figure is the best of RUNS runs (default 3).  "Per member" divides
# the time by 1,000 for a batch and by N for every other job (add-one and
# delete-one rewrite all N members), so a flat column is linear growth; the
# first batch creates the archive.  The last table divides each job's time
# per member at the largest size by that at the smallest: 1 means linear.
# A timed command that fails stops the benchmark with a message, and at
# each size the archive must test OK with bruzo and lhasa and the files
# extracted must be those added.
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/timing.sh"

. "$(cd "$(dirname "$0")" && pwd)/verify.sh"
bruzo=$(bruzo_at "${1:-build}")
sizes=${2:-"1000 5000 10000 20000 40000"}
runs=${3:-3}
for tool in bsdtar lhasa; do
  command -v "$tool" > /dev/null || { echo "scale.sh needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src

fresh_x() { rm -rf x && mkdir x; }
in_x() { (cd x && "$@"); }
# The archive copied, so a changing command starts from the same one each run.
fresh_copy() { cp ARC.BZO COPY.BZO; }

# make_batch K: the directory src/K of 1,000 files of 100 bytes each.
make_batch() {
  local dir=src/$1
  mkdir -p "$dir"
  awk -v dir="$dir" -v k="$1" 'BEGIN {
    for (i = 0; i < 1000; i++) {
      f = sprintf("%s/B%03d_%04d.TXT", dir, k, i)
      line = sprintf("member %d of batch %d, ", i, k)
      s = ""; while (length(s) < 100) s = s line
      printf "%s", substr(s, 1, 100) > f
      close(f)
    }
  }'
}

# check_size N: the archive of N members tests OK with both programs, and
# what bruzo extracts from it are the files added, byte for byte.
check_size() {
  local out
  out=$("$bruzo" -t ARC) || { echo "benchmark stopped: bruzo -t failed at $1 members" >&2; exit 1; }
  case $out in
    *"  $1 Files Tested OK"*) ;;
    *) echo "benchmark stopped: bruzo -t at $1 members: $(echo "$out" | tail -n 2)" >&2; exit 1 ;;
  esac
  lhasa t ARC.BZO > /dev/null 2>&1 || { echo "benchmark stopped: lhasa t failed at $1 members" >&2; exit 1; }
  fresh_x
  in_x "$bruzo" -eo ../ARC > /dev/null || { echo "benchmark stopped: bruzo -eo failed at $1 members" >&2; exit 1; }
  if [ "$(cd x && find . -type f | sort | xargs cat | sha256sum)" != "$(cd src && find . -type f -printf '%f %p\n' | sort | cut -d' ' -f2 | xargs cat | sha256sum)" ]; then
    echo "benchmark stopped: the files extracted at $1 members are not those added" >&2
    exit 1
  fi
}

declare -A t_bruzo t_peer per
jobs="-a_batch -eo -t -l add-one delete-one"
printf '%-11s %7s %12s %12s %7s %14s\n' job members bruzo peer ratio "bruzo/member"
row() {  # row JOB N BRUZO-NS PEER-NS MEMBERS-HANDLED
  local us
  us=$(awk -v t="$3" -v m="$5" 'BEGIN { printf "%.2f", t / 1e3 / m }')
  per[$1,$2]=$us
  printf '%-11s %7d %10.3f s %10.3f s %7.2f %11s us\n' "$1" "$2" \
    "$(awk -v t="$3" 'BEGIN { print t / 1e9 }')" "$(awk -v t="$4" 'BEGIN { print t / 1e9 }')" \
    "$(awk -v a="$3" -v b="$4" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$us"
}

echo "one" > ONE.TXT
largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
members=0
batch=0
while [ "$members" -lt "$largest" ]; do
  make_batch "$batch"
  next=$((members + 1000))
  want=0
  for n in $sizes; do [ "$n" -eq "$next" ] && want=1; done
  if [ "$want" -eq 1 ]; then
    # The batch that brings the archive to N, timed on copies of the archive
    # of N - 1,000 (none for the first), next to the same files appended to
    # a tar of as many.
    save_arc() { rm -f BATCH.BZO; [ ! -f ARC.BZO ] || cp ARC.BZO BATCH.BZO; }
    save_tar() { rm -f BATCH.TAR; [ ! -f ARC.TAR ] || cp ARC.TAR BATCH.TAR; }
    tar_mode=-rf
    [ "$members" -gt 0 ] || tar_mode=-cf
    tb=$(best_of save_arc bash -c "cd src/$batch && '$bruzo' -a ../../BATCH '*'")
    tp=$(best_of save_tar bash -c "cd src && bsdtar $tar_mode ../BATCH.TAR $batch")
    row -a_batch "$next" "$tb" "$tp" 1000
  fi
  (cd "src/$batch" && "$bruzo" -a ../../ARC '*' > /dev/null)
  if [ "$members" -eq 0 ]; then (cd src && bsdtar -cf ../ARC.TAR "$batch"); else (cd src && bsdtar -rf ../ARC.TAR "$batch"); fi
  members=$next
  batch=$((batch + 1))
  [ "$want" -eq 1 ] || continue

  n=$members
  check_size "$n"
  # Each time taken on its own line: a failure stops the script there.
  tb=$(best_of fresh_x in_x "$bruzo" -eo ../ARC)
  tp=$(best_of fresh_x in_x bsdtar -xf ../ARC.BZO)
  row -eo "$n" "$tb" "$tp" "$n"
  tb=$(best_of : "$bruzo" -t ARC)
  tp=$(best_of : lhasa t ARC.BZO)
  row -t "$n" "$tb" "$tp" "$n"
  tb=$(best_of : "$bruzo" -l ARC)
  tp=$(best_of : lhasa l ARC.BZO)
  row -l "$n" "$tb" "$tp" "$n"
  list_all=$(best_of : bsdtar -tf ARC.BZO)
  tb=$(best_of fresh_copy "$bruzo" -a COPY ONE.TXT)
  row add-one "$n" "$tb" "$list_all" "$n"
  tb=$(best_of fresh_copy "$bruzo" -d COPY B000_0500.TXT)
  row delete-one "$n" "$tb" "$list_all" "$n"
done

smallest=$largest
for n in $sizes; do [ "$n" -lt "$smallest" ] && smallest=$n; done
echo
echo "growth of the time per member from $smallest to $largest members (1.00: linear)"
for j in $jobs; do
  lo=${per[$j,$smallest]:-}
  hi=${per[$j,$largest]:-}
  [ -n "$lo" ] && [ -n "$hi" ] && printf '%-11s %6.2f\n' "$j" "$(awk -v a="$hi" -v b="$lo" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done

echo
mkdir -p few many
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "NOMATCH%05d.TXT\n", i }' > few/LIST
cp few/LIST many/LIST
for i in $(seq 10); do echo x > "few/F$i.TXT"; done
for i in $(seq 1500); do echo x > "many/F$i.TXT"; done
t_few=$(best_of : bash -c "cd few && '$bruzo' -a ARC @LIST")
t_many=$(best_of : bash -c "cd many && '$bruzo' -a ARC @LIST")
printf 'list file of 20,000 names: %.3f s among 10 files, %.3f s among 1,500 (ratio %.2f)\n' \
  "$(awk -v t="$t_few" 'BEGIN { print t / 1e9 }')" "$(awk -v t="$t_many" 'BEGIN { print t / 1e9 }')" \
  "$(awk -v a="$t_many" -v b="$t_few" 'BEGIN { print (b > 0 ? a / b : 0) }')"
