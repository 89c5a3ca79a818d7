#!/usr/bin/env bash
# Direct typing on a private X display (the benchmark starts its own Xvfb):
# characters a second into the GTK test window, featherpad (Qt 5) and the
# Xlib one with and without the ping, for a text of 281 characters (156
# distinct, many beyond the US layout) and one whose characters beyond it
# fit the spare keys at once; and another program's round-trip p99 to the
# display, idle and while the text is typed. One line of JSON per run.
#
#   bash tools/bench-typing.sh [runs]
#
# Build first:
#   cmake --build --preset default --target vumo-typing-bench
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VUMO_BUILD_DIR:-$root/build/default}
runs=${1:-5}
bench=$build/bin/vumo-typing-bench
[[ -x $bench ]] || { echo "missing $bench" >&2; exit 1; }
exec "$bench" "$runs"
