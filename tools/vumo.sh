#!/usr/bin/env bash
# Installs what is missing, builds Vumo, places the default English model
# where Vumo looks for models, and runs Vumo with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash tools/install-deps.sh >&2
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vumo-ccache}
export CCACHE_BASEDIR=$root
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >&2

# The default model goes into the models folder of the user's data folder
# once; a model already there is left alone. It is copied under a hidden
# name (model discovery skips those) and renamed into place.
bundled=$root/build/default/bin/resources/models/pocketsphinx-en-us.gguf
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
data=$data_home/com.vumo.dictation
if [[ ! -e $data/models/pocketsphinx-en-us.gguf ]]; then
  mkdir -p "$data_home"
  [[ -d $data ]] || install -d -m 700 "$data"
  mkdir -p "$data/models"
  cp "$bundled" "$data/models/.pocketsphinx-en-us.gguf.copying"
  mv "$data/models/.pocketsphinx-en-us.gguf.copying" "$data/models/pocketsphinx-en-us.gguf"
  echo "Placed the default English model in $data/models" >&2
fi

exec "$root/build/default/bin/vumo" "$@"
