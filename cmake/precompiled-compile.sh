#!/usr/bin/env bash
# Compiler launcher of the targets that build the precompiled header
# (vumo_precompiled_headers in Vumo.cmake).
#
#   precompiled-compile.sh SOURCE_DIR BINARY_DIR CCACHE COMPILER ARGUMENT...
#
# Runs the compile, and when it writes the precompiled header, writes a
# checksum beside it (HEADER.sum), which the compiler cache hashes in place of
# the header for every file compiled with it (pch_external_checksum; the
# launcher of the C++ files turns it on).
#
# The header's own bytes name the folder it was built in (its source and the
# generated header that includes the common ones), so they differ in every
# clone, and a cache that hashed them would compile every file again in a
# clone at another path. The checksum holds what the header's meaning
# depends on and not the folder: the compiler, the compile's arguments and
# the path and content of every file the compile read (its dependency file
# lists them, as it does for the build tool), with the source and build
# folders written as fixed words. When the checksum cannot be made the header
# gets none, and the cache hashes the header itself.
#
# The header itself is compiled without the cache: one taken from the cache
# would be another clone's, naming that clone's files, which clang then
# checks (and fails on once that clone has changed or gone), and the header
# compiled in each new clone would fill the cache with entries never used
# again.
set -euo pipefail

source_dir=$1 binary_dir=$2 ccache=$3 compiler=$4
shift 4
arguments=("$@")

output='' depfile='' emits_header=0
for ((i = 0; i < ${#arguments[@]}; i++)); do
  case ${arguments[i]} in
    -o) output=${arguments[i + 1]} ;;
    -MF) depfile=${arguments[i + 1]} ;;
    -emit-pch) emits_header=1 ;;
  esac
done

if ((!emits_header)) || [[ -z $output || -z $depfile ]]; then
  exec "$ccache" "$compiler" "${arguments[@]}"
fi

# A checksum left by an earlier header must never stand for this one.
rm -f -- "$output.sum"
"$compiler" "${arguments[@]}"

# Names the tree's folders by fixed words; the build folder usually lies in
# the source folder, so it goes first.
folder_free() {
  local line
  while IFS= read -r line; do
    line=${line//"$binary_dir"/<build>}
    printf '%s\n' "${line//"$source_dir"/<source>}"
  done
}

checksum() {
  echo "precompiled header checksum 1"
  "$compiler" --version
  stat -L -c '%s %Y' -- "$(command -v -- "$compiler")"
  printf '%s\n' "${arguments[@]}"
  printf '%s\n' "CPATH=${CPATH-}" "CPLUS_INCLUDE_PATH=${CPLUS_INCLUDE_PATH-}"
  # The dependency file: "target: file file \" lines. Its files are made
  # absolute and plain; a file that is missing (or a name misread) fails the
  # checksum.
  local files
  mapfile -t files < <(sed -e '1s/^[^:]*://' -e 's/\\$//' -- "$depfile" | tr -s ' \t' '\n' | grep -v '^$')
  ((${#files[@]} > 0)) || return 1
  mapfile -t files < <(realpath -s -m -- "${files[@]}")
  sha256sum -- "${files[@]}"
}

if sum=$(checksum | folder_free | sha256sum) && [[ $sum =~ ^[0-9a-f]{64} ]]; then
  printf '%s\n' "${sum%% *}" > "$output.sum.tmp"
  mv -f -- "$output.sum.tmp" "$output.sum"
else
  echo "precompiled-compile.sh: no checksum for $output; the compiler cache hashes the header itself" >&2
fi
