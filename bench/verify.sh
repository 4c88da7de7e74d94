# Checks of what a benchmark timed, shared by the benchmark scripts (sh).
# Each stops the benchmark with a message when the check fails.
#
# bruzo_at BUILD-DIR | PATH-TO-BRUZO: prints the absolute path of the bruzo
# it names (BUILD-DIR/bruzo for a directory); fails when there is none.
bruzo_at() {
  if [ -d "$1" ]; then b_bruzo=$1/bruzo; else b_bruzo=$1; fi
  [ -x "$b_bruzo" ] || { echo "no bruzo at $b_bruzo" >&2; return 1; }
  echo "$(cd "$(dirname "$b_bruzo")" && pwd)/$(basename "$b_bruzo")"
}
#
# verify_archive BRUZO ARCHIVE SOURCE-DIR: the archive tests OK with bruzo
# and with lhasa (when installed), and bruzo extracts from it a flat
# directory equal to SOURCE-DIR, file for file.
verify_archive() {
  v_bruzo=$1 v_archive=$2 v_source=$3
  v_dir=$(mktemp -d)
  v_failed=""
  if ! (cd "$v_dir" && "$v_bruzo" -t "$v_archive" > test.out 2>&1) || grep -q 'CRC Error\|Corrupted' "$v_dir/test.out"; then
    v_failed="bruzo -t $v_archive: $(tail -n 3 "$v_dir/test.out")"
  elif command -v lhasa > /dev/null && ! lhasa t "$v_archive" > "$v_dir/lhasa.out" 2>&1; then
    v_failed="lhasa t $v_archive: $(tail -n 3 "$v_dir/lhasa.out")"
  else
    mkdir "$v_dir/x"
    if ! (cd "$v_dir/x" && "$v_bruzo" -e "$v_archive" > ../extract.out 2>&1); then
      v_failed="bruzo -e $v_archive: $(tail -n 3 "$v_dir/extract.out")"
    elif ! diff -r "$v_source" "$v_dir/x" > "$v_dir/diff.out" 2>&1; then
      v_failed="the files extracted from $v_archive differ from $v_source: $(head -n 3 "$v_dir/diff.out")"
    fi
  fi
  rm -rf "$v_dir"
  if [ -n "$v_failed" ]; then
    echo "benchmark stopped: $v_failed" >&2
    exit 1
  fi
  command -v lhasa > /dev/null || echo "(lhasa is not installed: $v_archive not tested with it)" >&2
  return 0
}
