#!/bin/sh
# Records what a build of bruzo does with a directory of files, as short
# hashes: the archive bytes of -a, the standard output of -a, -l, -v, -t,
# -p and -e, and the files -e writes, on one processor and on all.  Two
# builds that must behave alike give the same pins:
#   pin.sh BRUZO CORPUS_DIR OUT_DIR      (then diff OUT_DIR/pins between builds)
# Every step must succeed, and one processor must give what all give;
# otherwise the script says which step or pin and fails.
set -e
bruzo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); corpus=$(cd "$2" && pwd); out=$3
mkdir -p "$out"; out=$(cd "$out" && pwd); rm -f "$out"/*
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT INT TERM
# step NAME OUTPUT COMMAND...: runs a step with TZ set, its output (and
# errors) into OUTPUT; stops the script when it fails.
step() {
  name=$1; output=$2; shift 2
  status=0
  TZ=Europe/Berlin "$@" > "$output" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "pin.sh: step $name failed with status $status on processors $cpus:" >&2
    tail -n 5 "$output" >&2
    exit 1
  fi
}
for cpus in 0 all; do
  if [ $cpus = all ]; then run=""; else run="taskset -c $cpus"; fi
  rm -rf "$w"/*; mkdir "$w/src" "$w/x"
  cp -p "$corpus"/* "$w/src/"
  cd "$w/src"
  step add "$w/add.out" $run "$bruzo" -a ../P '*'
  cd "$w"
  for c in l v t p; do step "$c" "$w/$c.out" $run "$bruzo" -$c P.BZO; done
  cd "$w/x"; step e "$w/e.out" $run "$bruzo" -eo ../P.BZO
  cd "$w"
  (cd x && sha256sum * ) > "$w/files.sum"
  for f in add l v t p e; do echo "$cpus $f $(sha256sum < $f.out | cut -c1-16)" >> "$out/pins"; done
  echo "$cpus archive $(sha256sum < P.BZO | cut -c1-16)" >> "$out/pins"
  echo "$cpus files $(sha256sum < files.sum | cut -c1-16)" >> "$out/pins"
done
cat "$out/pins"
one=$(grep '^0 ' "$out/pins" | cut -d' ' -f2-)
all=$(grep '^all ' "$out/pins" | cut -d' ' -f2-)
if [ "$one" != "$all" ]; then
  echo "pin.sh: one processor and all differ:" >&2
  echo "$one" > "$w/one"; echo "$all" > "$w/all"
  diff "$w/one" "$w/all" >&2 || true
  exit 1
fi
