#!/usr/bin/env bash
# A dictation on the desktop against the engine alone, for the same audio.
#
# Runs the end-to-end test's benchmark mode (tests/e2e): the real vumo under
# a private X display, session bus and sound server dictates one spoken
# sentence into a GTK window several times (after one warm-up run that loads
# the model), and reports per run the time from the stop of the dictation to
# the text in the window. Then `vumo --transcribe-file` decodes the same audio
# (the WAV the microphone was fed) with the same model, and the script prints
# the engine's best decoding time beside the dictation's and their ratio.
# With a streaming model the live preview decodes while the words come in, so
# the dictation can beat the engine's decoding of the whole file (ratio < 1).
#
#   bash tools/bench-dictation.sh [runs] [keys|launch]
#
# The stop is the release of the transcribe shortcut (keys, the default) or a
# second `vumo --toggle-transcription` (launch; its time includes starting
# that second process). Build first:
#   cmake --build --preset default --target dictation_e2e_test
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VUMO_BUILD_DIR:-$root/build/default}
runs=${1:-5}
trigger=${2:-keys}
test_bin=$build/tests/e2e/dictation_e2e_test
vumo=$build/bin/vumo
model=$build/bin/resources/models/pocketsphinx-en-us.gguf
for f in "$test_bin" "$vumo" "$model"; do
  [[ -e $f ]] || { echo "missing $f: cmake --build --preset default --target dictation_e2e_test" >&2; exit 1; }
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "runs must be a positive number" >&2; exit 1; }
[[ $trigger == keys || $trigger == launch ]] || { echo "the stop is 'keys' or 'launch'" >&2; exit 1; }

work=$(mktemp -d /tmp/vumo-bench-dictation-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "dictating $runs times (stop: $trigger) ..." >&2
if ! VUMO_E2E_BENCH=$runs VUMO_E2E_BENCH_DIR=$work VUMO_E2E_BENCH_TRIGGER=$trigger \
  "$test_bin" --gtest_filter='DesktopDictation.Benchmark' >"$work/dictation.out" 2>&1; then
  cat "$work/dictation.out" >&2
  exit 1
fi
grep -q '^BENCH run=' "$work/dictation.out" || { cat "$work/dictation.out" >&2; exit 1; }

# The engine alone on the same audio, with the same model, in a fresh profile.
mkdir -p "$work/engine/data/com.vumo.dictation/models" "$work/engine/home"
ln -s "$model" "$work/engine/data/com.vumo.dictation/models/pocketsphinx-en-us.gguf"
XDG_DATA_HOME=$work/engine/data HOME=$work/engine/home HF_HOME=$work/engine/hf SPDLOG_LEVEL=error \
  "$vumo" --transcribe-file "$work/dictated.wav" --model pocketsphinx-en-us --repeat "$runs" --json \
  >"$work/engine.json" 2>"$work/engine.err" || { cat "$work/engine.err" >&2; exit 1; }

python3 - "$work/dictation.out" "$work/engine.json" <<'EOF'
import json, re, statistics, sys
lines = open(sys.argv[1]).read().splitlines()
audio_ms = next(int(m.group(1)) for l in lines if (m := re.search(r"^BENCH wav=\S+ audio_ms=(\d+)", l)))
runs = [(int(m.group(1)), float(m.group(2)))
        for l in lines if (m := re.search(r"^BENCH run=\d+ stop_to_text_ms=(\d+) wer=([0-9.]+)", l))]
engine = json.load(open(sys.argv[2]))
best = engine["best_ms"]
times = [t for t, _ in runs]
print(f"audio: {audio_ms} ms (the sentence with the silence around it)")
for i, (t, wer) in enumerate(runs, 1):
    print(f"dictation {i}: stop to text {t:6d} ms   word error rate {wer:.2f}")
median = statistics.median(times)
print(f"dictation, stop to text (median of {len(times)}): {median:.0f} ms")
print(f"engine alone, decoding (best of {len(engine['transcribe_ms'])}): {best} ms   (model load {engine.get('load_ms', '?')} ms)")
print(f"ratio dictation / engine: {median / best:.2f}" if best else "ratio: engine time 0 ms")
EOF
