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
# desktop, ui and concurrency tests); the thread-sanitizer build the tests
# labelled concurrency again. A build with none of the labels asked for is
# left out.
#
# The sanitizer builds compile while the normal build's tests run: those
# tests spend much of their time waiting on real-time speech and drawing, so
# the compilers run at idle priority in the time they leave. They still slow
# the tests (caches and memory bandwidth are shared: the processor-bound
# accuracy tests take more than twice as long beside them), so the gain is
# the part of the compile that fits in the tests' waits.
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
normal_labels=(accuracy desktop ui concurrency)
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

# Configures and builds the sanitizer trees the arguments need.
build_sanitizer_trees() {
  if ((run_asan)); then
    # The web application is the same in every build: this one takes the
    # default build's instead of building it again.
    cmake --preset asan -DVUMO_UI_FROM_BUILD="$root/build/default" >/dev/null
    cmake --build --preset asan -j "$jobs"
  fi
  if ((run_tsan)); then
    cmake --preset tsan >/dev/null
    cmake --build --preset tsan -j "$jobs"
  fi
}

# Builds the sanitizer trees in the background at idle priority, their
# output kept in a log printed when they are waited for. setsid gives the
# builds a process group of their own, so a failing run stops them all.
background_pid=
background_log=$root/build/sanitizer-builds.log
start_sanitizer_builds() {
  mkdir -p "$root/build"
  local idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  setsid "${idle[@]}" bash -c "$(declare -f build_sanitizer_trees)"'
    set -euo pipefail
    root=$1 jobs=$2 run_asan=$3 run_tsan=$4
    build_sanitizer_trees' _ "$root" "$jobs" "$run_asan" "$run_tsan" \
    >"$background_log" 2>&1 &
  background_pid=$!
  trap 'kill -TERM -- -$background_pid 2>/dev/null || true' EXIT
  trap 'exit 130' INT TERM
}

# Waits for the background builds and shows what they printed; fails when
# they failed.
wait_for_sanitizer_builds() {
  local status=0
  wait "$background_pid" || status=$?
  trap - EXIT INT TERM
  background_pid=
  echo "== the sanitizer builds (compiled while the tests ran) =="
  cat "$background_log"
  if ((status)); then
    echo "tools/test.sh: the sanitizer builds failed" >&2
    exit "$status"
  fi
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

if ((run_asan || run_tsan)); then
  if [[ -n $background_pid ]]; then
    wait_for_sanitizer_builds
  else
    build_sanitizer_trees
  fi
fi
if ((run_asan)); then
  ctest --preset asan -j "$jobs" -L "$(labels_regex "${asan_labels[@]}")" \
    "${filtered_args[@]}" "$@"
fi
if ((run_tsan)); then
  ctest --preset tsan -j "$jobs" "${filtered_args[@]}" "$@"
fi
