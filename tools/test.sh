#!/usr/bin/env bash
# Installs what is missing, builds Vumo twice (normal, and with address and
# undefined-behaviour sanitizers) and runs the tests.
#
#   bash tools/test.sh            everything
#   bash tools/test.sh -L unit    only tests with a label (passed to ctest)
#
# The sanitizer build runs the unit and integration tests only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs" "$@"

if [[ ${VUMO_SKIP_SANITIZERS:-0} != 1 ]]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs" -L 'unit|integration' "$@"
fi
