#!/usr/bin/env bash
# Installs what the build needs from Debian's packages. Safe to run again; installs only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build clang-14 llvm-14-dev llvm-14-tools libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev
  nlohmann-json3-dev libexpected-dev libboost-context-dev libtbb-dev libfmt-dev libcli11-dev
  libcrypto++-dev
  python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
