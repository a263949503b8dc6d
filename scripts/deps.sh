#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need, if any is missing.
# Extra package names may be given as arguments.
set -euo pipefail
packages=(build-essential cmake pkg-config libavformat-dev libavcodec-dev libavutil-dev
          libswresample-dev libavfilter-dev libswscale-dev ffmpeg libgtest-dev python3
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
          gstreamer1.0-plugins-bad gstreamer1.0-libav tstools "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
