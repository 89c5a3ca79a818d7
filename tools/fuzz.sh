#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a
# bounded time, starting from its saved corpus (tests/fuzz/corpus/<name>).
# New inputs that reach new code go to build/fuzz/corpus/<name>; a crash
# leaves its input in build/fuzz/artifacts and ends the script with failure.
#
#   bash tools/fuzz.sh            every target, 60 s each
#   bash tools/fuzz.sh 300 wav    one target, 5 minutes
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(worker_frame wav settings)

bash tools/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out=build/fuzz
mkdir -p "$out/artifacts"
for name in "${targets[@]}"; do
  mkdir -p "$out/corpus/$name"
  echo "fuzz: $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 "$out/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=1048576 -artifact_prefix="$out/artifacts/$name-" "$out/corpus/$name" "tests/fuzz/corpus/$name"
done
