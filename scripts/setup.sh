#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (root, or sudo). Safe to run again: it installs only
# what is missing and prints one line. The CUDA toolkit does not come from Debian; it is looked for here
# so that a missing one is reported before the build starts.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build clang-14 clang-format-14 llvm-14-dev llvm-14-tools libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev
  nlohmann-json3-dev libexpected-dev libboost-context-dev libtbb-dev libfmt-dev libcli11-dev
  libcrypto++-dev
  python3 python3-venv
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  log=$(mktemp -t kav-setup.XXXXXX)
  if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: package installation failed (log above)" >&2
    exit 1
  fi
  rm -f "$log"
else
  echo "setup: all packages present"
fi

. scripts/common.sh
if [ -z "$KAV_NVCC" ]; then
  echo "setup: no CUDA toolkit found (CUDAToolkit_ROOT, CUDA_PATH, PATH, /usr/local/cuda); the build needs" \
    "its headers: install it or set CUDAToolkit_ROOT" >&2
  exit 1
fi
