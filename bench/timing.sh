# Timing shared by the command benchmarks; sourced by bash scripts that set
# $runs.
now() { date +%s%N; }
# best_of SETUP COMMAND...: the shortest of $runs runs of COMMAND in
# nanoseconds, SETUP (a shell function, or :) run untimed before each;
# output discarded.
best_of() {
  local setup=$1 best= start t
  shift
  for _ in $(seq "$runs"); do
    "$setup"
    start=$(now)
    "$@" > /dev/null 2>&1
    t=$(( $(now) - start ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
