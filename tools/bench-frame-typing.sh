#!/usr/bin/env bash
# Direct typing into editors under a compositing window manager, where a
# toolkit may answer the window manager's ping only at its next frame:
# gnome-text-editor (GTK 4) and mousepad (GTK 3) under xfwm4 with its
# compositor, on a private Xvfb display. Each text goes into the editor
# from each typist in turn (vumo-bench-typist of one build or several, as
# vumo-typing-bench takes them), is saved (Ctrl+S through xdotool) and read
# back. Prints one line per typing, then per editor, text and build the
# median characters a second, how many were exact, and the keys a frame at
# 60 Hz (more than 1: faster than one key a frame).
#
#   bash tools/bench-frame-typing.sh [rounds=3] [<name>=<typist> ...]
#
# Without typists named, this build's (build/default). The other builds'
# typists come from tools/bench-typing.sh --compare's worktrees, say
# before=../wt-old/build/default/bin/vumo-bench-typist. Everything runs on
# the CPUs in VUMO_BENCH_CPUS (default 0,1; empty: every CPU).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-3}
shift || true
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "rounds must be a positive number" >&2; exit 1; }
builds=("$@")
((${#builds[@]})) || builds=("this=$root/build/default/bin/vumo-bench-typist")
for b in "${builds[@]}"; do
  [[ $b == *=* && -x ${b#*=} ]] || { echo "not <name>=<typist>, or the typist is missing: $b" >&2; exit 1; }
done
for program in Xvfb xfwm4 xdotool gnome-text-editor mousepad; do
  command -v "$program" >/dev/null || { echo "missing $program: bash tools/install-deps.sh" >&2; exit 1; }
done
cpus=${VUMO_BENCH_CPUS-0,1}
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")

source "$root/tools/bench-display.sh"
bench_display vumo-bench-frame 1280x800x24 "${pin[@]}"
# A home of its own: no user settings, no session restored.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
"${pin[@]}" xfwm4 --compositor=on --replace >"$work/xfwm4.log" 2>&1 &
pids+=($!)
# The compositor holds the screen's compositing manager selection.
has_compositor() {
  python3 - <<'EOF' 2>/dev/null
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_WM_CM_S0", 0)) else 1)
EOF
}
for _ in $(seq 100); do has_compositor && break; sleep 0.1; done
has_compositor || { echo "xfwm4 did not start its compositor:" >&2; cat "$work/xfwm4.log" >&2; exit 1; }

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
declare -A texts=(
  [plain]="The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs, 0123456789 times."
  [within-spares]="ǈ Ǉ ǉ Москва, ß «Grüße» — é ǈ Ǉ ǉ Москва, ß «Grüße» — é"
)
results=$work/results
: >"$results"
for editor in gnome-text-editor mousepad; do
  file=$work/home/typed-$editor.txt
  : >"$file"  # an empty file of its own, before the editor opens it
  args=("$file")
  [[ $editor == gnome-text-editor ]] && args=(--standalone "$file")
  "${pin[@]}" "$editor" "${args[@]}" >"$work/$editor.log" 2>&1 &
  editor_pid=$!
  pids+=("$editor_pid")
  window=$(xdotool search --sync --onlyvisible --pid "$editor_pid" | head -1)
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  for _ in $(seq 100); do [[ $(xdotool getwindowfocus) == "$window" ]] && break; sleep 0.1; done
  sleep 1  # its first frames
  for round in $(seq "$rounds"); do
    for text_name in plain within-spares; do
      text=${texts[$text_name]}
      for b in "${builds[@]}"; do
        name=${b%%=*}
        # Emptied and saved, before the time starts.
        xdotool key --clearmodifiers ctrl+a Delete ctrl+s
        for _ in $(seq 50); do [[ -s $file ]] || break; sleep 0.1; done
        sleep 0.3
        answer=$(echo "$(hex "$text")" | "${pin[@]}" "${b#*=}" | head -1)
        xdotool key --clearmodifiers ctrl+s
        # The save has gone once the file holds as much as was typed.
        for _ in $(seq 50); do [[ -s $file ]] && break; sleep 0.1; done
        sleep 0.3
        shown=$(cat "$file")
        exact=0
        [[ $shown == "$text" ]] && exact=1
        read -r tag ns _ <<<"$answer"
        cps=0
        [[ $tag == typed ]] && cps=$(TEXT=$text python3 -c "import os; print(round(len(os.environ['TEXT']) / ($ns / 1e9)))")
        echo "$editor $text_name $name round $round: ${answer%% *} ${cps} chars/s exact=$exact"
        echo "$editor $text_name $name $cps $exact" >>"$results"
      done
    done
  done
  kill "$editor_pid" 2>/dev/null || true
  wait "$editor_pid" 2>/dev/null || true
done

echo
echo "| editor/text | build | chars/s median (min-max) | exact | keys a frame at 60 Hz |"
echo "|---|---|---|---|---|"
python3 - "$results" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
for key in dict.fromkeys((r[0], r[1], r[2]) for r in rows):
    got = [r for r in rows if (r[0], r[1], r[2]) == key]
    cps = [int(r[3]) for r in got if int(r[3]) > 0]
    exact = sum(int(r[4]) for r in got)
    med = statistics.median(cps) if cps else 0
    speed = f"{med:.0f} ({min(cps)}-{max(cps)})" if cps else "stopped"
    print(f"| {key[0]}/{key[1]} | {key[2]} | {speed} | {exact}/{len(got)} | {med / 60:.1f} |")
EOF
