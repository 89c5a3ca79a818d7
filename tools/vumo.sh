#!/usr/bin/env bash
# Installs what is missing, builds Vumo and runs it with the given arguments:
# without any, the desktop application. Vumo itself places the default English
# model in its models folder on its first start.
#
# It builds only what running Vumo needs (the executable with its worker, the
# application module, the speech engine, the bundled model and the web pages);
# tools/test.sh builds the tests, benchmarks and fuzz targets. A later start
# with nothing to install or configure costs only the build tool's check.
#
# The switches a running instance takes (--toggle-transcription,
# --toggle-post-process, --cancel) go to the built program at once, without
# the install and build steps, so that a shortcut bound to them answers fast.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=$root/build/default
program=$build/bin/vumo

handed_over() {
  (($#)) || return 1
  local arg
  for arg in "$@"; do
    case $arg in
      --toggle-transcription | --toggle-post-process | --cancel) ;;
      *) return 1 ;;
    esac
  done
}
if [[ -x $program ]] && handed_over "$@"; then
  exec "$program" "$@"
fi

bash tools/install-deps.sh >&2
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
# Once configured, the build tool re-runs CMake itself when a CMake file or a
# globbed folder changed; only a new preset needs the configure step again.
if [[ ! -f $build/build.ninja || CMakePresets.json -nt $build/CMakeCache.txt ]]; then
  cmake --preset default >/dev/null
fi
cmake --build --preset default --target vumo -j "$(nproc)" >&2

exec "$program" "$@"
