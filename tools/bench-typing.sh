#!/usr/bin/env bash
# Direct typing on a private X display (the benchmark starts its own Xvfb):
# characters a second into the GTK 3 test window, a GTK 4 one, featherpad
# (Qt 5) and the Xlib one with and without the ping, for a text of 281
# characters (156 distinct, many beyond the US layout) and one whose
# characters beyond it fit the spare keys at once; and another program's
# round-trip p99 to the display, idle and while the text is typed. One line
# of JSON per run and build, then a table of the medians.
#
#   bash tools/bench-typing.sh [runs]
#
# Build first:
#   cmake --build --preset default --target vumo-typing-bench
#
# Two revisions side by side, in one run on the same machine:
#
#   bash tools/bench-typing.sh --compare <before> <after> [runs]
#
# <before> and <after> are git revisions, or folders of git worktrees
# (their checked-out commit: changes not committed there are not measured).
# Each is checked out in a worktree of its own (BENCH_TREES/wt-old and
# BENCH_TREES/wt-new; BENCH_TREES defaults to the folder this tree is in)
# and built there with its own build folder (only the typist, and for the
# dictations the end-to-end test and the engine benchmark; -j BENCH_JOBS,
# 4 by default). A revision older than the typist (tools/bench-typist) gets
# this tree's copy of it. The windows, texts and timing are this tree's:
# each text goes into a fresh window from the one build and then from the
# other. Then each revision's own tools/bench-dictation.sh times the
# release to the text in the window with direct typing
# (VUMO_E2E_BENCH_PASTE=direct), BENCH_DICTATION_RUNS times (default:
# runs; 0 leaves it out), short dictations (BENCH_DICTATION_KIND: short,
# long or both).
#
# The measurements (not the builds) run on the CPUs in VUMO_BENCH_CPUS
# (default 0,1: a two-core machine); set it empty to use every CPU.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VUMO_BUILD_DIR:-$root/build/default}
bench=$build/bin/vumo-typing-bench

cpus=${VUMO_BENCH_CPUS-0,1}
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")

# The table of medians for the JSON lines on standard input: one row per
# window and text, a column group per build.
summarise() {
  python3 -c '
import json, statistics, sys
runs = [json.loads(l) for l in sys.stdin if l.startswith("{")]
builds = list(dict.fromkeys(r["build"] for r in runs))
cells = list(dict.fromkeys(k for r in runs for k in r if "/" in k))
def med(values):
    return statistics.median(values) if values else 0
head = ["window/text"]
for b in builds:
    head += [f"{b} chars/s median (min-max)", "exact", "round-trip p99 us while typing"]
if len(builds) == 2:
    head.append("after/before")
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for cell in cells:
    row = [cell]
    cps = []
    for b in builds:
        got = [r[cell] for r in runs if r["build"] == b and cell in r]
        # A typing that stopped says nothing of the speed.
        c = [g["chars_per_s"] for g in got if "error" not in g]
        cps.append(med(c))
        exact = sum(1 for g in got if g["exact"])
        typing = med([g["rt_p99_typing_us"] for g in got])
        speed = f"{med(c):.0f} ({min(c)}-{max(c)})" if c else "stopped"
        if c and len(c) < len(got):
            speed += f", {len(got) - len(c)} stopped"
        row += [speed, f"{exact}/{len(got)}", f"{typing:.0f}"]
    if len(builds) == 2:
        row.append(f"{cps[1] / cps[0]:.2f}" if cps[0] and cps[1] else "-")
    print("| " + " | ".join(row) + " |")
for b in builds:
    idle = [r[k]["rt_p99_idle_us"] for r in runs if r["build"] == b for k in cells if k in r]
    print(f"{b}: round-trip p99 while nothing types, median of every cell: {med(idle):.0f} us")
errors = sorted({(r["build"], k, r[k]["error"]) for r in runs for k in cells if k in r and "error" in r[k]})
for b, k, e in errors:
    print(f"{b} {k}: {e}")
'
}

if [[ ${1:-} != --compare ]]; then
  runs=${1:-5}
  [[ -x $bench ]] || { echo "missing $bench: cmake --build --preset default --target vumo-typing-bench" >&2; exit 1; }
  out=$(mktemp /tmp/vumo-bench-typing-XXXXXX.jsonl)
  trap 'rm -f "$out"' EXIT
  "${pin[@]}" "$bench" "$runs" | tee "$out"
  summarise <"$out"
  exit 0
fi

