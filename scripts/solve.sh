#!/usr/bin/env bash
# The main job: set-up, a build of what it needs, then the host generating an instance on the default
# device, solving it with the plug-in and evaluating the partition. Arguments go to `kav-host solve`
# (default: 100 000 hyperedges, seed 0; `--help` lists the options).
# The default device is the simulated one of this build (build/simgpu/lib/libcuda.so.1); with
# KAV_DRIVER=system the system's CUDA driver is used instead, and with it the GPU module
# (build/kernels/kav_kernels.fatbin), which kav-host takes for any driver other than simgpu.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

bash scripts/setup.sh
echo "== build"
kav_configure build
kav_build build --target kav-host kav_hyper_improved kav_kernels kav_kernels_gpu simgpu
echo "== solve"
if [ "${KAV_DRIVER:-simgpu}" = system ]; then
  exec build/host/kav-host solve "$@"
fi
LD_LIBRARY_PATH="$PWD/build/simgpu/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" exec build/host/kav-host solve "$@"
