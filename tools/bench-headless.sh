#!/usr/bin/env bash
# Compares `vumo --transcribe-file FILE --repeat N` with the speech engine
# alone on the same file, and prints the ratio of their fastest runs (how
# much the worker process, the batch path and the text clean-up add).
#
#   bash tools/bench-headless.sh [FILE.wav] [N] [MODEL.gguf]
#
# Defaults: the bundled English sample, 5 runs, the default English model.
# Vumo runs with a throw-away data folder holding only that model, so the
# user's own settings and models are neither used nor touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
file=$(realpath "${1:-$root/samples/english.wav}")
runs=${2:-5}
bin=$root/build/default/bin
model=$(realpath -m "${3:-$bin/resources/models/pocketsphinx-en-us.gguf}")

cd "$root"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vumo vumo-engine-bench >&2

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
id=$(basename "$model" .gguf)
mkdir -p "$data/com.vumo.dictation/models"
ln -s "$model" "$data/com.vumo.dictation/models/$id.gguf"

app=$(XDG_DATA_HOME=$data "$bin/vumo" --transcribe-file "$file" --model "$id" --repeat "$runs" --json 2>"$data/vumo.log") || {
  cat "$data/vumo.log" >&2; exit 1; }
engine=$("$bin/vumo-engine-bench" "$model" "$file" "$runs" 2>"$data/engine.log") || {
  cat "$data/engine.log" >&2; exit 1; }

python3 - "$app" "$engine" "$file" "$runs" <<'PY'
import json, sys
app, engine = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"file: {sys.argv[3]} ({app['audio_secs']:.2f}s of audio), {sys.argv[4]} runs each")
print(f"vumo --transcribe-file: load {app['load_ms']}ms, runs {app['transcribe_ms']}, best {app['best_ms']}ms")
print(f"engine alone:           load {engine['load_ms']}ms, runs {engine['transcribe_ms']}, best {engine['best_ms']}ms")
if engine["best_ms"] > 0:
    print(f"ratio (vumo best / engine best): {app['best_ms'] / engine['best_ms']:.2f}")
else:
    print("ratio (vumo best / engine best): n/a (the engine run took under 1 ms)")
PY
