#!/usr/bin/env bash
# Compiles every kernel source under kernels/src with nvcc to PTX, so the GPU build of the kernel
# module never rots. Usage: bash scripts/ptx.sh <outdir>. Fails on the first error. nvcc is found as
# scripts/common.sh says; KAV_PTX_ARCH picks the target (default sm_90).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: ptx.sh <outdir>}
. scripts/common.sh
if [ -z "$KAV_NVCC" ]; then
  echo "ptx.sh: no nvcc found (CUDAToolkit_ROOT, CUDA_PATH, PATH, /usr/local/cuda)" >&2
  exit 1
fi
mkdir -p "$out"
arch=${KAV_PTX_ARCH:-sm_90}
shopt -s nullglob
sources=(kernels/src/*.cu)
if [ ${#sources[@]} -eq 0 ]; then
  echo "ptx.sh: no kernel sources" >&2
  exit 1
fi
for src in "${sources[@]}"; do
  name=$(basename "$src" .cu)
  "$KAV_NVCC" -ptx -arch="$arch" -std=c++17 -Werror all-warnings -Ikernels/include -o "$out/$name.ptx" "$src"
done
echo "ptx: ${#sources[@]} kernel sources compiled for $arch into $out"
