# Timing shared by the command benchmarks; sourced by bash scripts that set
# $runs.  A command that fails stops the benchmark with a message: a failed
# run must never be timed as a fast one.
now() { date +%s%N; }
# time_once SETUP COMMAND...: nanoseconds of one run of COMMAND, SETUP (a
# shell function, or :) run untimed before it; output discarded.
time_once() {
  local setup=$1 start status
  shift
  "$setup"
  start=$(now)
  status=0
  "$@" > /dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "benchmark stopped: status $status from: $*" >&2
    return 1
  fi
  echo $(( $(now) - start ))
}
# best_of SETUP COMMAND...: the shortest of $runs runs of COMMAND.
best_of() {
  local best= t
  for _ in $(seq "$runs"); do
    t=$(time_once "$@") || return 1
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
