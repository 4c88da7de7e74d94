#!/bin/sh
# A short demonstration of bruzo's main job.
set -e
bruzo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "demo: not yet"
"$bruzo" || true
