#!/usr/bin/env bash
# Installs everything Vumo needs to build and test on Debian 12.
#
# Debian packages are listed by name, one file per area, in tools/deps/*.txt
# (blank lines and '#' comments allowed). The web application's npm packages
# come from its committed lockfile (ui/package-lock.json) through `npm ci`.
# Nothing is fetched that a fresh machine would not get from these two places.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Both steps below cost seconds even when nothing is missing (a package query
# for each name, npm's lockfile check), so a digest of what they read is kept
# after a complete run: while the lists and the lockfile are unchanged, a
# later run ends here. A clean clone has no stamp and installs.
stamp_file=$root/build/.install-deps-stamp
digest=$(cat "$root"/tools/deps/*.txt "$root/ui/package-lock.json" 2>/dev/null | sha256sum | cut -d' ' -f1)
if [[ -f $stamp_file && $(<"$stamp_file") == "$digest" && -f $root/ui/node_modules/.vumo-lock-stamp ]]; then
  echo "install-deps: package lists unchanged since the last install"
  exit 0
fi

mapfile -t wanted < <(cat "$root"/tools/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all ${#wanted[@]} Debian packages present"
fi

if [[ -f "$root/ui/package-lock.json" ]]; then
  stamp="$root/ui/node_modules/.vumo-lock-stamp"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$root/ui/package-lock.json" "$stamp"; then
    echo "install-deps: npm ci in ui/"
    (cd "$root/ui" && npm ci --no-audit --no-fund)
    cp "$root/ui/package-lock.json" "$stamp"
  fi
fi

mkdir -p "$(dirname "$stamp_file")"
echo "$digest" >"$stamp_file"
