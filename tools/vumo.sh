#!/usr/bin/env bash
# Installs what is missing, builds Vumo and runs it with the given arguments:
# without any, the desktop application. Vumo itself places the default English
# model in its models folder on its first start.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash tools/install-deps.sh >&2
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >&2

exec "$root/build/default/bin/vumo" "$@"
