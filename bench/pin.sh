#!/bin/sh
# Records what a build of bruzo does with a directory of files, as short
# hashes: the archive bytes of -a, the standard output of -a, -l, -v, -t,
# -p and -e, and the files -e writes, on one processor and on all.  Two
# builds that must behave alike give the same pins:
#   pin.sh BRUZO CORPUS_DIR OUT_DIR      (then diff OUT_DIR/pins between builds)
set -e
bruzo=$1; corpus=$2; out=$3
mkdir -p "$out"; rm -f "$out"/*
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT INT TERM
for cpus in 0 all; do
  if [ $cpus = all ]; then run=""; else run="taskset -c $cpus"; fi
  rm -rf "$w"/*; mkdir "$w/src" "$w/x"
  cp -p "$corpus"/* "$w/src/"
  cd "$w/src"
  TZ=Europe/Berlin $run "$bruzo" -a ../P '*' > "$w/add.out"; echo "a rc=$?" >> "$w/add.out"
  cd "$w"
  for c in l v t p; do TZ=Europe/Berlin $run "$bruzo" -$c P.BZO > "$w/$c.out" 2>&1 || echo "rc=$?" >> "$w/$c.out"; done
  cd "$w/x"; TZ=Europe/Berlin $run "$bruzo" -eo ../P.BZO > "$w/e.out" || echo "rc=$?" >> "$w/e.out"
  cd "$w"
  (cd x && sha256sum * ) > "$w/files.sum"
  for f in add l v t p e; do echo "$cpus $f $(sha256sum < $f.out | cut -c1-16)" >> "$out/pins"; done
  echo "$cpus archive $(sha256sum < P.BZO | cut -c1-16)" >> "$out/pins"
  echo "$cpus files $(sha256sum < files.sum | cut -c1-16)" >> "$out/pins"
done
cat "$out/pins"
