#!/bin/sh
# One line naming every test that the suites of the given build directories
# skipped in their last ctest run, each with the reason it gave, so that a
# green run that left out (say) the interoperability tests says so.
#   skipped-tests.sh BUILD-DIR...
line=""
for build in "$@"; do
  log=$build/Testing/Temporary/LastTest.log
  [ -f "$log" ] || continue
  # A test's block starts with "N/M Testing: NAME"; gtest's skip message
  # is the line after "...: Skipped".
  found=$(awk -v build="$(basename "$build")" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; want = 0; next }
    want { reason = $0; want = 0; next }
    / Skipped$/ { want = 1; next }
    /^\[  SKIPPED \] / && name != "" { printf "%s%s (%s: %s)", sep, name, build, reason == "" ? "no reason given" : reason; sep = "; "; name = "" }
  ' "$log")
  [ -n "$found" ] && line="${line:+$line; }$found"
done
if [ -n "$line" ]; then
  echo "Tests skipped: $line"
else
  echo "Tests skipped: none"
fi
