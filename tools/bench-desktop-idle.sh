#!/usr/bin/env bash
# The idle desktop application: starts vumo with a fresh profile under a
# private Xvfb display and session bus, lets it settle, then reports the CPU
# time it uses over 10 s and its resident memory, the program itself and the
# web view's processes (and the transcription worker) apart, then the
# proportional set size (PSS) of every process.
#   bash tools/bench-desktop-idle.sh [path/to/vumo]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vumo=${1:-$root/build/default/bin/vumo}
[[ -x $vumo ]] || { echo "build vumo first (cmake --build --preset default --target vumo)" >&2; exit 1; }

work=$(mktemp -d /tmp/vumo-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

mkdir -p "$work"/{data,config,cache,run}
chmod 700 "$work/run"
XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run \
  "$vumo" >"$work/vumo.log" 2>&1 &
app=$!
pids+=("$app")
for _ in $(seq 600); do xdotool search --name '^Vumo$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 10  # the first page loads, the engine starts, then the program is idle

ticks=$(getconf CLK_TCK)
# Every process below the program, with its name.
tree() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
cpu_of() { awk '{print $14 + $15}' /proc/"$1"/stat 2>/dev/null || echo 0; }
rss_of() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status 2>/dev/null || echo 0; }
group_of() {
  local name
  name=$(cat /proc/"$1"/comm 2>/dev/null || echo gone)
  case $name in
    WebKit*) echo webview ;;
    vumo) if tr '\0' ' ' </proc/"$1"/cmdline | grep -q -- --transcribe-worker; then echo worker; else echo vumo; fi ;;
    *) echo other ;;
  esac
}

declare -A before
for p in $(tree "$app"); do before[$p]=$(cpu_of "$p"); done
sleep 10
declare -A cpu rss
for g in vumo webview worker other; do cpu[$g]=0; rss[$g]=0; done
for p in $(tree "$app"); do
  g=$(group_of "$p")
  now=$(cpu_of "$p")
  cpu[$g]=$(( ${cpu[$g]} + now - ${before[$p]:-$now} ))
  rss[$g]=$(( ${rss[$g]} + $(rss_of "$p") ))
done

printf '%-10s %14s %14s\n' part "cpu over 10 s" "resident"
for g in vumo webview worker other; do
  printf '%-10s %12.2f s %11d MiB\n' "$g" "$(awk -v c="${cpu[$g]}" -v t="$ticks" 'BEGIN {print c / t}')" $(( ${rss[$g]} / 1024 ))
done

# Proportional set size per process (smaps_rollup): pages shared between
# processes are split among them, so the rows add up to what the program
# costs the machine. The main window is shown; the worker runs only once a
# model is loaded.
printf '\n%-24s %8s %12s %12s\n' process pid "PSS" "anonymous"
pss_total=0
for p in $(tree "$app"); do
  [[ -r /proc/$p/smaps_rollup ]] || continue
  role=$(cat /proc/"$p"/comm 2>/dev/null || echo gone)
  [[ $(group_of "$p") == worker ]] && role=worker
  read -r pss anon < <(awk '/^Pss:/ {p = $2} /^Pss_Anon:/ {a = $2} END {print p + 0, a + 0}' /proc/"$p"/smaps_rollup)
  pss_total=$(( pss_total + pss ))
  printf '%-24s %8d %8.1f MiB %8.1f MiB\n' "$role" "$p" "$(awk -v k="$pss" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="$anon" 'BEGIN {print k / 1024}')"
done
printf '%-24s %8s %8.1f MiB\n' total "" "$(awk -v k="$pss_total" 'BEGIN {print k / 1024}')"
