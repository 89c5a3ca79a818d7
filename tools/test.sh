#!/usr/bin/env bash
# Installs what is missing, builds Vumo three times (normal; with address and
# undefined-behaviour sanitizers; the concurrency tests alone with the thread
# sanitizer) and runs the tests.
#
#   bash tools/test.sh            everything
#   bash tools/test.sh -L unit    only tests with a label (passed to ctest)
#
# Each test is compiled and run by one build: the address-sanitizer build
# builds and runs the unit and integration tests (the fuzz targets replay
# their corpora among them); the normal build the application, the
# benchmarks and every other label (the accuracy tests on long audio, the
# memory bounds, the desktop, ui and concurrency tests); the thread-sanitizer
# build the tests labelled concurrency again. A build with none of the labels asked for is
# left out.
#
# The sanitizer builds compile while the normal build's tests run: those
# tests spend much of their time waiting on real-time speech and drawing, so
# the compilers run at idle priority in the time they leave. They still slow
# the tests (caches and memory bandwidth are shared: the processor-bound
# accuracy tests take more than twice as long beside them), so the gain is
# the part of the compile that fits in the tests' waits. On two cores that
# is all of it: tests and builds keep both cores busy from the first test
# to the last, and the whole command takes as long as its processor work.
#
# VUMO_SKIP_SANITIZERS=1 leaves both sanitizer builds out: the normal build
# then builds everything and runs every test itself.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
# A clone in another folder hits the same cache entries: paths under the root
# are hashed relative to it, and the working folder, which debug information
# names, is left out of the hash.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1

# The labels the address-sanitizer build runs, and those the normal build
# then runs alone (its target vumo_normal_build_tests builds their tests).
asan_labels=(unit integration)
normal_labels=(accuracy memory desktop ui concurrency)
sanitizers=1
[[ ${VUMO_SKIP_SANITIZERS:-0} == 1 ]] && sanitizers=0

# The labels the given ctest arguments select (-L/--label-regex, each a
# regular expression that a test's label must match); none: every label.
label_filters=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -L | --label-regex) label_filters+=("${args[i + 1]:-}") ;;
    --label-regex=*) label_filters+=("${args[i]#--label-regex=}") ;;
  esac
done

# Whether a build whose tests carry the given labels has tests the arguments
# select; one that has none is skipped, not built for nothing.
selects_any() {
  local filter label matched
  for filter in "${label_filters[@]}"; do
    matched=0
    for label in "$@"; do
      [[ $label =~ $filter ]] && matched=1
    done
    ((matched)) || return 1
  done
}

# ctest's label filter for exactly these labels.
labels_regex() {
  local IFS='|'
  echo "^($*)\$"
}

