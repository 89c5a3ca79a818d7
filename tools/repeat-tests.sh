#!/usr/bin/env bash
# Runs the tests a ctest regular expression names many times in a row, on a
# few cores: first on idle cores, then beside a load of one busy process per
# core, and prints how many runs passed in each. A test that passes by luck
# (one that waits for "something changed", or for a time a slower machine
# outlasts) shows here before it lands.
#
#   bash tools/repeat-tests.sh 'MainWindowTest\.FilesChosen'
#   bash tools/repeat-tests.sh -i 5 -l 5 -c 4,5 --preset asan 'ClipboardTest'
#
#   -i N         runs on the idle cores (default 20)
#   -l N         runs beside the load (default 20)
#   -c LIST      the cores the tests and the load run on (taskset's list,
#                default 2,3)
#   --preset P   the build preset whose tests run (default: default); the
#                tests must be built
#
# Every run goes on to the end (the figures count all of them); the output
# of each failing run is kept in build/<preset>/repeat-tests/cores-LIST/
# (one folder for each list of cores, so that two series on other cores
# keep their own). The load ends
# with the script, on Ctrl+C too: each busy process also ends by itself once
# the script's process is gone.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

idle_runs=20
loaded_runs=20
cores=2,3
preset=default
usage() {
  sed -n '8,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit "${1:-2}"
}
while (($#)); do
  case $1 in
    -i) idle_runs=${2:?}; shift 2 ;;
    -l) loaded_runs=${2:?}; shift 2 ;;
    -c) cores=${2:?}; shift 2 ;;
    --preset) preset=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    -*) usage ;;
    *) break ;;
  esac
done
(($# == 1)) || usage
regex=$1

build=$root/build/$preset
[[ -f $build/CTestTestfile.cmake ]] || { echo "repeat-tests: no build in $build" >&2; exit 2; }
listed=$(ctest --test-dir "$build" -N -R "$regex" 2>/dev/null | sed -n 's/^Total Tests: //p')
if [[ ${listed:-0} == 0 ]]; then
  echo "repeat-tests: no test matches '$regex' in $build" >&2
  exit 2
fi
echo "repeat-tests: $listed test(s) matching '$regex', on cores $cores"

# The cores one by one, from a taskset list such as 2,3 or 4-7.
core_list=()
IFS=, read -ra ranges <<<"$cores"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then
    for ((c = ${r%-*}; c <= ${r#*-}; c++)); do core_list+=("$c"); done
  else
    core_list+=("$r")
  fi
done

# One busy process per core. Each spins while this script's process lives,
# so none outlasts it, however the script ends.
load_pids=()
start_load() {
  local core
  for core in "${core_list[@]}"; do
    taskset -c "$core" bash -c 'while kill -0 "$1" 2>/dev/null; do :; done' _ "$$" &
    load_pids+=($!)
  done
}
stop_load() {
  ((${#load_pids[@]})) || return 0
  kill "${load_pids[@]}" 2>/dev/null || true
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

logs=$build/repeat-tests/cores-${cores//,/-}
rm -rf "$logs"
mkdir -p "$logs"

# Runs the tests `count` times and prints the figure for `phase`.
repeat() {
  local phase=$1 count=$2 run passed=0 log
  for ((run = 1; run <= count; run++)); do
    log=$logs/$phase-$run.log
    if taskset -c "$cores" ctest --test-dir "$build" -R "$regex" --output-on-failure >"$log" 2>&1; then
      passed=$((passed + 1))
      rm -f "$log"
    else
      echo "  $phase run $run failed: $(grep -E '^\s*[0-9]+ - ' "$log" | sed 's/^\s*[0-9]* - //' | paste -sd' ')" \
        "(output: ${log#"$root"/})"
    fi
  done
  echo "$phase: $passed of $count passed"
  ((passed == count))
}

status=0
if ((idle_runs)); then
  repeat idle "$idle_runs" || status=1
fi
if ((loaded_runs)); then
  start_load
  repeat loaded "$loaded_runs" || status=1
  stop_load
fi
exit "$status"
