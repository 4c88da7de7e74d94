#!/bin/sh
# Runs every fuzz target for the given number of seconds, all at once, on a
# seed corpus that the test build's seed writers make, beside the small
# seeds kept in fuzz/seeds/TARGET.  Fails when any target finds a crash, a
# leak, a hang, undefined behaviour or (fuzz_roundtrip, fuzz_agreement) a
# broken promise of the program.
#   run-fuzzers.sh FUZZ_BUILD TEST_BUILD SECONDS
set -e
fuzz_build=$(cd "$1" && pwd)
test_build=$(cd "$2" && pwd)
seconds=${3:-60}
seeds=$(cd "$(dirname "$0")/../fuzz/seeds" && pwd)
corpus=$fuzz_build/corpus
mkdir -p "$corpus"
BRUZO_FUZZ_SEEDS=$(cd "$corpus" && pwd)
export BRUZO_FUZZ_SEEDS
"$test_build/tests/bruzo_fuzz_seeds" >/dev/null
pids=""
for target in "$fuzz_build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$corpus/$name" "$fuzz_build/artifacts/$name"
  [ -d "$seeds/$name" ] || { echo "fuzz $name: no seeds in $seeds/$name"; exit 1; }
  work=$(mktemp -d)
  # Targets may write scratch files into the current directory.
  ( cd "$work" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$fuzz_build/artifacts/$name/" "$corpus/$name" "$seeds/$name" \
      >"$fuzz_build/$name.log" 2>&1; status=$?; rm -rf "$work"; exit $status ) &
  pids="$pids $!:$name"
done
failed=0
for entry in $pids; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: nothing found (log: $fuzz_build/$name.log)"
  else
    echo "fuzz $name: FAILED, see $fuzz_build/$name.log"; tail -n 40 "$fuzz_build/$name.log"; failed=1
  fi
done
exit $failed
