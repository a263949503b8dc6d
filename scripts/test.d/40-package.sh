#!/usr/bin/env bash
# The Debian package of each flavour: its dependencies, and that it installs with apt-get and runs.
# Runs after the static flavour's suite (build-static); installs and removes /usr/bin/tscarve.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/scripts/deps.sh" dpkg-dev
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if command -v tscarve >/dev/null && ! dpkg-query -W tscarve >/dev/null 2>&1; then
  echo "40-package: a tscarve that no package installed is on PATH ($(command -v tscarve)); not replacing it" >&2
  exit 1
fi

check() {
  local flavour=$1 dir=$2
  cmake -S "$top" -B "$dir" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target tscarve >/dev/null
  rm -f "$dir"/tscarve_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  local deb
  deb=$(ls "$dir"/tscarve_*.deb)
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "40-package: $flavour: $(basename "$deb"): Depends: $depends"
  if [ "$flavour" = shared ]; then
    for lib in libavformat59 libavcodec59 libavfilter8 libavutil57 libswresample4; do
      grep -q "$lib" <<<"$depends" || { echo "40-package: $flavour package lacks $lib" >&2; exit 1; }
    done
  elif grep -Eq 'libav|libsw|libx264' <<<"$depends"; then
    echo "40-package: the static package depends on FFmpeg's or x264's libraries" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q "$deb" >/dev/null
  local version
  version=$(/usr/bin/tscarve --version)
  "${as_root[@]}" apt-get remove -y -q tscarve >/dev/null
  grep -q '^tscarve ' <<<"$version" || { echo "40-package: $flavour: --version printed: $version" >&2; exit 1; }
  echo "40-package: $flavour: installed, ran --version ($(head -n 2 <<<"$version" | tr '\n' ' '))"
}

check shared "${TSCARVE_PACKAGE_BUILD:-$top/build}"
[ -d "$top/build-static" ] && check static "$top/build-static"
echo "40-package: done"