(($# >= 3)) || { echo "usage: $0 --compare <before> <after> [runs]" >&2; exit 1; }
before=$2
after=$3
runs=${4:-5}
dictation_runs=${BENCH_DICTATION_RUNS:-$runs}
dictation_kind=${BENCH_DICTATION_KIND:-short}
jobs=${BENCH_JOBS:-4}
trees=${BENCH_TREES:-$(dirname "$root")}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number" >&2; exit 1; }
[[ $dictation_runs =~ ^[0-9]+$ ]] || { echo "BENCH_DICTATION_RUNS must be a number" >&2; exit 1; }

# The commit a revision or a worktree's folder names.
commit_of() {
  if [[ -d $1 ]]; then
    if [[ -n $(git -C "$1" status --porcelain --untracked-files=no) ]]; then
      echo "note: $1 has changes not committed; its commit $(git -C "$1" rev-parse --short HEAD) is measured" >&2
    fi
    git -C "$1" rev-parse HEAD
  else
    git -C "$root" rev-parse --verify "$1^{commit}"
  fi
}

# Checks `commit` out in the worktree `dir` (made when missing), with the
# typist copied in where the revision has none.
prepare_tree() {
  local dir=$1 commit=$2
  if [[ ! -e $dir ]]; then
    git -C "$root" worktree add --detach "$dir" "$commit" >&2
  fi
  if [[ $(git -C "$dir" rev-parse HEAD) != "$commit" ]]; then
    # A copied typist is untracked there; a later revision may track it.
    git -C "$dir" cat-file -e HEAD:tools/bench-typist/typist.cpp 2>/dev/null || rm -rf "$dir/tools/bench-typist"
    git -C "$dir" checkout --detach -q "$commit" ||
      { echo "cannot check $commit out in $dir (changes there?)" >&2; exit 1; }
  fi
  if ! git -C "$dir" cat-file -e HEAD:tools/bench-typist/typist.cpp 2>/dev/null; then
    rm -rf "$dir/tools/bench-typist"
    cp -r "$root/tools/bench-typist" "$dir/tools/bench-typist"
  fi
}

build_tree() {
  local dir=$1
  local targets=(vumo-bench-typist)
  ((dictation_runs > 0)) && targets+=(dictation_e2e_test vumo-engine-bench)
  echo "building ${targets[*]} in $dir ..." >&2
  (
    cd "$dir"
    bash tools/install-deps.sh >&2
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache} CCACHE_BASEDIR=$dir CCACHE_NOHASHDIR=1
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$jobs" --target "${targets[@]}" >"$dir/build/default/bench-build.log" 2>&1 ||
      { tail -30 "$dir/build/default/bench-build.log" >&2; exit 1; }
  )
}

before_commit=$(commit_of "$before")
after_commit=$(commit_of "$after")
before_tree=$trees/wt-old
after_tree=$trees/wt-new
prepare_tree "$before_tree" "$before_commit"
prepare_tree "$after_tree" "$after_commit"
build_tree "$before_tree"
build_tree "$after_tree"
echo "building vumo-typing-bench in $root ..." >&2
(
  cd "$root"
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  cmake --build "$build" -j "$jobs" --target vumo-typing-bench >/dev/null
)

work=$(mktemp -d /tmp/vumo-bench-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
b=$(git -C "$root" rev-parse --short "$before_commit")
a=$(git -C "$root" rev-parse --short "$after_commit")
echo "typing: before $b, after $a, $runs runs; machine load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"${pin[@]}" "$bench" "$runs" "before-$b=$before_tree/build/default/bin/vumo-bench-typist" \
  "after-$a=$after_tree/build/default/bin/vumo-bench-typist" | tee "$work/typing.jsonl"

if ((dictation_runs > 0)); then
  for role in before after; do
    tree=${role}_tree
    tree=${!tree}
    echo "dictations with direct typing, $role ($(git -C "$tree" rev-parse --short HEAD)) ..." >&2
    VUMO_BUILD_DIR=$tree/build/default VUMO_E2E_BENCH_PASTE=direct \
      "${pin[@]}" bash "$tree/tools/bench-dictation.sh" "$dictation_runs" keys "$dictation_kind" >"$work/dictation-$role.out" 2>&1 ||
      { echo "the dictation benchmark failed ($role):" >&2; tail -30 "$work/dictation-$role.out" >&2; }
  done
fi

echo
echo "== direct typing, before $b and after $a ($runs runs; chars/s median (min-max), exact runs, round-trip p99 of another client)"
summarise <"$work/typing.jsonl"
if ((dictation_runs > 0)); then
  for role in before after; do
    echo
    echo "== dictation with direct typing, $role ($([[ $role == before ]] && echo "$b" || echo "$a"))"
    grep -E '^== |stop to text \(median|^first dictation after start|never came|^dictation [0-9]+:' "$work/dictation-$role.out" || tail -5 "$work/dictation-$role.out"
  done
fi
