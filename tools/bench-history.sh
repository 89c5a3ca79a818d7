#!/usr/bin/env bash
# Times the history's retention over many stored dictations: the save and
# retention step that follows every dictation, and lowering the history
# limit from N to 5.
#
#   bash tools/bench-history.sh [ROWS] [RUNS]
#
# Defaults: 10000 dictations, 5 runs of the per-dictation step. Works in a
# throw-away folder; the user's history is not touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vumo-history-bench >&2
"$root/build/default/bin/vumo-history-bench" "${1:-10000}" "${2:-5}"
