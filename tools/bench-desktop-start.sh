#!/usr/bin/env bash
# How soon the desktop application's main window draws its page: starts the
# real vumo under a private X display and session bus several times, each on
# a profile of its own, and reports per start the time from the launch to the
# main window on screen, to the page's frame drawn (the sidebar, or
# onboarding's bottom bar) and to the first page's content drawn (the General
# page's settings, or the first onboarding screen's language list), with
# their medians and each one's time after the window mapped.
#
#   bash tools/bench-desktop-start.sh [runs] [onboarded|fresh|both]
#
# onboarded (the default): the first-run guide is done; fresh: a profile
# never used, which starts with onboarding. VUMO_BENCH_HISTORY=<entries>
# (default 0) puts that many dictations, each with its recording, in every
# profile's history: a start must not grow with the history.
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
profiles=${2:-onboarded}
cpus=${VUMO_BENCH_CPUS-0,1}
history=${VUMO_BENCH_HISTORY:-0}
test_bin=$build/tests/desktop/desktop_app_test
[[ -x $test_bin ]] || { echo "missing $test_bin: cmake --build --preset default --target desktop_app_test" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number" >&2; exit 1; }
[[ $history =~ ^[0-9]+$ ]] || { echo "VUMO_BENCH_HISTORY must be a number of entries" >&2; exit 1; }
case $profiles in
  onboarded | fresh) ;;
  both) profiles="onboarded fresh" ;;
  *) echo "the profile is onboarded, fresh or both" >&2; exit 1 ;;
esac

work=$(mktemp -d /tmp/vumo-bench-start-XXXXXX)
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")

for profile in $profiles; do
  echo "$profile: starting $runs times${cpus:+ on cores $cpus} with $history history entries;" \
    "machine load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  if ! VUMO_E2E_START=$runs VUMO_E2E_START_PROFILE=$profile VUMO_E2E_START_HISTORY=$history "${pin[@]}" "$test_bin" \
      --gtest_filter='DesktopAppTest.StartTime' >"$work/start.out" 2>&1; then
    cat "$work/start.out" >&2
    exit 1
  fi
  echo "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  python3 - "$work/start.out" "$profile" <<'PY'
import re, statistics, sys
keys = ("mapped", "drawn", "frame", "content")
runs = [dict(zip(keys, map(int, m.groups()))) for m in re.finditer(
    r"^START run=\d+ mapped_ms=(\d+) drawn_ms=(\d+) frame_ms=(\d+) content_ms=(\d+)", open(sys.argv[1]).read(), re.M)]
for r in runs:
    r["frame_after_map"] = r["frame"] - r["mapped"]
    r["content_after_map"] = r["content"] - r["mapped"]
def line(label, r):
    return (f"{label}: window on screen {r['mapped']:6.0f} ms   frame {r['frame']:6.0f} ms   content {r['content']:6.0f} ms"
            f"   (after the map: frame {r['frame_after_map']:5.0f} ms, content {r['content_after_map']:5.0f} ms)")
for i, r in enumerate(runs, 1):
    print(line(f"{sys.argv[2]} start {i}", r))
print(line(f"{sys.argv[2]} median", {k: statistics.median(r[k] for r in runs) for k in runs[0]}))
PY
done
