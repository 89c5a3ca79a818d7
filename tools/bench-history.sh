#!/usr/bin/env bash
# Times the history's retention over many stored dictations, through the
# history's cleanup thread as the application runs it: the save and
# retention step that follows every dictation, and lowering the history
# limit from N to 5 while dictations are saved beside it (the longest
# stretch the cleanup held the database, the longest save, failed saves).
#
#   bash tools/bench-history.sh [ROWS] [RUNS]
#
# Defaults: 10000 dictations, 5 runs of the per-dictation step. Works in a
# throw-away folder; the user's history is not touched. The benchmark runs
# on the cores in VUMO_BENCH_CPUS (default 0,1: a two-core machine); set it
# empty to use every core.
#
# BENCH_APP=1 also runs the real application on a private desktop with a
# history of ROWS dictations with their recordings: it dictates, lowers
# History Limit to 5 on the Advanced page and dictates three times while the
# cut runs, and prints each dictation's release to text and recording
# length, and the cut's duration (lines "RETENTION ...").
#
# BENCH_UI=1 also runs the History page in the real application on a private
# desktop with ROWS entries, scrolls it with the wheel and prints the web
# process's memory (PSS) before, at its peak while pages load, and after.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vumo-history-bench >&2
cpus=${VUMO_BENCH_CPUS-0,1}
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)${cpus:+; on cores $cpus}" >&2
"${pin[@]}" "$root/build/default/bin/vumo-history-bench" "${1:-10000}" "${2:-5}"
if [[ ${BENCH_APP:-0} == 1 ]]; then
  cmake --build --preset default -j "$(nproc)" --target dictation_e2e_test vumo >&2
  VUMO_E2E_RETENTION=${1:-10000} "${pin[@]}" "$root/build/default/tests/e2e/dictation_e2e_test" \
    --gtest_filter='DesktopDictation.LongHistoryCut' | grep '^RETENTION'
fi
if [[ ${BENCH_UI:-0} == 1 ]]; then
  cmake --build --preset default -j "$(nproc)" --target main_window_test vumo >&2
  VUMO_UI_HISTORY_BENCH=${1:-10000} "$root/build/default/tests/e2e_ui/main_window_test" \
    --gtest_filter='MainWindowTest.HistoryScrollMemory' | grep '^HISTORY'
fi
