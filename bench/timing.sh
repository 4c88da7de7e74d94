# Timing shared by the command benchmarks; sourced by scripts that set
# $runs (POSIX sh: each function's names begin with its own prefix, as
# there are no local names).  A command that fails stops the benchmark
# with a message: a failed run must never be timed as a fast one.
now() { date +%s%N; }
# time_once SETUP COMMAND...: nanoseconds of one run of COMMAND, SETUP (a
# shell function, or :) run untimed before it; output discarded.
time_once() {
  to_setup=$1
  shift
  "$to_setup"
  to_start=$(now)
  to_status=0
  "$@" > /dev/null 2>&1 || to_status=$?
  if [ "$to_status" -ne 0 ]; then
    echo "benchmark stopped: status $to_status from: $*" >&2
    return 1
  fi
  echo $(( $(now) - to_start ))
}
# best_of SETUP COMMAND...: the shortest of $runs runs of COMMAND.
best_of() {
  bo_best=
  for _ in $(seq "$runs"); do
    bo_t=$(time_once "$@") || return 1
    if [ -z "$bo_best" ] || [ "$bo_t" -lt "$bo_best" ]; then bo_best=$bo_t; fi
  done
  echo "$bo_best"
}
