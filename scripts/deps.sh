#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the game need.
# Idempotent: packages already present are not touched. Needs root for
# apt-get; otherwise it prints the command to run.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config clang-format-14 clang-14 libclang-rt-14-dev
  libsdl2-dev libepoxy-dev libpng-dev zlib1g-dev
  libgl1-mesa-dri libegl-mesa0
  libgtest-dev libgmock-dev libbenchmark-dev
  libimgui-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}"
  echo "Run as root: apt-get update && ${cmd[*]}"
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
"${cmd[@]}"
