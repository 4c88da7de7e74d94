# The mixed bench corpus, shared by the benchmark scripts (sh).
#
# make_corpus DIR: fills the existing directory DIR with about 32 MB of
# text, source, binaries and compressed files from this machine, flat,
# under short upper-case names (the archive keeps names, not directories):
# bench/processors.sh and bench/anchors.sh take it.
make_corpus() {
  c_dir=$1
  c_n=0
  for c_source in "T 8 /usr/share/doc" "S 8 /usr/include" "B 13 /usr/bin" "Z 3 /usr/share/doc"; do
    set -- $c_source
    c_budget=$(($2 * 1024 * 1024))
    case $1 in
      Z) find "$3" -type f -name '*.gz' -size +2k -size -4M ;;
      S) find "$3" -type f -name '*.h' -size +2k -size -4M ;;
      B) find "$3" -type f -perm -u+x -size +2k -size -4M ;;
      *) find "$3" -type f -size +2k -size -4M -not -name '*.gz' -not -name '*.xz' ;;
    esac 2>/dev/null | LC_ALL=C sort | while read -r c_f; do
      [ "$c_budget" -gt 0 ] || break
      [ -r "$c_f" ] || continue
      c_n=$((c_n + 1))
      cp "$c_f" "$c_dir/$(printf '%s%05d.DAT' "$1" "$c_n")" 2>/dev/null || continue
      c_budget=$((c_budget - $(stat -c %s "$c_f")))
    done
  done
}

# fill_corpus DIR [FROM]: fills DIR with the files of the directory FROM,
# or with the mixed corpus when FROM is empty, and says what it holds.
fill_corpus() {
  if [ -n "${2:-}" ]; then cp "$2"/* "$1/"; else make_corpus "$1"; fi
  echo "corpus: $(ls "$1" | wc -l) files, $(cat -- "$1"/* | wc -c) bytes"
}

# The processors this process may run on, one a line, in order.
allowed_processors() {
  taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while read -r c_r; do
    case $c_r in
      *-*) seq "${c_r%-*}" "${c_r#*-}" ;;
      *) echo "$c_r" ;;
    esac
  done
}
