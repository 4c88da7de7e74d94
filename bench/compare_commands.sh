#!/usr/bin/env bash
# Whole commands against other tools on the same data.
#
#   compare_commands.sh [BUILD-DIR | PATH-TO-BRUZO] [DATA-DIR] [RUNS]
#
# Adding is timed against gzip -6 compressing the same files one by one;
# extracting and testing one bruzo archive against bsdtar, lhasa and 7zz
# (bsdtar has no test command: it expands every member to /dev/null, which
# checks the CRCs the same way).  Each timing is the best of RUNS runs
# (default 5), so that a cold cache or a busy machine counts least.  The
# ratio is bruzo's time over the other tool's: below 1 bruzo is faster.
# Without DATA-DIR a mixed set is generated: text, program sources, a
# binary, random bytes and zeros.  Tools that are not installed are skipped.
set -euo pipefail

. "$(cd "$(dirname "$0")" && pwd)/verify.sh"
bruzo=$(bruzo_at "${1:-build}")
runs=${3:-5}
top=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data"

if [ -n "${2:-}" ]; then
  # Only the regular files directly in DATA-DIR: bruzo does not descend.
  find "$2" -maxdepth 1 -type f -exec cp {} "$data/" \;
else
  # Text: the project's sources over and over, about 4 MiB.
  : > "$data/SOURCES.TXT"
  while [ "$(stat -c %s "$data/SOURCES.TXT")" -lt 4194304 ]; do
    cat "$top"/*/*.cpp "$top"/*/*.h >> "$data/SOURCES.TXT"
  done
  # Prose-like text with a small vocabulary, 2 MiB.
  awk 'BEGIN { srand(7); split("the archive member header window match tree block code data file name", w, " ");
               n = 0; while (n < 2097152) { s = w[int(rand() * 13) + 1]; printf "%s%s", s, (rand() < 0.1 ? "\n" : " "); n += length(s) + 1 } }' \
    > "$data/WORDS.TXT"
  cp "$(command -v bash)" "$data/PROGRAM.BIN"
  head -c 1048576 /dev/urandom > "$data/RANDOM.BIN"
  head -c 1048576 /dev/zero > "$data/ZEROS.BIN"
  for i in 1 2 3 4 5 6 7 8; do head -c $((i * 700)) "$data/SOURCES.TXT" > "$data/SMALL$i.TXT"; done
fi

. "$(dirname "$0")/timing.sh"
ms() { awk -v n="$1" 'BEGIN { printf "%9.1f ms", n / 1e6 }'; }
row() {  # row LABEL BRUZO-NS OTHER-NS
  printf '%-28s bruzo %s   other %s   ratio %6.2f\n' "$1" "$(ms "$2")" "$(ms "$3")" \
    "$(awk -v a="$2" -v b="$3" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}
have() { command -v "$1" > /dev/null 2>&1; }

# One run of each job in a fresh directory, so every run does the same work.
add_bruzo() { rm -f "$work/ADD.BZO"; (cd "$data" && "$bruzo" -a ../ADD '*'); }
add_gzip() { for f in "$data"/*; do gzip -6 -c "$f" > "$work/gz.out"; done; }
extract_with() {  # extract_with COMMAND...: run in an empty directory
  rm -rf "$work/x" && mkdir "$work/x" && (cd "$work/x" && "$@")
}

total=$(du -cb "$data"/* | tail -1 | cut -f1)
files=$(find "$data" -maxdepth 1 -type f | wc -l)
echo "data: $files files, $total bytes; best of $runs runs"

# bruzo takes names in upper case; relative ones keep clear of the case of
# the temporary directory's name.
cd "$work"
(cd "$data" && "$bruzo" -a ../ARC '*' > /dev/null)
arc=ARC.BZO
gz_total=0
for f in "$data"/*; do gz_total=$((gz_total + $(gzip -6 -c "$f" | wc -c))); done
echo "sizes: bruzo $(stat -c %s "$arc") bytes, gzip -6 $gz_total bytes (sum of the .gz files)"
echo

# Each time taken on its own line: a failure stops the script there.
t_bruzo=$(best_of : add_bruzo)
t_other=$(best_of : add_gzip)
row "add vs gzip -6" "$t_bruzo" "$t_other"

bruzo_x=$(best_of : extract_with "$bruzo" -x ../$arc)
for peer in "bsdtar -xf" "lhasa x" "7zz x -y"; do
  set -- $peer
  have "$1" || continue
  t_other=$(best_of : extract_with "$@" ../$arc)
  row "extract vs $peer" "$bruzo_x" "$t_other"
done

bruzo_t=$(best_of : "$bruzo" -t "$arc")
for peer in "bsdtar -xOf" "lhasa t" "7zz t"; do
  set -- $peer
  have "$1" || continue
  t_other=$(best_of : "$@" "$arc")
  row "test vs $peer" "$bruzo_t" "$t_other"
done