# With other filters (-R, -E, ...) a build that runs some labels only may
# find none of its tests among those the arguments name; that is no error
# there.
filtered_args=()
(($#)) && filtered_args=(--no-tests=ignore)

run_asan=0
run_tsan=0
if ((sanitizers)); then
  selects_any "${asan_labels[@]}" && run_asan=1
  selects_any concurrency && run_tsan=1
fi

# Configures and builds the address-sanitizer tree if the arguments need it.
build_asan_tree() {
  ((run_asan)) || return 0
  # The web application is the same in every build: this one takes the
  # default build's instead of building it again.
  cmake --preset asan -DVUMO_UI_FROM_BUILD="$root/build/default" >/dev/null
  cmake --build --preset asan -j "$jobs"
}

# Configures and builds the thread-sanitizer tree if the arguments need it.
build_tsan_tree() {
  ((run_tsan)) || return 0
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
}

# Builds the sanitizer trees in the background at idle priority, one after
# the other, each one's output kept in a log printed when it is waited for.
# The address-sanitizer tree is built first and marked done with a file, so
# its tests can run while the thread-sanitizer tree still compiles. setsid
# gives the builds a process group of their own, so a failing run stops them
# all. A new session is also a new scheduling group where the kernel groups
# sessions (autogroup): the group as a whole would get as much processor time
# as all the tests together, whatever the priority of its tasks, so the
# builds' group is given the lowest weight while tests run beside it, and the
# usual weight while the script only waits for it (else other work on the
# machine would leave it nothing).
background_pid=
logs=$root/build/sanitizer-builds
asan_built=$logs/asan.built
start_sanitizer_builds() {
  rm -rf "$logs"
  mkdir -p "$logs"
  local idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  setsid "${idle[@]}" bash -c "$(declare -f build_asan_tree build_tsan_tree)"'
    set -euo pipefail
    { echo 19 >/proc/self/autogroup; } 2>/dev/null || true
    root=$1 jobs=$2 run_asan=$3 run_tsan=$4 logs=$5 asan_built=$6
    { cut -d" " -f1 /proc/self/autogroup >"$logs/autogroup"; } 2>/dev/null || true
    build_asan_tree >"$logs/asan.log" 2>&1
    touch "$asan_built"
    build_tsan_tree >"$logs/tsan.log" 2>&1
    echo 0 >"$logs/status"' _ "$root" "$jobs" "$run_asan" "$run_tsan" "$logs" "$asan_built" &
  background_pid=$!
  trap stop_sanitizer_builds EXIT
  trap 'exit 130' INT TERM
}

# Whether the background builds' shell is still running, as this shell's
# own job table says. Its bare process number is no witness: once the
# builds have ended the kernel may give that number to another process.
sanitizer_builds_running() {
  [[ -n $background_pid ]] && jobs -rp | grep -qx "$background_pid"
}

# Stops the background builds' process group (a failing run ends them too).
# Only while their shell runs: its number is then still theirs, and so is
# the group that it leads.
stop_sanitizer_builds() {
  sanitizer_builds_running || return 0
  kill -TERM -- "-$background_pid" 2>/dev/null || true
}

# Sets the nice value of the background builds' scheduling group, where the
# kernel has one. The builds' shell notes its group's name when it starts;
# the group is written only while that shell still runs and belongs to that
# group, and never when it is this script's own group. Group names are never
# reused.
sanitizer_builds_nice() {
  local group theirs ours
  sanitizer_builds_running && [[ -s $logs/autogroup ]] || return 0
  theirs=$(<"$logs/autogroup")
  ours=$(cut -d' ' -f1 /proc/self/autogroup 2>/dev/null) || return 0
  [[ $theirs != "$ours" ]] || return 0
  group=$(cut -d' ' -f1 "/proc/$background_pid/autogroup" 2>/dev/null) || return 0
  [[ $group == "$theirs" ]] || return 0
  { echo "$1" >"/proc/$background_pid/autogroup"; } 2>/dev/null || true
}

# Waits for the background builds to finish and shows the thread-sanitizer
# build's output; fails when a build failed.
wait_for_sanitizer_builds() {
  local status=0
  sanitizer_builds_nice 0
  wait "$background_pid" || status=$?
  # Bash may have dropped a finished background job's status by now, and
  # then answers 127 as for a process that was never its child: the builds
  # note their own success last, so that answer is read from them.
  if ((status == 127)) && [[ -s $logs/status ]]; then status=$(<"$logs/status"); fi
  trap - EXIT INT TERM
  background_pid=
  [[ -e $asan_built ]] || show_build_log asan
  show_build_log tsan
  if ((status)); then
    echo "tools/test.sh: the sanitizer builds failed" >&2
    exit "$status"
  fi
}

# Waits until the background builds have built the address-sanitizer tree
# (or stopped) and shows that build's output.
wait_for_asan_build() {
  sanitizer_builds_nice 0
  while [[ ! -e $asan_built ]] && sanitizer_builds_running; do
    sleep 1
  done
  [[ -e $asan_built ]] || wait_for_sanitizer_builds
  show_build_log asan
}

show_build_log() {
  [[ -s $logs/$1.log ]] || return 0
  echo "== the $1 build (compiled while the tests ran) =="
  cat "$logs/$1.log"
}

cmake --preset default >/dev/null
if ((!sanitizers)); then
  cmake --build --preset default -j "$jobs"
  ctest --preset default -j "$jobs" "$@"
elif selects_any "${normal_labels[@]}"; then
  cmake --build --preset default -j "$jobs" --target vumo_normal_build_tests
  # A label neither build runs would go untested without a word.
  unrun=$(ctest --preset default --print-labels | sed -n 's/^  //p' |
    grep -vxE "$(labels_regex "${asan_labels[@]}" "${normal_labels[@]}")" || true)
  if [[ -n $unrun ]]; then
    echo "tools/test.sh: no build runs the tests labelled: $unrun" >&2
    exit 1
  fi
  ((run_asan || run_tsan)) && start_sanitizer_builds
  ctest --preset default -j "$jobs" -L "$(labels_regex "${normal_labels[@]}")" \
    "${filtered_args[@]}" "$@"
fi

if [[ -z $background_pid ]]; then
  build_asan_tree
  build_tsan_tree
fi
if ((run_asan)); then
  if [[ -n $background_pid ]]; then
    wait_for_asan_build
    sanitizer_builds_nice 19
  fi
  ctest --preset asan -j "$jobs" -L "$(labels_regex "${asan_labels[@]}")" \
    "${filtered_args[@]}" "$@"
fi
[[ -n $background_pid ]] && wait_for_sanitizer_builds
if ((run_tsan)); then
  ctest --preset tsan -j "$jobs" "${filtered_args[@]}" "$@"
fi
