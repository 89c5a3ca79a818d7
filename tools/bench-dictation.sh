#!/usr/bin/env bash
# Dictations on the desktop against the engine alone, for the same audio.
#
# Runs the end-to-end test's benchmark mode (tests/e2e): the real vumo under
# a private X display, session bus and sound server dictates into a GTK
# window several times, and reports per run the time from the stop of the
# dictation to the text in the window. That time includes the paste's own
# wait: the text goes to the clipboard, then Ctrl+V follows after
# `paste_delay_ms` (60 ms by default).
# The first dictation after start, which loads the model on its press, is
# reported apart; BENCH_STARTS=<n> starts the application n times (each time
# on a fresh profile that keeps the model files the first start unpacked, as
# a restart finds them) and reports the first dictation of every start. Then `vumo --transcribe-file` decodes the same audio (the
# WAV the microphone was fed) with the same model, and the script prints the
# engine's best decoding time of the whole recording beside the dictation's.
# A dictation decodes while the words come in, so the script also sets it
# beside what is left to do at the release: the engine's end of a stream of
# the same audio (`vumo-engine-bench --stream`: the decode of the last
# utterance's tail; the first dictation's from a fresh session) plus one
# paste step measured alone (the same text into the same window with the
# same settings and waits, from the step's start to the text in the window).
# That sum is the limit a dictation's release to text is held to: the script
# prints the ratio of the median dictation to it (the target is at most 1.3).
#
#   bash tools/bench-dictation.sh [runs] [keys|launch] [short|long|both]
#
# short: one sentence (about 4 s of speech); long: three sentences with
# pauses (about 15 s). The stop is the release of the transcribe shortcut
# (keys, the default) or a second `vumo --toggle-transcription` (launch; its
# time includes starting that second process). BENCH_LOAD=1 keeps every CPU
# the script may use busy with stress-ng meanwhile and counts the dictations
# whose text never came. For the figures of the project, run it on two
# cores: `taskset -c 0,1 bash tools/bench-dictation.sh 10`.
# VUMO_E2E_BENCH_PASTE=direct delivers by direct typing instead of the
# paste: the time is then the release to the last key of the text in the
# window. Build first:
#   cmake --build --preset default --target dictation_e2e_test vumo-engine-bench
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VUMO_BUILD_DIR:-$root/build/default}
runs=${1:-5}
starts=${BENCH_STARTS:-1}
trigger=${2:-keys}
kinds=${3:-both}
test_bin=$build/tests/e2e/dictation_e2e_test
vumo=$build/bin/vumo
engine_bench=$build/bin/vumo-engine-bench
paste_delay_ms=60  # the settings' default, which the test's profile keeps
model=$build/bin/resources/models/pocketsphinx-en-us.gguf
for f in "$test_bin" "$vumo" "$engine_bench" "$model"; do
  [[ -e $f ]] || { echo "missing $f: cmake --build --preset default --target dictation_e2e_test vumo-engine-bench" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number" >&2; exit 1; }
[[ $starts =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_STARTS must be a positive number" >&2; exit 1; }
[[ $trigger == keys || $trigger == launch ]] || { echo "the stop is 'keys' or 'launch'" >&2; exit 1; }
case $kinds in short | long) ;; both) kinds="short long" ;; *) echo "the dictation is short, long or both" >&2; exit 1 ;; esac

