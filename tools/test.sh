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
  ctest --preset default -j "$jobs" -L "$(labels_regex "${normal_labels[@]}")" \
    "${filtered_args[@]}" "$@"
fi

if ((sanitizers)) && selects_any "${asan_labels[@]}"; then
  # The web application is the same in every build: this one takes the
  # default build's instead of building it again.
  cmake --preset asan -DVUMO_UI_FROM_BUILD="$root/build/default" >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs" -L "$(labels_regex "${asan_labels[@]}")" \
    "${filtered_args[@]}" "$@"
fi

if ((sanitizers)) && selects_any concurrency; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  ctest --preset tsan -j "$jobs" "${filtered_args[@]}" "$@"
fi
