#!/bin/sh
# A round trip through bruzo's main job: pack the project's documentation
# into an archive, list it, test it, unpack it elsewhere and compare.
#   demo.sh PATH-TO-BRUZO
set -e
bruzo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/docs" "$work/out"
cp "$top/README.md" "$top"/docs/* "$work/docs/"

step() { printf '\n$ %s\n' "$*"; }
go() { step cd "$1"; cd "$1"; }

cd "$work"
go docs
step bruzo -a ../DEMO "'*'"
"$bruzo" -a ../DEMO '*'
go ..
step bruzo -v DEMO
"$bruzo" -v DEMO
step bruzo -t DEMO
"$bruzo" -t DEMO
go out
step bruzo -e ../DEMO
"$bruzo" -e ../DEMO

# Member names are stored in upper case; compare each file with its copy.
for f in "$work"/docs/*; do
  name=$(basename "$f" | tr '[:lower:]' '[:upper:]')
  cmp "$f" "$work/out/$name"
done
printf '\nEvery extracted file equals its original.\n'
