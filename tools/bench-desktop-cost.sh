#!/usr/bin/env bash
# What the running desktop application costs over many dictations: memory
# (PSS) of every process at idle and as the dictations add up, and the CPU
# and wake-ups of every process while a dictation records (overlay up with
# its level bars and live text).
#
# Runs the end-to-end test's cost mode (tests/e2e): the real vumo under a
# private X display, session bus and sound server dictates one spoken
# sentence into a GTK window, held on the transcribe shortcut, `dictations`
# times after one warm-up run that loads the model.
#
#   bash tools/bench-desktop-cost.sh [dictations] [sample every]
#
# Follow the anonymous memory (in brackets) for growth: PSS also counts a
# share of every library page, split among all the processes on the machine
# that map the library, so it moves by tens of MiB when other WebKit
# processes (another run, another test) start or end.
#
# The figures while recording are also given per thread (threads of one
# name in a process together): the COST_THREADS (default 12) that use the
# most CPU and the ones that wake most often.
#
# With VUMO_BENCH_CPUS=0,1 the whole run (application and test) is pinned to
# those cores with taskset. VUMO_E2E_EXECUTABLE=path/to/vumo measures another
# build's program with this build's test. Build first:
#   cmake --build --preset default --target dictation_e2e_test
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VUMO_BUILD_DIR:-$root/build/default}
runs=${1:-20}
every=${2:-10}
test_bin=$build/tests/e2e/dictation_e2e_test
[[ -x $test_bin ]] || { echo "missing $test_bin: cmake --build --preset default --target dictation_e2e_test" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ && $every =~ ^[1-9][0-9]*$ ]] || { echo "dictations and the sampling step are positive numbers" >&2; exit 1; }

work=$(mktemp -d /tmp/vumo-bench-cost-XXXXXX)
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n ${VUMO_BENCH_CPUS:-} ]] && pin=(taskset -c "$VUMO_BENCH_CPUS")

echo "dictating $runs times ..." >&2
echo "machine load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
if ! VUMO_E2E_COST=$runs VUMO_E2E_COST_EVERY=$every \
  "${pin[@]}" "$test_bin" --gtest_filter='DesktopDictation.Cost' >"$work/cost.out" 2>&1; then
  cat "$work/cost.out" >&2
  exit 1
fi
echo "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$work/cost.out" "${COST_THREADS:-12}" <<'EOF'
import collections, re, sys
threads_shown = int(sys.argv[2])
lines = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith("COST ")]
memory = collections.OrderedDict()   # label -> [(role, pid, pss, anon)]
cpu = []                             # [(role, pid, cores, wakeups)] per recording
totals = []
threads = collections.OrderedDict()  # (role, thread) -> [(cores, wakeups)] per recording
for line in lines:
    m = re.match(r"COST thread (\S+) pid=\d+ thread=(\S+) threads=\d+ cpu=([\d.]+) wakeups_per_s=([\d.]+)", line)
    if m:
        threads.setdefault((m[1], m[2]), []).append((float(m[3]), float(m[4])))
        continue
    m = re.match(r"COST (idle|after=\d+) (\S+) pid=(\d+) pss_mib=([\d.]+) anon_mib=([\d.]+)", line)
    if m:
        memory.setdefault(m[1], []).append((m[2], int(m[3]), float(m[4]), float(m[5])))
        continue
    m = re.match(r"COST recording (\S+) pid=(\d+) cpu=([\d.]+) wakeups_per_s=([\d.]+)", line)
    if m:
        cpu.append((m[1], int(m[2]), float(m[3]), float(m[4])))
        continue
    m = re.match(r"COST recording total cpu=([\d.]+) without_worker=([\d.]+) wakeups_per_s=([\d.]+)", line)
    if m:
        totals.append((float(m[1]), float(m[2]), float(m[3])))

print("memory (PSS MiB, anonymous in brackets) per process")
labels = list(memory)
procs = []
for label in labels:
    for role, pid, _, _ in memory[label]:
        if (role, pid) not in procs:
            procs.append((role, pid))
print(f"{'process':<28}" + "".join(f"{l:>18}" for l in labels))
for role, pid in procs:
    row = f"{role + ' ' + str(pid):<28}"
    for label in labels:
        cell = next((f"{p:.1f} ({a:.1f})" for r, i, p, a in memory[label] if (r, i) == (role, pid)), "-")
        row += f"{cell:>18}"
    print(row)
print(f"{'total':<28}" + "".join(f"{sum(p for _, _, p, _ in memory[l]):>18.1f}" for l in labels))
print(f"{'total without worker':<28}" +
      "".join(f"{sum(p for r, _, p, _ in memory[l] if r != 'worker'):>18.1f}" for l in labels))

if totals:
    print(f"\nwhile recording ({len(totals)} dictations sampled): CPU in cores, wake-ups per second")
    per = collections.OrderedDict()
    for role, pid, cores, wakeups in cpu:
        per.setdefault((role, pid), []).append((cores, wakeups))
    for (role, pid), values in per.items():
        c = sorted(v[0] for v in values)
        w = sorted(v[1] for v in values)
        print(f"{role + ' ' + str(pid):<28} cpu median {c[len(c)//2]:.3f} (max {c[-1]:.3f})"
              f"   wake-ups median {w[len(w)//2]:.0f}/s")
    t = sorted(x[1] for x in totals)
    a = sorted(x[0] for x in totals)
    print(f"{'all but the worker':<28} cpu median {t[len(t)//2]:.3f} (max {t[-1]:.3f})")
    print(f"{'all, worker included':<28} cpu median {a[len(a)//2]:.3f} (max {a[-1]:.3f})")

if threads:
    # A thread missing from a sample neither ran nor woke in it.
    print(f"\nwhile recording, per thread (median over {len(totals)} dictations; "
          f"the threads with {threads_shown} most CPU or wake-ups)")
    rows = []
    for (role, thread), values in threads.items():
        c = sorted([v[0] for v in values] + [0.0] * (len(totals) - len(values)))
        w = sorted([v[1] for v in values] + [0.0] * (len(totals) - len(values)))
        rows.append((c[len(c)//2], w[len(w)//2], role, thread))
    by_cpu = sorted(rows, reverse=True)[:threads_shown]
    by_wakeups = sorted(rows, key=lambda r: r[1], reverse=True)[:threads_shown]
    print(f"{'process':<18} {'thread':<18} {'cpu (cores)':>12} {'wake-ups/s':>11}")
    for cores, wakeups, role, thread in sorted(set(by_cpu + by_wakeups), reverse=True):
        print(f"{role[:18]:<18} {thread[:18]:<18} {cores:12.4f} {wakeups:11.0f}")
EOF