work=$(mktemp -d /tmp/vumo-bench-dictation-XXXXXX)
stress=
cleanup() {
  [[ -n $stress ]] && kill "$stress" 2>/dev/null && wait "$stress" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [[ ${BENCH_LOAD:-0} == 1 ]]; then
  command -v stress-ng >/dev/null || { echo "BENCH_LOAD needs stress-ng (tools/install-deps.sh)" >&2; exit 1; }
  stress-ng --cpu "$(nproc)" --cpu-method matrixprod --quiet &
  stress=$!
  echo "loading $(nproc) CPUs with stress-ng" >&2
fi
echo "machine load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs available" >&2

for kind in $kinds; do
  out=$work/$kind
  mkdir -p "$out"
  : >"$out/dictation.out"
  for ((start = 1; start <= starts; start++)); do
    echo "dictating ($kind) $((runs + 1)) times after start $start of $starts (stop: $trigger) ..." >&2
    if ! TRANSCRIBE_CACHE_DIR=$work/model-files VUMO_E2E_BENCH=$runs VUMO_E2E_BENCH_DIR=$out \
      VUMO_E2E_BENCH_TRIGGER=$trigger VUMO_E2E_BENCH_KIND=$kind \
      "$test_bin" --gtest_filter='DesktopDictation.Benchmark' >"$out/start.out" 2>&1; then
      cat "$out/start.out" >&2
      exit 1
    fi
    grep -q '^BENCH wav=' "$out/start.out" || { cat "$out/start.out" >&2; exit 1; }
    sed "s/^BENCH first /BENCH first start=$start /" "$out/start.out" >>"$out/dictation.out"
  done

  # The engine alone on the same audio, with the same model, in a fresh profile.
  mkdir -p "$out/engine/data/com.vumo.dictation/models" "$out/engine/home"
  ln -s "$model" "$out/engine/data/com.vumo.dictation/models/pocketsphinx-en-us.gguf"
  XDG_DATA_HOME=$out/engine/data HOME=$out/engine/home HF_HOME=$out/engine/hf SPDLOG_LEVEL=error \
    "$vumo" --transcribe-file "$out/dictated.wav" --model pocketsphinx-en-us --repeat "$runs" --json \
    >"$out/engine.json" 2>"$out/engine.err" || { cat "$out/engine.err" >&2; exit 1; }

  # What a stream of the same audio leaves to decode at its end.
  "$engine_bench" "$model" "$out/dictated.wav" "$runs" --stream >"$out/stream.json" 2>"$out/stream.err" ||
    { cat "$out/stream.err" >&2; exit 1; }

  python3 - "$kind" "$out/dictation.out" "$out/engine.json" "$out/stream.json" "$paste_delay_ms" <<'EOF'
import json, re, statistics, sys
kind = sys.argv[1]
stream = json.load(open(sys.argv[4]))
paste_ms = int(sys.argv[5])
lines = open(sys.argv[2]).read().splitlines()
pastes = [int(m.group(1)) for l in lines if (m := re.search(r"^BENCH paste=\d+ paste_ms=(\d+)", l))]
paste_alone = statistics.median(pastes) if pastes else None
# What is left at the release: the stream's end, then one paste (measured
# alone when the run measured it, else its fixed wait only).
paste_left = paste_alone if paste_alone is not None else paste_ms
left_first = stream["first_finalize_ms"] + paste_left
left_later = statistics.median(stream["finalize_ms"]) + paste_left
engine = json.load(open(sys.argv[3]))
best = engine["best_ms"]
audio_ms = next(int(m.group(1)) for l in lines if (m := re.search(r"^BENCH wav=\S+ audio_ms=(\d+)", l)))
runs = [(int(m.group(1)), float(m.group(2)))
        for l in lines if (m := re.search(r"^BENCH run=\d+ stop_to_text_ms=(\d+) wer=([0-9.]+)", l))]
firsts = [(int(m.group(1)), int(m.group(2)), float(m.group(3))) for l in lines
          if (m := re.search(r"^BENCH first start=(\d+) stop_to_text_ms=(\d+) wer=([0-9.]+)", l))]
first = firsts[0][1:] if firsts else None
lost = sum(1 for l in lines if l.startswith("BENCH lost="))

times = [t for t, _ in runs]
print(f"== {kind} dictation: {audio_ms} ms of audio (the words with the silence around them)")
if paste_alone is not None:
    print(f"one paste alone into the same window (median of {len(pastes)}): {paste_alone:.0f} ms "
          f"(min {min(pastes)}, max {max(pastes)}; its waits: {paste_ms} ms before the chord)")
print(f"left at the release: stream end {stream['first_finalize_ms']} ms (first) / "
      f"{statistics.median(stream['finalize_ms']):.0f} ms (later) + one paste {paste_left:.0f} ms")
for i, (t, wer) in enumerate(runs, 1):
    print(f"dictation {i}: stop to text {t:6d} ms   word error rate {wer:.2f}   "
          f"over what is left {t - left_later:+6.0f} ms   over a full decode {t - best:+6.0f} ms")
for start, t, wer in firsts:
    unpacked = " (the model files unpacked)" if start == 1 and len(firsts) > 1 else ""
    print(f"first dictation after start {start}{unpacked} (model load on the press): stop to text {t} ms   "
          f"word error rate {wer:.2f}   over what is left {t - left_first:+.0f} ms   over a full decode {t - best:+.0f} ms")
print(f"dictations whose text never came: {lost} of {len(runs) + lost + len(firsts)}")
if times:
    median = statistics.median(times)
    print(f"dictation, stop to text (median of {len(times)}): {median:.0f} ms")
    if first:
        print(f"first dictation minus the warm median: {first[0] - median:.0f} ms")
    restarts = [t for start, t, _ in firsts if start > 1]
    if restarts:
        print(f"first dictation after a restart, stop to text (median of {len(restarts)}): "
              f"{statistics.median(restarts):.0f} ms, minus the warm median: {statistics.median(restarts) - median:.0f} ms")
print(f"engine alone, decoding (best of {len(engine['transcribe_ms'])}): {best} ms   (model load {engine.get('load_ms', '?')} ms)")
if times and best:
    print(f"ratio dictation / engine: {statistics.median(times) / best:.2f}")
if times:
    print(f"dictation, stop to text over what is left at the release (median): {statistics.median(times) - left_later:.0f} ms")
    print(f"limit (decode left at the release + one paste alone): {left_later:.0f} ms; "
          f"release to text / limit: {statistics.median(times) / left_later:.2f} (target at most 1.30)")
EOF
done
echo "machine load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
