#!/usr/bin/env bash
# How soon the desktop application's main window draws its page: starts the
# real vumo (onboarding done) under a private X display and session bus
# several times and reports, per start, the time from the launch to the main
# window on screen and to its page drawn (the window shows more than one
# colour), with their medians.
#
#   bash tools/bench-desktop-start.sh [runs]
#
# The whole run (display, application) is pinned to the cores in
# VUMO_BENCH_CPUS (default 0,1: a two-core machine); set it empty to use
# every core. VUMO_E2E_EXECUTABLE=path/to/vumo measures another build's
# program with this build's test. Build first:
#   cmake --build --preset default --target desktop_app_test
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VUMO_BUILD_DIR:-$root/build/default}
runs=${1:-5}
cpus=${VUMO_BENCH_CPUS-0,1}
test_bin=$build/tests/desktop/desktop_app_test
[[ -x $test_bin ]] || { echo "missing $test_bin: cmake --build --preset default --target desktop_app_test" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number" >&2; exit 1; }

work=$(mktemp -d /tmp/vumo-bench-start-XXXXXX)
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")

echo "starting $runs times${cpus:+ on cores $cpus}; machine load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
if ! VUMO_E2E_START=$runs "${pin[@]}" "$test_bin" --gtest_filter='DesktopAppTest.StartTime' >"$work/start.out" 2>&1; then
  cat "$work/start.out" >&2
  exit 1
fi
echo "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
python3 - "$work/start.out" <<'PY'
import re, statistics, sys
runs = [(int(m[1]), int(m[2])) for m in re.finditer(r"^START run=\d+ mapped_ms=(\d+) drawn_ms=(\d+)", open(sys.argv[1]).read(), re.M)]
for i, (mapped, drawn) in enumerate(runs, 1):
    print(f"start {i}: window on screen {mapped:6d} ms   page drawn {drawn:6d} ms")
print(f"median: window on screen {statistics.median(m for m, _ in runs):.0f} ms   page drawn {statistics.median(d for _, d in runs):.0f} ms")
PY
