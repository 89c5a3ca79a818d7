#!/usr/bin/env bash
# The idle desktop application: starts vumo with a fresh profile under a
# private Xvfb display and session bus, lets it settle, then reports the CPU
# time it uses over IDLE_SECONDS (default 60) and its resident memory, the
# program itself and the web view's processes (and the transcription worker)
# apart; then, per process, its CPU seconds and wake-ups a second (context
# switches of all its threads) over the same time, and its proportional set
# size (PSS) with the total of them all. With "hidden" the main
# window starts hidden (in the tray). The profile has the first-run guide
# done (IDLE_ONBOARDED=0: a profile as on the very first start); the
# microphone is closed (IDLE_MIC=always-on: open all the time). It waits
# IDLE_SETTLE seconds (default 10; more on a loaded machine) before it
# measures. With IDLE_THREADS=1 it also lists the threads that used CPU or
# woke, with their CPU time from the scheduler's nanosecond counters (the
# per-process figures above count in 10 ms ticks).
#   bash tools/bench-desktop-idle.sh [path/to/vumo] [hidden]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vumo=${1:-$root/build/default/bin/vumo}
window=${2:-shown}
secs=${IDLE_SECONDS:-60}
start_args=()
[[ $window == hidden ]] && start_args=(--start-hidden)
[[ -x $vumo ]] || { echo "build vumo first (cmake --build --preset default --target vumo)" >&2; exit 1; }

source "$root/tools/bench-display.sh"
bench_display vumo-bench 1280x1024x24
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

mkdir -p "$work"/{data,config,cache,run}
chmod 700 "$work/run"
# A user's idle application, not the first-run guide: the guide's page
# animates, and the keyboard shortcuts start only after it.
settings='"onboarding_completed":true'
[[ ${IDLE_ONBOARDED:-1} == 1 ]] || settings=
# IDLE_MIC=always-on: the always-on microphone, open on a private sound
# server whose only source is a silent null source.
if [[ ${IDLE_MIC:-closed} == always-on ]]; then
  mkdir -p "$work/run/pulse" "$work/pulse-home"
  XDG_RUNTIME_DIR=$work/run PULSE_RUNTIME_PATH=$work/run/pulse HOME=$work/pulse-home \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no --disable-shm=yes \
    --log-target=stderr --log-level=error -L "module-native-protocol-unix auth-anonymous=1 socket=$work/run/pulse/native" \
    -L "module-null-source source_name=idle_microphone" 2>"$work/pulse.log" &
  pids+=($!)
  for _ in $(seq 100); do [[ -S $work/run/pulse/native ]] && break; sleep 0.1; done
  settings="${settings:+$settings,}\"always_on_microphone\":true"
fi
if [[ -n $settings ]]; then
  mkdir -p "$work/data/com.vumo.dictation"
  echo "{\"settings\":{$settings}}" >"$work/data/com.vumo.dictation/settings_store.json"
fi
XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run \
  "$vumo" "${start_args[@]}" >"$work/vumo.log" 2>&1 &
app=$!
pids+=("$app")
for _ in $(seq 600); do xdotool search --name '^Vumo$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep "${IDLE_SETTLE:-10}"  # the first page loads, the engine starts, then the program is idle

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

# Context switches of all threads of a process: each is a wake-up.
switches_of() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'
}

threads_pid=
if [[ ${IDLE_THREADS:-0} == 1 ]]; then
  python3 - "$app" "$secs" >"$work/threads" <<'PY' &
import os, sys, time

root, secs = int(sys.argv[1]), float(sys.argv[2])

def tree(pid):
    out = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            out += [c for child in open(f"/proc/{pid}/task/{task}/children").read().split() for c in tree(int(child))]
        except OSError:
            pass
    return out

def snapshot():
    threads = {}
    for pid in tree(root):
        try:
            process = open(f"/proc/{pid}/comm").read().strip()
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            base = f"/proc/{pid}/task/{task}"
            try:
                status = open(f"{base}/status").read()
                switches = sum(int(l.split()[1]) for l in status.splitlines() if "ctxt_switches" in l)
                cpu_ns = int(open(f"{base}/schedstat").read().split()[0])
                threads[(pid, task)] = (process, open(f"{base}/comm").read().strip(), switches, cpu_ns)
            except OSError:
                pass
    return threads

before = snapshot()
time.sleep(secs)
after = snapshot()
rows = []
for key, (process, thread, switches, cpu_ns) in after.items():
    if key in before:
        rows.append(((cpu_ns - before[key][3]) / 1e9, (switches - before[key][2]) / secs, key[0], process, thread))
print(f"threads that used CPU or woke over {secs:.0f} s (scheduler counters):")
print(f"{'pid':<8} {'process':<16} {'thread':<18} {'cpu s':>9} {'wake-ups/s':>11}")
for cpu, wakes, pid, process, thread in sorted(rows, reverse=True):
    if cpu >= 0.001 or wakes >= 0.1:
        print(f"{pid:<8} {process[:16]:<16} {thread[:18]:<18} {cpu:9.3f} {wakes:11.1f}")
PY
  threads_pid=$!
fi

declare -A before before_switches
for p in $(tree "$app"); do
  before[$p]=$(cpu_of "$p")
  before_switches[$p]=$(switches_of "$p")
done
sleep "$secs"
declare -A cpu rss
for g in vumo webview worker other; do cpu[$g]=0; rss[$g]=0; done
for p in $(tree "$app"); do
  g=$(group_of "$p")
  now=$(cpu_of "$p")
  cpu[$g]=$(( ${cpu[$g]} + now - ${before[$p]:-$now} ))
  rss[$g]=$(( ${rss[$g]} + $(rss_of "$p") ))
done

printf '%-10s %14s %14s\n' part "cpu over $secs s" "resident"
for g in vumo webview worker other; do
  printf '%-10s %12.2f s %11d MiB\n' "$g" "$(awk -v c="${cpu[$g]}" -v t="$ticks" 'BEGIN {print c / t}')" $(( ${rss[$g]} / 1024 ))
done

echo "per process over $secs s (window $window):"
printf '%-8s %-10s %12s %14s\n' pid part "cpu s" "wake-ups/s"
for p in $(tree "$app"); do
  [[ -n ${before[$p]:-} ]] || continue
  printf '%-8s %-10s %12.3f %14.1f\n' "$p" "$(group_of "$p")" \
    "$(awk -v c="$(( $(cpu_of "$p") - ${before[$p]} ))" -v t="$ticks" 'BEGIN {print c / t}')" \
    "$(awk -v n="$(( $(switches_of "$p") - ${before_switches[$p]} ))" -v s="$secs" 'BEGIN {print n / s}')"
done

if [[ -n $threads_pid ]]; then
  wait "$threads_pid" || true
  cat "$work/threads"
fi

# Proportional set size per process (smaps_rollup): pages shared between
# processes are split among them, so the rows add up to what the program
# costs the machine. The worker runs only once a model is loaded.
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
