#!/usr/bin/env bash
# Installs what is missing, builds Vumo three times (normal; with address and
# undefined-behaviour sanitizers; the concurrency tests alone with the thread
# sanitizer) and runs the tests.
#
#   bash tools/test.sh            everything
#   bash tools/test.sh -L unit    only tests with a label (passed to ctest)
#
# The address-sanitizer build builds and runs the unit and integration tests
# only (not the accuracy tests on long audio, which the normal build runs);
# the thread-sanitizer build only the tests labelled concurrency. A
# sanitizer build with none of the labels asked for is left out.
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

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" "$@"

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

# Whether a sanitizer build whose tests carry the given labels has tests the
# arguments select; one that has none is skipped, not built for nothing.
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

# With other filters (-R, -E, ...) a sanitizer build may find none of its
# tests among those the arguments name; that is no error there.
sanitizer_args=()
(($#)) && sanitizer_args=(--no-tests=ignore)

if [[ ${VUMO_SKIP_SANITIZERS:-0} != 1 ]] && selects_any unit integration; then
  # The web application is the same in every build: this one takes the
  # default build's instead of building it again.
  cmake --preset asan -DVUMO_UI_FROM_BUILD="$root/build/default" >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs" -L 'unit|integration' "${sanitizer_args[@]}" "$@"
fi

if [[ ${VUMO_SKIP_SANITIZERS:-0} != 1 ]] && selects_any concurrency; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  ctest --preset tsan -j "$jobs" "${sanitizer_args[@]}" "$@"
fi
