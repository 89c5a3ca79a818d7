#!/usr/bin/env bash
# Checks that the compiler cache reuses files compiled with the precompiled
# header in a clone at another path, and never when a header of the
# precompiled set has changed.
#
#   check.sh SOURCE_DIR
#
# Builds the small project beside this script in two folders of different
# paths with one private cache: the second must be all cache hits, though
# the unity source names its files by absolute path. Then, in the second, a
# header of the set changes (one of the JSON library's name, placed in front
# of it in both folders from the start): the files compiled with the header
# must compile again and see the new value.
set -euo pipefail
shopt -s inherit_errexit

source_dir=$1
compiler=${VUMO_CHECK_CXX:-clang++-16}
command -v ccache >/dev/null || { echo "ccache is not installed"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
export CCACHE_DIR=$scratch/cache CCACHE_NOHASHDIR=1
unset CCACHE_DISABLE CCACHE_READONLY CCACHE_RECACHE CCACHE_NODIRECT

# Copies the project and the build's cmake folder into FOLDER, with a header
# of the precompiled set in front of the JSON library's that defines the probe's
# value.
make_tree() {
  local tree=$1
  mkdir -p "$tree/overlay/nlohmann"
  cp "$source_dir"/cmake/precompiled-test/{CMakeLists.txt,probe.cpp,probe_file.cpp} "$tree/"
  mkdir "$tree/cmake"
  cp "$source_dir"/cmake/{CompilerCache.cmake,Vumo.cmake,precompiled.cpp,precompiled-compile.sh} "$tree/cmake/"
  write_probe_header "$tree" 1
}

# Writes the header of the set, in FOLDER, that gives the probe VALUE.
write_probe_header() {
  printf '#pragma once\n#include_next <nlohmann/json.hpp>\ninline constexpr int vumo_probe_value = %d;\n' "$2" \
    > "$1/overlay/nlohmann/json.hpp"
}

# Configures and builds the probe in FOLDER; prints ccache's counters of the
# build as "hits misses".
build() {
  local tree=$1
  export CCACHE_BASEDIR=$tree
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_FLAGS="-isystem $tree/overlay" >/dev/null
  ccache -z >/dev/null
  cmake --build "$tree/build" --target probe >&2
  ccache --print-stats | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }'
}

fail() { echo "FAIL: $*"; exit 1; }

make_tree "$scratch/one"
make_tree "$scratch/second-folder"

counts=$(build "$scratch/one")
read -r hits misses <<<"$counts"
echo "first folder: $hits hits, $misses misses"
((misses > 0)) || fail "the first build should compile"
compiles=$misses

counts=$(build "$scratch/second-folder")
read -r hits misses <<<"$counts"
echo "second folder: $hits hits, $misses misses"
((hits == compiles && misses == 0)) || fail "the second folder should reuse every compile"

write_probe_header "$scratch/second-folder" 2
counts=$(build "$scratch/second-folder")
read -r hits misses <<<"$counts"
echo "after the header changed: $hits hits, $misses misses"
((hits == 0 && misses == compiles)) || fail "a changed header of the set should compile everything again"
# shellcheck disable=SC2016 # the pattern is objdump's text, not an expansion
objdump -d --no-show-raw-insn "$scratch"/second-folder/build/CMakeFiles/probe.dir/Unity/unity_0_cxx.cxx.o |
  grep -q 'mov *\$0x2,%eax' || fail "the probe does not return the new value"
echo "PASS"
