#!/usr/bin/env bash
# Direct typing on a private X display: characters a second into the GTK
# test window and the Xlib one with and without the ping, for a text of
# 281 characters (156 distinct, many beyond the US layout) and one whose
# characters beyond it fit the spare keys at once; and another program's
# round-trip p99 to the display, idle and while the text is typed.
#
#   bash tools/bench-typing.sh [runs]
#
# Build first:
#   cmake --build --preset default --target vumo-typing-bench vumo_test_text_window vumo_test_xlib_text_window
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VUMO_BUILD_DIR:-$root/build/default}
runs=${1:-5}
bench=$build/bin/vumo-typing-bench
gtk=$build/tests/delivery/vumo_test_text_window
xlib=$build/tests/delivery/vumo_test_xlib_text_window
for f in "$bench" "$gtk" "$xlib"; do
  [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }
done
read_end=$(mktemp -u /tmp/vumo-bench-typing-XXXXXX)
mkfifo "$read_end"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -extension GLX 3>"$read_end" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$read_end"' EXIT
read -r number <"$read_end"
export DISPLAY=:$number
for text in mixed spares; do
  echo "== $text text"
  printf '%-22s ' "GTK";              "$bench" "$runs" $text "$gtk"
  printf '%-22s ' "Xlib, ping";       "$bench" "$runs" $text "$xlib"
  printf '%-22s ' "Xlib, no ping";    "$bench" "$runs" $text "$xlib" no-ping
done
