#!/usr/bin/env bash
# Installs what is missing, builds Vumo three times (normal; with address and
# undefined-behaviour sanitizers; the concurrency tests alone with the thread
# sanitizer) and runs the tests.
#
#   bash tools/test.sh            everything
#   bash tools/test.sh -L unit    only tests with a label (passed to ctest)
#
# The address-sanitizer build builds and runs the unit and integration tests
# only; the thread-sanitizer build only the tests labelled concurrency.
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

if [[ ${VUMO_SKIP_SANITIZERS:-0} != 1 ]]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs" -L 'unit|integration' "$@"
fi

if [[ ${VUMO_SKIP_SANITIZERS:-0} != 1 ]]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  ctest --preset tsan -j "$jobs"
fi
