# Sourced by the desktop benchmarks: a work folder and a private X display
# that end with the script.
#
#   source tools/bench-display.sh
#   bench_display <work-folder-prefix> <screen WxHxD> [command prefix, e.g. taskset -c 0,1]
#
# Sets `work` (removed at exit) and DISPLAY; processes the script adds to
# `pids` are killed at exit too.

bench_display() {
  local prefix=$1 screen=$2
  shift 2
  work=$(mktemp -d "/tmp/$prefix-XXXXXX")
  pids=()
  trap bench_display_cleanup EXIT
  "$@" Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$work/display")"
}

bench_display_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
