#!/bin/sh
# Runs a test program under ThreadSanitizer so that a report fails the
# test, whichever process made it: the test program itself or a bruzo it
# started (which inherits TSAN_OPTIONS).  Each process writes its reports
# to a file of its own under a fresh directory, so none of them reaches a
# standard error that a test compares; any such file fails the run.
#   tsan_run.sh PROGRAM [ARGUMENT...]
reports=$(mktemp -d "${TMPDIR:-/tmp}/bruzo-tsan.XXXXXX") || exit 1
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:exitcode=66:log_path=$reports/report"
export TSAN_OPTIONS
"$@"
status=$?
found=0
for report in "$reports"/report.*; do
  [ -f "$report" ] || continue
  found=1
  echo "ThreadSanitizer report in process ${report##*.}:" >&2
  cat "$report" >&2
done
rm -rf "$reports"
if [ "$found" = 1 ]; then exit 1; fi
exit "$status"
